// The FAT image engine over hostile images, held to a reader of its own
// written out here: an image it opens lies inside the file; its listing,
// long names and free clusters are what the bytes say; a file reads as its
// chain says, or fails when the chain loops, leaves the volume, meets a
// free or bad cluster or ends before the size; a copy written takes only
// free clusters, reads back whole with the date and time it was given,
// changes no file that read before, and leaves the image one the engine
// opens again; a copy whose writes the host fails is whole, or reported
// failed and absent, an old file of its name as it was; every FAT stays
// FAT 1 where FAT 1 changed or where the two agreed; nothing outside the
// volume changes, and the file keeps its size.
//
// Input: byte 0 picks the image: 0 the rest of the input itself, 1 a small
// FAT12 volume, 2 a FAT16 one, 3 the FAT12 one behind an MBR. Bytes 1-2 are
// the size of the copy to write, byte 3 its flags (1: remove a file first,
// 2: into a subdirectory, 4: with long-name entries, 8: over an existing
// name, 80h: the host fails the copy's writes, see host_write_failure). The
// rest are patches on the picked image: a 3-byte offset, a length and that
// many bytes.
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "platform/posix/fat/fat_image.h"
#include "platform/posix/fat/fat_test_tools.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/support/temp_dir.h"

namespace {

const size_t kHeader = 4;
const size_t kMostCopy = 20000;
const int kMostDepth = 4;
const size_t kMostDirectories = 32;
// The copy's stamp: no file of the images bears it.
const uint16_t kCopyDate = 0x5A21;
const uint16_t kCopyTime = 0x6B3C;

void put16(std::string* image, size_t at, uint32_t value) {
  (*image)[at] = char(value);
  (*image)[at + 1] = char(value >> 8);
}
void put32(std::string* image, size_t at, uint32_t value) {
  put16(image, at, value);
  put16(image, at + 2, value >> 16);
}
uint32_t get16(const std::string& image, uint64_t at) {
  return uint8_t(image[at]) | uint32_t(uint8_t(image[at + 1])) << 8;
}
uint32_t get32(const std::string& image, uint64_t at) {
  return get16(image, at) | get16(image, at + 2) << 16;
}

// ---- The images the patches go on, laid out by hand.

struct Volume {
  uint32_t sector_bytes, cluster_sectors, reserved, fats, root_entries, total, fat_sectors;
  bool fat16;
  uint64_t at;  // in the image

