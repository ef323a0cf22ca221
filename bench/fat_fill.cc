// Times the filling of fresh 1.44 MB floppy images through the FAT image
// engine, as the copy loop fills one: largest file first, every file that
// still fits, each written in the host's copy unit and committed.
//
//   cmake --build build/plain --target fat_fill_bench
//   build/plain/fat_fill_bench [images] [directory]
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "platform/posix/fat/fat_image.h"
#include "platform/posix/fat/floppy_formats.h"

namespace {

const size_t kUnit = 64 * 1024;  // the host's copy unit
const FatFloppy& k1440 = floppy_format("1440")->fat;

double seconds_now() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec + now.tv_nsec / 1e9;
}

// A thousand sizes spread evenly on a log scale between 10^low and 10^high
// bytes, largest first.
std::vector<size_t> job(unsigned seed, double low, double high) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> exponent(low, high);
  std::vector<size_t> sizes(1000);
  for (size_t& size : sizes)
    size = size_t(pow(10, exponent(random)));
  std::sort(sizes.rbegin(), sizes.rend());
  return sizes;
}

// Fills one fresh image; the files and bytes it took.
bool fill(const std::string& path, std::vector<size_t> sizes, const std::vector<char>& data,
          size_t* files, size_t* bytes) {
  const char* reason = nullptr;
  std::unique_ptr<FatImage> image = FatImage::make_floppy(path, k1440, &reason);
  if (!image) {
    fprintf(stderr, "%s %s\n", path.c_str(), reason);
    return false;
  }
  uint64_t cluster = image->cluster_bytes();
  *files = *bytes = 0;
  for (size_t i = 0; i < sizes.size(); ++i) {
    uint64_t room = (sizes[i] + cluster - 1) / cluster * cluster;
    if (room > image->free_bytes())
      continue;
    FatNewFile file;
    char name[16];
    snprintf(name, sizeof name, "F%07u.BIN", unsigned(i % 10000000));
    short_name_field(name, file.short_name);
    FatStatus status;
    std::unique_ptr<FatWriter> writer = image->create(kRootDirectory, file, &status);
    if (!writer)
      break;  // the root is full
    for (size_t at = 0; at < sizes[i]; at += kUnit) {
      size_t part = std::min(kUnit, sizes[i] - at);
      if (writer->write(data.data() + at % data.size(), part) != long(part))
        return false;
    }
    if (writer->commit(0x5284, 0x5000) != FatStatus::kOk)
      return false;
    ++*files;
    *bytes += sizes[i];
  }
  return image->close();
}

}  // namespace

int main(int argc, char** argv) {
  int images = argc > 1 ? atoi(argv[1]) : 50;
  std::string directory = argc > 2 ? argv[2] : (getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp");
  std::string path = directory + "/fat_fill_bench.img";
  std::vector<char> data(kUnit * 8);
  for (size_t i = 0; i < data.size(); ++i)
    data[i] = char(i * 2654435761u >> 13);
  // Files of 200 bytes to 40 KB, and then as many as the root holds.
  const struct {
    const char* job;
    double low, high;
  } kJobs[] = {{"mixed files", 2.3, 4.6}, {"small files", 3.75, 3.9}};
  for (const auto& kind : kJobs) {
    std::vector<double> times;
    size_t files = 0, bytes = 0;
    for (int round = 0; round < images; ++round) {
      unlink(path.c_str());
      double start = seconds_now();
      if (!fill(path, job(unsigned(round), kind.low, kind.high), data, &files, &bytes))
        return 1;
      times.push_back(seconds_now() - start);
    }
    unlink(path.c_str());
    std::sort(times.begin(), times.end());
    printf(
        "one 1.44 MB image of %s (%zu files, %zu bytes in the last): median %.2f ms, "
        "best %.2f ms, worst %.2f ms over %d images\n",
        kind.job, files, bytes, times[times.size() / 2] * 1e3, times.front() * 1e3,
        times.back() * 1e3, images);
  }
  return 0;
}
