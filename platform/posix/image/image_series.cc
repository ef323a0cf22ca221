/*
 * Splits a path at the run of ? in its last component into the text before it, the text after it
 * and the run's length, and puts numbers back in the run's place. image_series() and
 * not_a_series_because() share one scan and the same limits, so a path whose run the first turns
 * down gets its reason from the second. Such a path stays whole in before with digits 0, and
 * path_of() then returns it whatever the number.
 */
#include "platform/posix/image/image_series.h"

#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/posix/host/host_path.h"

// Two digits give 10 * 10 - 1 = 99; a single image, with no digits, gives 0.
unsigned ImageSeries::last_number() const {
  unsigned last = 1;
  for (int i = 0; i < digits; ++i)
    last *= 10;
  return last - 1;
}

std::string ImageSeries::path_of(unsigned number) const {
  if (!is_series())
    return before;
  char text[16];
  // Zeros fill the run's length, so 7 in a run of two gives 07; a number above last_number() would
  // come out longer than the run.
  snprintf(text, sizeof text, "%0*u", digits, number);
  return before + text + after;
}

std::string ImageSeries::pattern() const {
  return before + std::string(static_cast<size_t>(digits), '?') + after;
}

namespace {

// A run of ten would take last_number() to 10^10, past a 32-bit unsigned; 10^9 still fits.
const int kMostDigits = 9;  // as unsigned counts them

// The last component's first run of "?", as [*first, *end); false for none.
bool run_of_marks(const std::string& path, size_t* first, size_t* end) {
  size_t slash = path.rfind('/');
  *first = path.find('?', slash == std::string::npos ? 0 : slash + 1);
  if (*first == std::string::npos)
    return false;
  *end = path.find_first_not_of('?', *first);
  if (*end == std::string::npos)
    *end = path.size();
  return true;
}

bool has_another_run(const std::string& path, size_t end) {
  return path.find('?', end) != std::string::npos;
}

}  // namespace

ImageSeries image_series(const std::string& path) {
  ImageSeries series;
  series.before = path;
  size_t first = 0;
  size_t end = 0;
  if (!run_of_marks(path, &first, &end))
    return series;
  // More than one run names no series.
  if (has_another_run(path, end) || end - first > kMostDigits)
    return series;
  series.before = path.substr(0, first);
  series.after = path.substr(end);
  series.digits = static_cast<int>(end - first);
  return series;
}

const char* not_a_series_because(const std::string& path) {
  size_t first = 0;
  size_t end = 0;
  if (!run_of_marks(path, &first, &end)) {
    size_t slash = path.rfind('/');
    bool star = path.find('*', slash == std::string::npos ? 0 : slash + 1) != std::string::npos;
    return star ? "has a *: a series is named with a run of ?" : nullptr;
  }
  if (has_another_run(path, end))
    return "has more than one run of ?: a series has one";
  if (end - first > kMostDigits)
    return "has a run of more than 9 ?: a series has at most 9";
  return nullptr;
}

bool may_be_made(const std::string& path) {
  std::string directory = directory_of(path);
  struct stat st;
  return stat(directory.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
         access(directory.c_str(), W_OK | X_OK) == 0;
}