  uint64_t fat(uint32_t copy) const {
    return at + uint64_t(reserved + copy * fat_sectors) * sector_bytes;
  }
  uint64_t root() const { return fat(fats); }
  uint64_t data() const { return root() + uint64_t(root_entries) * 32; }
  uint64_t cluster(uint32_t number) const {
    return data() + uint64_t(number - 2) * cluster_sectors * sector_bytes;
  }
};

void set_next(std::string* image, const Volume& v, uint32_t cluster, uint32_t next) {
  for (uint32_t copy = 0; copy < v.fats; ++copy) {
    uint64_t at = v.fat(copy);
    if (v.fat16) {
      put16(image, at + cluster * 2, next);
      continue;
    }
    at += cluster + cluster / 2;
    uint32_t pair = get16(*image, at);
    pair = cluster & 1 ? (pair & 0x000F) | (next & 0xFFF) << 4 : (pair & 0xF000) | (next & 0xFFF);
    put16(image, at, pair);
  }
}

void put_entry(std::string* image, uint64_t at, const char* name, uint8_t attributes,
               uint32_t cluster, uint32_t size) {
  image->replace(at, 11, name, 11);
  (*image)[at + 11] = char(attributes);
  put16(image, at + 22, 0x5000);
  put16(image, at + 24, 0x5284);
  put16(image, at + 26, cluster);
  put32(image, at + 28, size);
}

// Files that take every path of a reader: whole and part clusters, a chain
// out of order, a subdirectory of two clusters, long names, a deletion.
std::string make_volume(const Volume& v, size_t image_bytes) {
  std::string image(image_bytes, '\0');
  uint64_t b = v.at;
  image[b] = char(0xEB);
  image[b + 1] = 0x3C;
  image[b + 2] = char(0x90);
  image.replace(b + 3, 8, "FUZZFAT ");
  put16(&image, b + 11, v.sector_bytes);
  image[b + 13] = char(v.cluster_sectors);
  put16(&image, b + 14, v.reserved);
  image[b + 16] = char(v.fats);
  put16(&image, b + 17, v.root_entries);
  put16(&image, b + 19, v.total < 0x10000 ? v.total : 0);
  image[b + 21] = char(0xF8);
  put16(&image, b + 22, v.fat_sectors);
  put32(&image, b + 32, v.total < 0x10000 ? 0 : v.total);
  image[b + 38] = 0x29;
  image.replace(b + 54, 8, v.fat16 ? "FAT16   " : "FAT12   ");
  put16(&image, b + 510, 0xAA55);
  set_next(&image, v, 0, 0xFFF8);
  set_next(&image, v, 1, 0xFFFF);

  uint32_t cluster_bytes = v.cluster_sectors * v.sector_bytes;
  auto fill = [&](uint32_t cluster, uint32_t bytes, char seed) {
    for (uint32_t i = 0; i < bytes; ++i)
      image[v.cluster(cluster) + i] = char(seed + i * 7 + i / 13);
  };
  uint64_t root = v.root();
  put_entry(&image, root, "FUZZVOLUME ", 0x08, 0, 0);
  // BIG.BIN, long named, in clusters 2, 3, 4.
  uint8_t big[11];
  memcpy(big, "BIGFIL~1BIN", 11);
  std::vector<Entry> longs = long_entries(u"big file of the fuzzer.bin", big);
  for (size_t i = 0; i < longs.size(); ++i)
    image.replace(root + 32 * (1 + i), 32, reinterpret_cast<const char*>(longs[i].data()), 32);
  uint64_t at = root + 32 * (1 + longs.size());
  put_entry(&image, at, "BIGFIL~1BIN", 0x20, 2, 2 * cluster_bytes + 5);
  for (uint32_t c = 2; c <= 4; ++c)
    fill(c, cluster_bytes, char(c));
  set_next(&image, v, 2, 3);
  set_next(&image, v, 3, 4);
  set_next(&image, v, 4, 0xFFFF);
  // A deleted file, then FRAG.BIN in 7, 9, 8.
  put_entry(&image, at + 32,
            "\xE5"
            "ONE    TXT",
            0x20, 10, 100);
  put_entry(&image, at + 64, "FRAG    BIN", 0x21, 7, 3 * cluster_bytes - 1);
  for (uint32_t c = 7; c <= 9; ++c)
    fill(c, cluster_bytes, char(3 * c));
  set_next(&image, v, 7, 9);
  set_next(&image, v, 9, 8);
  set_next(&image, v, 8, 0xFFFF);
  // SUB in 5 and 11, with INNER.TXT in 6 and EMPTY.
  put_entry(&image, at + 96, "SUB        ", 0x10, 5, 0);
  set_next(&image, v, 5, 11);
  set_next(&image, v, 11, 0xFFFF);
  put_entry(&image, v.cluster(5), ".          ", 0x10, 5, 0);
  put_entry(&image, v.cluster(5) + 32, "..         ", 0x10, 0, 0);
  put_entry(&image, v.cluster(5) + 64, "INNER   TXT", 0x20, 6, 10);
  put_entry(&image, v.cluster(5) + 96, "EMPTY      ", 0x22, 0, 0);
  put_entry(&image, v.cluster(11), "LATER   TXT", 0x20, 6, 3);
  fill(6, 10, 'i');
  set_next(&image, v, 6, 0xFFFF);
  return image;
}

const Volume kFat12 = {512, 2, 1, 2, 32, 128, 1, false, 0};
const Volume kFat16 = {512, 1, 1, 2, 64, 1 + 2 * 17 + 4 + 4200, 17, true, 0};

std::string base_image(int kind, const std::string& raw) {
  if (kind == 0)
    return raw;
  if (kind == 1)
    return make_volume(kFat12, kFat12.total * 512);
  if (kind == 2)
    return make_volume(kFat16, kFat16.total * 512);
  // The FAT12 volume at sector 1 behind an MBR, and a sector after it.
  Volume behind = kFat12;
  behind.at = 512;
  std::string image = make_volume(behind, 512 + kFat12.total * 512 + 512);
  image[446 + 4] = 0x06;
  put32(&image, 446 + 8, 1);
  put32(&image, 446 + 12, kFat12.total);
  put16(&image, 510, 0xAA55);
  image.replace(image.size() - 512, 512, std::string(512, 'Z'));
  return image;
}

void apply_patches(const uint8_t* data, size_t size, std::string* image) {
  if (image->empty())
    return;
  for (size_t at = 0; at + 4 <= size;) {
    size_t offset = (data[at] | data[at + 1] << 8 | data[at + 2] << 16) % image->size();
    size_t length = data[at + 3];
    at += 4;
    for (size_t i = 0; i < length && at < size && offset + i < image->size(); ++i, ++at)
      (*image)[offset + i] = char(data[at]);
  }
}

// ---- The reader of this file: what the bytes say.

struct Reader {
  const std::string& image;
  const FatLayout& layout;

