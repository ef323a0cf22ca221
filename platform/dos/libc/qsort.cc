// A stable sort in place, so that records that compare equal keep their
// order, and no memory is needed beyond the stack: insertion sort of short
// runs, then merges of neighbouring runs by rotation (SymMerge).
#include <stdlib.h>

namespace {

typedef int (*Compare)(const void*, const void*);

const size_t kRun = 20;

class Records {
 public:
  Records(void* base, size_t size, Compare compare)
      : base_(static_cast<char*>(base)), size_(size), compare_(compare) {}

  bool less(size_t i, size_t j) const { return compare_(at(i), at(j)) < 0; }

  void swap(size_t i, size_t j) { swap_range(i, j, 1); }

  // Swaps the count records from i with the count records from j.
  void swap_range(size_t i, size_t j, size_t count) {
    char* a = at(i);
    char* b = at(j);
    for (size_t n = count * size_; n > 0; --n, ++a, ++b) {
      char c = *a;
      *a = *b;
      *b = c;
    }
  }

 private:
  char* at(size_t i) const { return base_ + i * size_; }

  char* base_;
  size_t size_;
  Compare compare_;
};

void insertion_sort(Records& r, size_t a, size_t b) {
  for (size_t i = a + 1; i < b; ++i)
    for (size_t j = i; j > a && r.less(j, j - 1); --j)
      r.swap(j, j - 1);
}

// [a, m) and [m, b) become [m, b) and [a, m).
void rotate(Records& r, size_t a, size_t m, size_t b) {
  size_t i = m - a;
  size_t j = b - m;
  while (i != j) {
    if (i > j) {
      r.swap_range(m - i, m, j);
      i -= j;
    } else {
      r.swap_range(m - i, m + j - i, i);
      j -= i;
    }
  }
  r.swap_range(m - i, m, i);
}

// Merges the sorted [a, m) and [m, b).
void merge(Records& r, size_t a, size_t m, size_t b) {
  if (m - a == 1) {
    // The one record of the left run goes before the first larger one.
    size_t i = m;
    size_t j = b;
    while (i < j) {
      size_t h = (i + j) / 2;
      if (r.less(h, a))
        i = h + 1;
      else
        j = h;
    }
    for (size_t k = a; k + 1 < i; ++k)
      r.swap(k, k + 1);
    return;
  }
  if (b - m == 1) {
    // The one record of the right run goes after the last one not larger.
    size_t i = a;
    size_t j = m;
    while (i < j) {
      size_t h = (i + j) / 2;
      if (!r.less(m, h))
        i = h + 1;
      else
        j = h;
    }
    for (size_t k = m; k > i; --k)
      r.swap(k, k - 1);
    return;
  }
  size_t mid = (a + b) / 2;
  size_t n = mid + m;
  size_t start;
  size_t limit;
  if (m > mid) {
    start = n - b;
    limit = mid;
  } else {
    start = a;
    limit = m;
  }
  size_t p = n - 1;
  while (start < limit) {
    size_t c = (start + limit) / 2;
    if (!r.less(p - c, c))
      start = c + 1;
    else
      limit = c;
  }
  size_t end = n - start;
  if (start < m && m < end)
    rotate(r, start, m, end);
  if (a < start && start < mid)
    merge(r, a, start, mid);
  if (mid < end && end < b)
    merge(r, mid, end, b);
}

}  // namespace

void qsort(void* base, size_t count, size_t size, Compare compare) {
  Records r(base, size, compare);
  for (size_t a = 0; a < count; a += kRun)
    insertion_sort(r, a, a + kRun < count ? a + kRun : count);
  for (size_t run = kRun; run < count; run *= 2)
    for (size_t a = 0; a + run < count; a += 2 * run)
      merge(r, a, a + run, a + 2 * run < count ? a + 2 * run : count);
}
