// Moving the bytes of one open file into another: in the kernel where it
// can (copy_file_range, which also lets a copy-on-write file system share
// the blocks), through the buffer where it cannot.
#include "platform/posix/drive/transfer.h"

#include <errno.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "platform/platform.h"

namespace {

// The host descriptor that holds a stream's bytes: its open file's (-1 for
// a file that its drive holds in none), else the stream's own.
int descriptor_of(FILE* stream, const OpenFile* file) {
  return file ? file->descriptor() : fileno(stream);
}

// A stream that no drive opened takes whatever it is given.
bool may_grow_to(OpenFile* file, FileSize size) { return !file || file->may_grow_to(size); }

// Whether a count that copy_file_range gives short of what was asked means
// the end of a source on that device: where the kernel splices the page
// cache (tmpfs, ext2 to ext4, FAT), a count comes short only at the end of
// the file or at an error that the next call reports. A file system's own
// copy, or a clone of whole blocks (btrfs, XFS, NFS, FUSE), may stop short
// anywhere: there the buffer's read finds the end. Asked once per device.
bool short_count_is_end(int fd, dev_t device) {
  ShortCounts& known = transfer_state().short_counts;
  if (known.asked && known.device == device)
    return known.end;
  struct statfs fs;
  if (fstatfs(fd, &fs) != 0)
    return false;
  known.asked = true;
  known.device = device;
  known.end = fs.f_type == TMPFS_MAGIC || fs.f_type == EXT4_SUPER_MAGIC ||
              fs.f_type == MSDOS_SUPER_MAGIC;
  return known.end;
}

// Moves the source as it was opened; fewer bytes when the kernel refuses
// (another file system, an old kernel), the drive has no room for them, or
// the source shrank. Where a short count is the end, it asks for a byte
// more than that: only then does it know the source did not grow, with no
// read. Whatever is left goes through the buffer, which also finds out
// whether the source grew or failed.
DescriptorMove move_in_kernel(int from, const struct stat& source, int to, OpenFile* destination) {
  FileSize size = source.st_size;
  FileSize asked = size;
  if (short_count_is_end(from, source.st_dev) && may_grow_to(destination, size + 1))
    asked = size + 1;
  // A drive that cannot take it all gets the buffer's writes, which stop
  // exactly where its room ends, as on a full disk.
  else if (size <= 0 || !may_grow_to(destination, size))
    return {0, false};
  bool ends = asked > size;
  FileSize moved = 0;
  while (moved < asked) {
    ssize_t got = copy_file_range(from, nullptr, to, nullptr, static_cast<size_t>(asked - moved), 0);
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0)
      break;
    if (got == 0)
      return {moved, ends};  // the source's end, as it shrank
    moved += got;
    if (ends && moved == size)
      return {moved, true};  // short of the byte more
  }
  return {moved, false};
}

// A drive's own file takes the source in the kernel only where a short
// count is the end: it asks for the byte more alone.
DescriptorMove move_into_drive_file(int from, const struct stat& source, OpenFile* destination) {
  DescriptorMove move;
  if (!destination || !short_count_is_end(from, source.st_dev) ||
      !destination->take_from(from, source.st_size, &move))
    return {0, false};
  return move;
}

// The source's status as it was opened, or as it is now in *now; null
// when it cannot be had.
const struct stat* source_status(int from, const OpenFile* source, struct stat* now) {
  if (const struct stat* known = source ? source->status() : nullptr)
    return known;
  return fstat(from, now) == 0 ? now : nullptr;
}

// The kernel moves bytes out of host descriptors only: into another, or
// into a drive's own file that takes them so.
DescriptorMove move_by_kernel(int from, const OpenFile* source, int to, OpenFile* destination) {
  struct stat now;
  const struct stat* st = nullptr;
  if (!transfer_state().kernel_copy || from < 0 || !(st = source_status(from, source, &now)))
    return {0, false};
  return to < 0 ? move_into_drive_file(from, *st, destination)
                : move_in_kernel(from, *st, to, destination);
}

// Whether the stream has read nothing ahead of its descriptor's offset, so
// that reading the descriptor itself goes on where the stream would.
bool reads_nothing_ahead(FILE* in) { return in->_IO_read_ptr == in->_IO_read_end; }

// The buffer's way, reading the source's descriptor itself: a unit a call,
// with no stream's buffer between, and where a short count is the end (as
// for the kernel path) a file of up to a unit takes one read, not two.
TransferResult move_by_reads(int from, const OpenFile* source, FILE* out, char* buffer,
                             FileSize* count) {
  struct stat now;
  const struct stat* st = source_status(from, source, &now);
  bool short_is_end = st && short_count_is_end(from, st->st_dev);
  for (;;) {
    ssize_t got = read(from, buffer, kCopyUnit);
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0)
      return kTransferReadFailed;
    if (got == 0)
      return kTransferDone;
    *count += static_cast<FileSize>(got);
    if (fwrite(buffer, static_cast<size_t>(got), 1, out) != 1)
      return kTransferWriteFailed;
    if (short_is_end && static_cast<size_t>(got) < kCopyUnit)
      return kTransferDone;
  }
}

}  // namespace

TransferResult transfer_between(FILE* in, OpenFile* source, FILE* out, OpenFile* destination,
                                char* buffer, FileSize* count) {
  int from = descriptor_of(in, source);
  int to = descriptor_of(out, destination);
  DescriptorMove kernel = move_by_kernel(from, source, to, destination);
  *count += kernel.moved;
  if (kernel.at_end)
    return kTransferDone;
  // The stream writes on where the kernel left the file; its seek is its
  // own, with no call. A drive's file with no descriptor keeps its own place.
  if (kernel.moved > 0 && to >= 0 && fseeko(out, kernel.moved, SEEK_SET) != 0)
    return kTransferWriteFailed;
  if (from >= 0 && reads_nothing_ahead(in))
    return move_by_reads(from, source, out, buffer, count);
  return transfer_blocks(in, out, buffer, count);
}

TransferState& transfer_state() {
  static TransferState state;
  return state;
}

void set_kernel_copy(bool enabled) { transfer_state().kernel_copy = enabled; }