  uint32_t value(uint32_t cluster) const {
    uint64_t fat = layout.fat_offset(0);
    if (layout.fat16)
      return get16(image, fat + cluster * 2);
    uint32_t pair = get16(image, fat + cluster + cluster / 2);
    return cluster & 1 ? pair >> 4 : pair & 0xFFF;
  }
  bool is_end(uint32_t v) const { return v >= (layout.fat16 ? 0xFFF8u : 0xFF8u); }
  bool in_chain(uint32_t cluster) const {
    if (!layout.is_cluster(cluster))
      return false;
    uint32_t v = value(cluster);
    return layout.is_cluster(v) || is_end(v);
  }
  // Free in the FAT, and reached by no entry's chain.
  uint32_t free_clusters() const {
    std::vector<bool> held = reached();
    uint32_t count = 0;
    for (uint32_t c = 2; c <= layout.last_cluster(); ++c)
      count += value(c) == 0 && !held[c];
    return count;
  }

  // The clusters that the chain of an entry of some directory reaches, each
  // chain followed while it links to clusters it has not been through. A
  // directory is read as far as the FAT marks its chain and up to its 00h
  // entry, each cluster once.
  std::vector<bool> reached() const {
    std::vector<bool> held(layout.last_cluster() + 1), read(held.size());
    std::vector<uint32_t> pending;
    auto take = [&](const std::string& bytes) {
      for (size_t at = 0; at + 32 <= bytes.size(); at += 32) {
        const uint8_t* e = reinterpret_cast<const uint8_t*>(bytes.data() + at);
        if (e[0] == 0)
          return false;
        bool dot = memcmp(e, ".          ", 11) == 0 || memcmp(e, "..         ", 11) == 0;
        if (e[0] == 0xE5 || (e[11] & 0x3F) == 0x0F || (e[11] & 0x08) || dot)
          continue;
        uint32_t first = get16(bytes, at + 26);
        std::vector<bool> seen(held.size());
        for (uint32_t c = first; layout.is_cluster(c) && !seen[c]; c = value(c))
          seen[c] = held[c] = true;
        if ((e[11] & 0x10) && layout.is_cluster(first))
          pending.push_back(first);
      }
      return true;
    };
    take(image.substr(layout.root_offset(), layout.root_bytes()));
    uint64_t most = std::max<uint64_t>(1, 65536 * 32 / layout.cluster_bytes);
    while (!pending.empty()) {
      uint32_t c = pending.back();
      pending.pop_back();
      for (uint64_t n = 0; n < most && layout.is_cluster(c) && in_chain(c) && !read[c]; ++n) {
        read[c] = true;
        if (!take(image.substr(layout.cluster_offset(c), layout.cluster_bytes)) ||
            is_end(value(c)))
          break;
        c = value(c);
      }
    }
    return held;
  }

  // The clusters of a chain of at most most clusters, or false.
  bool chain(uint32_t first, uint64_t most, std::vector<uint32_t>* clusters) const {
    clusters->clear();
    std::vector<bool> seen(layout.last_cluster() + 1);
    for (uint32_t c = first;;) {
      if (!in_chain(c) || seen[c] || clusters->size() == most)
        return false;
      seen[c] = true;
      clusters->push_back(c);
      if (is_end(value(c)))
        return true;
      c = value(c);
    }
  }

  // A chain as far as the FAT marks it, each cluster once.
  std::vector<uint32_t> marked(uint32_t first) const {
    std::vector<uint32_t> clusters;
    std::vector<bool> seen(layout.last_cluster() + 1);
    for (uint32_t c = first; layout.is_cluster(c) && !seen[c] && value(c) != 0; c = value(c)) {
      seen[c] = true;
      clusters.push_back(c);
      if (is_end(value(c)))
        break;
    }
    return clusters;
  }

  // A file's bytes and clusters, or false when its chain cannot give them.
  bool file(uint32_t first, uint32_t size, std::string* bytes,
            std::vector<uint32_t>* taken = nullptr) const {
    bytes->clear();
    if (size == 0)
      return true;
    uint64_t needed = (uint64_t(size) + layout.cluster_bytes - 1) / layout.cluster_bytes;
    std::vector<uint32_t> clusters;
    std::vector<bool> seen(layout.last_cluster() + 1);
    for (uint32_t c = first; clusters.size() < needed;) {
      if (!in_chain(c) || seen[c])
        return false;
      seen[c] = true;
      clusters.push_back(c);
      if (clusters.size() < needed && is_end(value(c)))
        return false;
      c = value(c);
    }
    for (uint32_t c : clusters)
      bytes->append(image, layout.cluster_offset(c), layout.cluster_bytes);
    bytes->resize(size);
    if (taken)
      *taken = clusters;
    return true;
  }

