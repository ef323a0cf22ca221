// A host directory as a DOS drive, the first kind of drive (drive.h). Its
// names are its listings' (listings.h) and its room is its DriveSpace's
// (drive_space.h); a path on it is walked down the listings (resolve.h) and
// written through no link below its root. Its file services are in
// files.cc, its search in search.cc.
#ifndef DISKFILL_PLATFORM_POSIX_DIRECTORY_DIRECTORY_DRIVE_H_
#define DISKFILL_PLATFORM_POSIX_DIRECTORY_DIRECTORY_DRIVE_H_

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/posix/directory/drive_space.h"
#include "platform/posix/directory/listings.h"
#include "platform/posix/directory/resolve.h"
#include "platform/posix/drive/drive.h"

struct DriveTestHooks;

class DirectoryDrive : public Drive {
 public:
  // A lettered drive whose root is the absolute host path root.
  DirectoryDrive(const std::string& root, Capacity capacity, const Geometry& geometry);

  // Drive 0, the host's own paths: "\" leads to the host's "/", and a path
  // without it starts at the working directory.
  static std::unique_ptr<DirectoryDrive> host_paths();

  ~DirectoryDrive() override;
  DirectoryDrive(const DirectoryDrive&) = delete;
  DirectoryDrive& operator=(const DirectoryDrive&) = delete;

  FileSize free_space(FileSize* unit) override;
  const SearchRecord* find_first(const DrivePath& pattern, unsigned char attributes,
                                 SearchRecord* record, int* error) override;
  const SearchRecord* find_next(SearchRecord* record) override;
  FILE* open_read(const DrivePath& path) override;
  FILE* open_write(const DrivePath& path, const char* source_name, bool* whole_drive) override;
  int remove(const DrivePath& path) override;
  bool identify(const DrivePath& path, FileIdentity* identity) override;
  bool directory_room(const DrivePath& path, DirectoryRoom* room) override;
  long entries_needed(const DrivePath& path, const char* source_name) override;
  bool source_name(const DrivePath& path, std::string* name) override;
  void at_prompt() override;

  // Where path leads on the host. A copy resolves its source and its
  // destination once for the same-file check, the opens, the date and a
  // removal, so the last few are kept, each while no listing changes and
  // for a tick at most. Copy after copy goes to one directory, and comes
  // from a few: the directory that a path's components but the last lead
  // to is kept while the listings' walk stamp stays (until the disk may
  // have changed, or a listing is read again), so that a path in it looks
  // up its last name alone. A path from the working directory, which may
  // move, is walked each time. Good until the next resolve.
  const ResolvedPath& resolve(const DrivePath& path);

  // For a search: the listing of the directory named by all but the last
  // component, and the last component as given; null when that directory
  // cannot be listed.
  Directory* resolve_pattern(const DrivePath& pattern, std::string* last);

  // Where a path without "\" starts: the root, or the working directory.
  const std::string& start_directory() const { return start_; }

 private:
  struct Recent {
    std::string rest;
    ResolvedPath resolved;
    unsigned long generation = 0;
    long long made_at = 0;
  };

  // One search: the entries of its directory that matched the pattern by
  // name, by number; the rest is read from the host as each match is reached.
  struct Search {
    std::string directory;  // the listing's key
    std::vector<uint32_t> matches;
    size_t next = 0;
    unsigned char attributes = 0;
    bool stores_attributes = false;  // a vfat file system keeps DOS's own bits
  };

  // Why a write was refused: for every new name on the drive, or for this one.
  enum class Refusal { kName, kDrive };

  // A directory kept open, so that copy after copy in it is opened from
  // there rather than by its whole host path: good until its listing is
  // looked at again (each tick, and after each prompt), which may find
  // another directory, or a link, in its place.
  struct KeptDirectory {
    std::string host_path;
    int fd = -1;
    unsigned long look = 0;  // the listing's, when it was opened
  };

  // A file that the drive reads (files.cc).
  class ReadingFile;

  // A walk to the directory of a path's last component, by the text
  // before it.
  struct KeptWalk {
    std::string text;
    WalkedDirectory walked;
    unsigned long stamp = 0;
    bool kept = false;
  };

  DirectoryDrive(const std::string& root, const std::string& start);
  const WalkedDirectory* walked_directory(const WalkStart& start, const char* rest,
                                          size_t length);
  WalkStart start_of(const DrivePath& path) const;
  bool still_holds(const Recent& recent, const char* rest, long long now) const;
  void changed_outside();

  static int open_parent(const ResolvedPath& path, Refusal* refusal);
  int parent_of(const ResolvedPath& path, Refusal* refusal);
  int reading_directory(const std::string& host_path);
  bool still_kept(const KeptDirectory& kept, const std::string& host_path);
  static void drop(KeptDirectory* kept);
  int open_source(const ResolvedPath& path);
  FILE* open_for_writing(const ResolvedPath& path, Refusal* refusal, bool* contradicted);
  bool contradicts(const ResolvedPath& path, int error);
  int create_new(int directory, const ResolvedPath& path, Refusal* refusal, int* error);
  int open_existing(int directory, const ResolvedPath& path, FileSize* old_size,
                    Refusal* refusal, int* error);
  FILE* reading_stream(int fd, const std::string& host_name);
  void drop_spare_reader();
  FILE* write_stream_over(int fd, FileSize old_size);
  int unlink_entry(const ResolvedPath& path);

  std::string root_;   // where "\" leads
  std::string start_;  // where a path without "\" starts
  DriveSpace space_;
  Listings listings_;
  static const int kRecent = 2;
  Recent recent_[kRecent];
  int next_recent_ = 0;
  ResolvedPath walked_;  // the last path from the working directory
  WalkedDirectory root_walk_;  // a path of one component's, walked by none
  static const int kKeptWalks = 2;  // a source's and a destination's, on one drive
  KeptWalk kept_walks_[kKeptWalks];
  int next_kept_walk_ = 0;
  Search search_;
  KeptDirectory writing_;  // reached by the walk through no link
  KeptDirectory reading_;
  ReadingFile* spare_reader_ = nullptr;  // the drive's, closed

  friend struct DriveTestHooks;
};

#endif  // DISKFILL_PLATFORM_POSIX_DIRECTORY_DIRECTORY_DRIVE_H_