  // A directory's entries, or false when its chain breaks.
  bool directory(uint32_t first, std::string* bytes) const {
    if (first == kRootDirectory) {
      *bytes = image.substr(layout.root_offset(), layout.root_bytes());
      return true;
    }
    std::vector<uint32_t> clusters;
    if (!chain(first, std::max<uint64_t>(1, 65536 * 32 / layout.cluster_bytes), &clusters))
      return false;
    bytes->clear();
    for (uint32_t c : clusters)
      bytes->append(image, layout.cluster_offset(c), layout.cluster_bytes);
    return true;
  }
};

struct Listed {
  std::string name;
  uint8_t attributes;
  uint32_t size, cluster;
  std::u16string long_name;
  uint16_t date, time;
  bool operator==(const Listed& o) const {
    return name == o.name && attributes == o.attributes && size == o.size && cluster == o.cluster &&
           long_name == o.long_name && date == o.date && time == o.time;
  }
};

std::string name_of(const uint8_t* e) {
  std::string base(reinterpret_cast<const char*>(e), 8),
      ext(reinterpret_cast<const char*>(e) + 8, 3);
  base.erase(base.find_last_not_of(' ') + 1);
  ext.erase(ext.find_last_not_of(' ') + 1);
  if (!base.empty() && base[0] == 0x05)
    base[0] = char(0xE5);
  std::string name = ext.empty() ? base : base + "." + ext;
  return name.substr(0, name.find('\0'));  // as far as a C text goes
}

uint8_t checksum(const uint8_t* e) {
  uint8_t sum = 0;
  for (int i = 0; i < 11; ++i)
    sum = uint8_t((sum >> 1) + ((sum & 1) << 7) + e[i]);
  return sum;
}

// The long name that the entries before a short entry give it, if their run holds.
std::u16string long_name(const std::vector<const uint8_t*>& run, const uint8_t* e) {
  size_t n = run.size();
  if (n == 0 || n > 20 || (run[0][0] & 0x40) == 0 || (run[0][0] & 0x3F) != n)
    return u"";
  std::u16string units(n * 13, u'\0');
  static const int kAt[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* l = run[i];
    size_t number = n - i;
    if ((l[0] & 0x3F) != number || (i > 0 && (l[0] & 0x40)) || l[13] != checksum(e) || l[12] != 0 ||
        l[26] != 0 || l[27] != 0 || l[11] != 0x0F)
      return u"";
    for (int k = 0; k < 13; ++k)
      units[(number - 1) * 13 + k] = char16_t(l[kAt[k]] | l[kAt[k] + 1] << 8);
  }
  size_t length = units.find(u'\0');
  if (length == std::u16string::npos)
    length = units.size();
  if (length == 0 || length <= (n - 1) * 13 || length > 255)
    return u"";
  // A name that no writer of long names stores: dots alone, a control
  // character or "*/:<>?\|, half a surrogate pair.
  std::u16string name = units.substr(0, length);
  if (name.find_first_not_of(u'.') == std::u16string::npos)
    return u"";
  for (size_t i = 0; i < length; ++i) {
    char16_t c = name[i];
    if (c < 0x20 || (c < 0x80 && std::u16string(u"\"*/:<>?\\|").find(c) != std::u16string::npos))
      return u"";
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < length && name[i + 1] >= 0xDC00 && name[i + 1] <= 0xDFFF)
      ++i;
    else if (c >= 0xD800 && c <= 0xDFFF)
      return u"";
  }
  return name;
}

std::vector<Listed> listing(const std::string& bytes) {
  std::vector<Listed> listed;
  std::vector<const uint8_t*> run;
  for (size_t at = 0; at + 32 <= bytes.size(); at += 32) {
    const uint8_t* e = reinterpret_cast<const uint8_t*>(bytes.data() + at);
    if (e[0] == 0)
      break;
    bool is_long = (e[11] & 0x3F) == 0x0F;
    if (is_long && e[0] != 0xE5) {
      if (e[0] & 0x40)
        run.clear();
      run.push_back(e);
      continue;
    }
    bool dot = memcmp(e, ".          ", 11) == 0 || memcmp(e, "..         ", 11) == 0;
    if (e[0] != 0xE5 && !is_long && !(e[11] & 0x08) && !dot)
      listed.push_back({name_of(e), e[11], get32(bytes, at + 28), get16(bytes, at + 26),
                        long_name(run, e), uint16_t(get16(bytes, at + 24)),
                        uint16_t(get16(bytes, at + 22))});
    run.clear();
  }
  return listed;
}

std::vector<Listed> engine_listing(FatImage* image, uint32_t directory, FatStatus* status) {
  std::vector<FatEntry> entries;
  *status = image->list(directory, &entries);
  std::vector<Listed> listed;
  for (const FatEntry& e : entries)
    listed.push_back({e.name, e.attributes, e.size, e.first_cluster, e.long_name, e.date, e.time});
  return listed;
}

struct Found {
  std::string path;   // as listed, for the messages
  std::string bytes;  // or "(unreadable)"
  std::vector<uint32_t> clusters;
  uint32_t directory, index;
};

// A file by its place and its stored name: two entries may list alike
// ("FUZZ.BIN   " and "FUZZ    BIN"), no two lie in one slot.
std::string file_key(const FatEntry& entry) {
  return std::to_string(entry.directory) + "/" + std::to_string(entry.index) + "/" +
         std::string(reinterpret_cast<const char*>(entry.short_name), sizeof entry.short_name);
}

// What the engine can reach.
struct Tree {
  std::map<std::string, Found> files;  // by file_key
  std::vector<uint32_t> subdirectories;
  std::vector<bool> in_directory;  // per cluster: a subdirectory's
};

// Walks a directory and what is below it, checking each directory and file
// against this file's reader on the way.
void walk(FatImage* fat, const Reader& reader, uint32_t directory, const std::string& path,
          int depth, Tree* tree) {
  std::string bytes;
  bool readable = reader.directory(directory, &bytes);
  FatStatus status;
  std::vector<Listed> listed = engine_listing(fat, directory, &status);
  FUZZ_CHECK(readable == (status == FatStatus::kOk),
             "directory " + path + " lists as " + std::to_string(int(status)));
  if (!readable)
    return;
  FUZZ_CHECK(listed == listing(bytes), "the listing of " + path + " is not what its bytes say");
  std::vector<uint32_t> clusters;
  if (directory != kRootDirectory && reader.chain(directory, ~0u, &clusters))
    for (uint32_t c : clusters)
      tree->in_directory[c] = true;
  std::vector<FatEntry> entries;
  fat->list(directory, &entries);
  for (const FatEntry& entry : entries) {
    std::string name = path + "\\" + entry.name;
    if (entry.is_directory()) {
      if (entry.first_cluster != kRootDirectory && depth < kMostDepth &&
          tree->subdirectories.size() < kMostDirectories) {
        tree->subdirectories.push_back(entry.first_cluster);
        walk(fat, reader, entry.first_cluster, name, depth + 1, tree);
      }
      continue;
    }
    Found found;
    found.path = name;
    found.directory = directory;
    found.index = entry.index;
    if (!reader.file(entry.first_cluster, entry.size, &found.bytes, &found.clusters))
      found.bytes = "(unreadable)";
    std::string got = engine_read(fat, entry, entry.size < 100000 ? 1 + entry.size % 3000 : 65536);
    FUZZ_CHECK(got == found.bytes, name + " reads " + std::to_string(got.size()) + " bytes, not " +
                                       std::to_string(found.bytes.size()));
    tree->files[file_key(entry)] = found;
  }
}

Tree every_file(FatImage* fat, const std::string& bytes) {
  Reader reader{bytes, fat->layout()};
  Tree tree;
  tree.in_directory.resize(size_t{fat->layout().last_cluster()} + 1);
  walk(fat, reader, kRootDirectory, "", 0, &tree);
  return tree;
}

// Whether a file's chain shares a cluster with another file's or a directory's.
bool shares_clusters(const Tree& tree, const FatEntry& file, const std::vector<uint32_t>& chain) {
  std::vector<bool> mine(tree.in_directory.size());
  for (uint32_t c : chain)
    mine[c] = true;
  for (uint32_t c : chain)
    if (tree.in_directory[c])
      return true;
  for (const auto& [other, found] : tree.files)
    if (found.directory != file.directory || found.index != file.index)
      for (uint32_t c : found.clusters)
        if (mine[c])
          return true;
  return false;
}

// The first entry with a short name, as the engine compares them: any
// case, 05h for E5h. Names that are no 8.3 text (hostile ones) too.
bool find_by_field(FatImage* fat, uint32_t directory, const uint8_t* field, FatEntry* found) {
  auto folded = [](const uint8_t* name) {
    std::string text(reinterpret_cast<const char*>(name), 11);
    for (char& c : text)
      c = c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c;
    if (text[0] == 0x05)
      text[0] = char(0xE5);
    return text;
  };
  std::vector<FatEntry> entries;
  fat->list(directory, &entries);
  for (const FatEntry& entry : entries) {
    if (folded(entry.short_name) == folded(field)) {
      *found = entry;
      return true;
    }
  }
  return false;
}

// Every FAT after the first is the first again wherever the first changed,
// and stays so wherever the two agreed before.
void check_fat_copies(const std::string& before, const std::string& after,
                      const FatLayout& layout) {
  uint64_t first = layout.fat_offset(0);
  for (uint32_t copy = 1; copy < layout.fat_count; ++copy) {
    uint64_t at = layout.fat_offset(copy);
    for (uint64_t i = 0; i < layout.fat_bytes(); ++i) {
      bool changed = after[first + i] != before[first + i];
      bool agreed = before[at + i] == before[first + i];
      FUZZ_CHECK(!(changed || agreed) || after[at + i] == after[first + i],
                 "FAT " + std::to_string(copy + 1) + " differs from FAT 1 at byte " +
                     std::to_string(i));
    }
  }
}

// The stamp that the bytes of an entry's own slot give.
void check_stamp(const std::string& image, const FatLayout& layout, const FatEntry& entry,
                 uint16_t date, uint16_t time) {
  std::string bytes;
  Reader reader{image, layout};
  FUZZ_CHECK(reader.directory(entry.directory, &bytes) &&
                 (uint64_t(entry.index) + 1) * 32 <= bytes.size(),
             std::string("no slot for ") + entry.name);
  uint64_t at = uint64_t(entry.index) * 32;
  FUZZ_CHECK(get16(bytes, at + 24) == date && get16(bytes, at + 22) == time,
             std::string(entry.name) + " stamped " + std::to_string(get16(bytes, at + 24)) + " " +
                 std::to_string(get16(bytes, at + 22)) + ", not " + std::to_string(date) + " " +
                 std::to_string(time));
}

std::string& scratch_image() {
  static TempDir scratch;
  static std::string path = scratch / "fuzz.img";
  return path;
}

void write_image(const std::string& bytes) {
  int fd = open(scratch_image().c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (fd < 0 || write(fd, bytes.data(), bytes.size()) != ssize_t(bytes.size()))
    abort();
  close(fd);
}

// ---- Host writes that fail: from the create, or from the commit, to the
// close, every write of the image past an offset that the input picks
// fails, as on a disk that is full or failing from there on (a file size
// limit, SIGXFSZ ignored as the run ignores it). The copy must then be
// reported failed, or be whole.

const uint8_t kFailWrites = 0x80;

struct HostWriteFailure {
  uint64_t from = UINT64_MAX;  // nowhere
  bool at_commit = false;      // from the commit on, the data written whole
};

// With flag 80h, the last two bytes of the input: the top bit for a
// failure from the commit on, the others the offset, as a part of the
// volume in 32768ths.
HostWriteFailure host_write_failure(const uint8_t* data, size_t size, uint8_t flags,
                                    const FatLayout& layout) {
  HostWriteFailure failure;
  if (!(flags & kFailWrites) || size < kHeader + 2)
    return failure;
  uint32_t word = data[size - 2] | data[size - 1] << 8;
  failure.from = layout.offset + layout.volume_bytes() * (word & 0x7FFF) / 32768;
  failure.at_commit = word & 0x8000;
  return failure;
}

class FailingWrites {
 public:
  FailingWrites() = default;
  ~FailingWrites() { lift(); }
  FailingWrites(const FailingWrites&) = delete;
  FailingWrites& operator=(const FailingWrites&) = delete;

  void start(uint64_t from) {
    if (from == UINT64_MAX || on_)
      return;
    signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &before_);
    struct rlimit limit = {static_cast<rlim_t>(from), before_.rlim_max};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
      abort();
    on_ = true;
    ever_ = true;
  }
  // Whether writes failed at any time.
  bool on() const { return ever_; }
  void lift() {
    if (on_ && setrlimit(RLIMIT_FSIZE, &before_) != 0)
      abort();
    on_ = false;
  }

 private:
  bool on_ = false;
  bool ever_ = false;
  struct rlimit before_ = {};
};

// A copy reported failed is not on the image: no entry of its name, or
// the old file of that name as it was, its chain and its bytes.
void check_failed_copy(FatImage* fat, const std::string& before_bytes, uint32_t directory,
                       const uint8_t* field, const FatEntry* old, const char* text) {
  FatEntry entry;
  bool listed = find_by_field(fat, directory, field, &entry);
  if (!old) {
    FUZZ_CHECK(!listed, std::string("a failed copy is listed: ") + text);
    return;
  }
  FUZZ_CHECK(listed, std::string("a failed copy took the old file away: ") + text);
  FUZZ_CHECK(entry.first_cluster == old->first_cluster && entry.size == old->size &&
                 entry.date == old->date && entry.time == old->time,
             std::string("a failed copy changed the old file's entry: ") + text);
  Reader reader{before_bytes, fat->layout()};
  std::string bytes;
  if (reader.file(old->first_cluster, old->size, &bytes))
    FUZZ_CHECK(engine_read(fat, entry) == bytes,
               std::string("a failed copy changed the old file's bytes: ") + text);
}

void check(const uint8_t* data, size_t size) {
  if (size < kHeader)
    return;
  std::string image = base_image(
      data[0] % 4, std::string(reinterpret_cast<const char*>(data) + kHeader, size - kHeader));
  if (data[0] % 4 != 0)
    apply_patches(data + kHeader, size - kHeader, &image);
  size_t copy_size = (data[1] | data[2] << 8) % kMostCopy;
  uint8_t flags = data[3];
  write_image(image);

  const char* reason = nullptr;
  std::unique_ptr<FatImage> fat = FatImage::open(scratch_image(), &reason);
  if (!fat) {
    FUZZ_CHECK(reason != nullptr, "refused without a reason");
    FUZZ_CHECK(read_file(scratch_image()) == image, "a refused image changed");
    return;
  }
  const FatLayout layout = fat->layout();
  FUZZ_CHECK(layout.offset + layout.volume_bytes() <= image.size(), "a volume past the file");
  FUZZ_CHECK(layout.data_offset() + uint64_t(layout.clusters) * layout.cluster_bytes <=
                 layout.offset + layout.volume_bytes(),
             "clusters past the volume");
  FUZZ_CHECK(layout.fat16 == (layout.clusters >= 4085) && layout.clusters < 65525,
             "a FAT type its cluster count does not give");
  FUZZ_CHECK(layout.fat_used_bytes() <= layout.fat_bytes(), "a FAT too small for its clusters");
  Reader before{image, layout};
  FUZZ_CHECK(fat->free_clusters() == before.free_clusters(), "free clusters not as the FAT says");

  Tree tree = every_file(fat.get(), image);

  // A removal first. One of a file whose chain is another's too, or a
  // directory's, spoils that one, as on DOS.
  FatStatus status;
  std::string removed;
  bool spoiling = false;
  if (flags & 1) {
    std::vector<FatEntry> entries;
    fat->list(kRootDirectory, &entries);
    for (const FatEntry& entry : entries) {
      if (entry.is_directory())
        continue;
      status = fat->remove(entry);
      FUZZ_CHECK(status == ((entry.attributes & 0x01) ? FatStatus::kDenied : FatStatus::kOk),
                 std::string("removing ") + entry.name + " gave " + std::to_string(int(status)));
      FatEntry again;
      if (status == FatStatus::kOk) {
        removed = std::string("\\") + entry.name;
        spoiling = shares_clusters(tree, entry, before.marked(entry.first_cluster));
        FUZZ_CHECK(fat->find(kRootDirectory, entry.name, &again) != FatStatus::kOk ||
                       again.index != entry.index,
                   std::string("still there: ") + entry.name);
      }
      break;
    }
  }

  // The copy.
  uint32_t directory = kRootDirectory;
  if ((flags & 2) && !tree.subdirectories.empty())
    directory = tree.subdirectories[0];
  const char* name = (flags & 8) && !tree.files.empty() ? nullptr : "FUZZ.BIN";
  FatNewFile file;
  if (name) {
    short_name_field(name, file.short_name);
  } else {
    // Over the first file listed there.
    std::vector<FatEntry> entries;
    fat->list(directory, &entries);
    memcpy(file.short_name, "FUZZ    BIN", 11);
    for (const FatEntry& entry : entries)
      if (!entry.is_directory()) {
        memcpy(file.short_name, entry.short_name, 11);
        break;
      }
  }
  std::vector<Entry> longs = long_entries(u"a copy the fuzzer made.bin", file.short_name);
  std::vector<uint8_t> long_bytes;
  for (const Entry& entry : longs)
    long_bytes.insert(long_bytes.end(), entry.begin(), entry.end());
  if (flags & 4) {
    file.long_entries = long_bytes.data();
    file.long_entry_count = longs.size();
  }
  // What the loop is told of the directory and the copy, before the create
  // that must bear it out.
  uint32_t needed = 0;
  uint32_t free_run = 0;
  uint32_t per_cluster = 0;
  bool told = fat->entries_to_create(directory, file, &needed) == FatStatus::kOk &&
              fat->directory_room(directory, &free_run, &per_cluster) == FatStatus::kOk;
  uint32_t free_before = fat->free_clusters();
  std::string bytes = pattern_bytes(copy_size, flags);
  HostWriteFailure failure = host_write_failure(data, size, flags, layout);
  FailingWrites failing;
  if (!failure.at_commit)
    failing.start(failure.from);
  std::unique_ptr<FatWriter> writer = fat->create(directory, file, &status);
  // The copy goes under the short name the engine gave it: that of the
  // file of its long name, or a fresh alias.
  if (writer)
    memcpy(file.short_name, writer->short_name(), sizeof file.short_name);
  char text[kShortNameText];
  short_name_text(file.short_name, text);
  FatEntry existing;
  bool over = find_by_field(fat.get(), directory, file.short_name, &existing);
  // So does a copy over one, whose old chain is freed.
  spoiling =
      spoiling || (over && shares_clusters(tree, existing, before.marked(existing.first_cluster)));
  if (told && needed <= free_run)
    FUZZ_CHECK(status != FatStatus::kNoEntry, "no entry where the room had them");
  if (told && needed > free_run && per_cluster == 0)
    FUZZ_CHECK(!writer, "a create past the room of a directory that cannot grow");
  if (told && writer) {
    FUZZ_CHECK((needed == 0) == over, "told " + std::to_string(needed) + " entries for " + text);
    uint32_t growth = needed > free_run ? (needed - free_run + per_cluster - 1) / per_cluster : 0;
    FUZZ_CHECK(free_before - fat->free_clusters() == growth,
               "the directory grew by " + std::to_string(free_before - fat->free_clusters()) +
                   " clusters, not " + std::to_string(growth));
  }
  if (!writer) {
    FUZZ_CHECK(status == FatStatus::kNoEntry || status == FatStatus::kDenied ||
                   status == FatStatus::kBroken ||
                   (failing.on() && status == FatStatus::kIoError),
               "create gave " + std::to_string(int(status)));
    FUZZ_CHECK(fat->free_clusters() == free_before, "a refused create took clusters");
  } else {
    uint32_t room = fat->free_clusters();
    long taken = writer->write(bytes.data(), bytes.size());
    uint64_t expected = std::min<uint64_t>(bytes.size(), uint64_t(room) * layout.cluster_bytes);
    FUZZ_CHECK(taken == long(expected) || failing.on(),
               "took " + std::to_string(taken) + " of " + std::to_string(bytes.size()));
    bytes.resize(expected);
    if (failure.at_commit)
      failing.start(failure.from);
    // A write that failed is a failed copy: the host never commits it.
    status = taken == long(expected) ? writer->commit(kCopyDate, kCopyTime) : FatStatus::kIoError;
    FUZZ_CHECK(status == FatStatus::kOk || failing.on(),
               "commit gave " + std::to_string(int(status)));
    if (status != FatStatus::kOk)
      writer->abort();
  }
  FUZZ_CHECK(fat->close() || failing.on(), "close failed");
  bool failed_copy = failing.on() && writer && status != FatStatus::kOk;
  failing.lift();

  std::string after = read_file(scratch_image());
  FUZZ_CHECK(after.size() == image.size(), "the image changed its size");
  FUZZ_CHECK(after.compare(0, layout.offset, image, 0, layout.offset) == 0,
             "a change before the volume");
  uint64_t end = layout.offset + layout.volume_bytes();
  FUZZ_CHECK(after.compare(end, std::string::npos, image, end, std::string::npos) == 0,
             "a change after the volume");
  check_fat_copies(image, after, layout);

  fat = FatImage::open(scratch_image(), &reason);
  FUZZ_CHECK(fat != nullptr,
             std::string("the engine cannot open what it wrote: ") + (reason ? reason : ""));
  Tree now = every_file(fat.get(), after);
  if (failed_copy && !spoiling)
    check_failed_copy(fat.get(), image, directory, file.short_name, over ? &existing : nullptr,
                      text);
  bool into_a_directory = false;
  if (writer && status == FatStatus::kOk && !spoiling) {
    FatEntry entry;
    FUZZ_CHECK(find_by_field(fat.get(), directory, file.short_name, &entry),
               std::string("no copy ") + text);
    // A directory that claims clusters the FAT calls free may get the
    // copy's data there, as on DOS; what it listed, and what the walk
    // reaches after it, is then no measure of the copy.
    std::vector<uint32_t> copy_clusters;
    Reader{after, layout}.chain(entry.first_cluster, ~0u, &copy_clusters);
    for (uint32_t c : copy_clusters)
      into_a_directory = into_a_directory || tree.in_directory[c] ||
                         std::find(tree.subdirectories.begin(), tree.subdirectories.end(), c) !=
                             tree.subdirectories.end();
    FUZZ_CHECK(engine_read(fat.get(), entry) == bytes, "the copy does not read back");
    check_stamp(after, layout, entry, kCopyDate, kCopyTime);
    uint32_t clusters = uint32_t((bytes.size() + layout.cluster_bytes - 1) / layout.cluster_bytes);
    if (!over && removed.empty())
      FUZZ_CHECK(fat->free_clusters() <= free_before - clusters &&
                     fat->free_clusters() + clusters + 2 >= free_before,
                 "the copy took " + std::to_string(free_before - fat->free_clusters()) +
                     " clusters for " + std::to_string(clusters));
  }
  if (over || !removed.empty() || into_a_directory)
    return;
  // A new file changes no file that read before, but one that shares a
  // cluster with the directory it went into.
  std::vector<uint32_t> target;
  Reader reader{image, layout};
  if (directory != kRootDirectory)
    reader.chain(directory, ~0u, &target);
  for (const auto& [key, found] : tree.files) {
    if (found.bytes == "(unreadable)")
      continue;
    bool shares = false;
    for (uint32_t c : found.clusters)
      shares = shares || std::find(target.begin(), target.end(), c) != target.end();
    if (shares)
      continue;
    FUZZ_CHECK(now.files.count(key) && now.files[key].bytes == found.bytes,
               found.path + " changed");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  check(data, size);
  return 0;
}
