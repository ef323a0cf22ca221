/*
 * Runs image_series() and not_a_series_because() over one table of paths, so that the split and
 * the reason are held to the same limits: nine ? make a series, ten make a single image with a
 * reason.
 */
#include "platform/posix/image/image_series.h"

#include "gtest/gtest.h"

namespace {

// Where a series' numbers go, and why a name with "?" or "*" is none.
TEST(ImageSeriesTest, NamesASeriesOrSaysWhyNot) {
  const struct {
    const char* path;
    const char* before;
    int digits;
    const char* after;
    // Null both for a series and for a plain name such as out/a.img; digits tells the two apart.
    const char* not_a_series;
  } kCases[] = {
      {"out/SET??.IMG", "out/SET", 2, ".IMG", nullptr},
      {"out/?", "out/", 1, "", nullptr},
      {"out/S?????????.IMG", "out/S", 9, ".IMG", nullptr},
      {"o??t/S.IMG", "o??t/S.IMG", 0, "", nullptr},  // only the file's name counts
      {"out/a.img", "out/a.img", 0, "", nullptr},
      {"out/S??????????.IMG", "out/S??????????.IMG", 0, "",
       "has a run of more than 9 ?: a series has at most 9"},
      {"out/S??X??.IMG", "out/S??X??.IMG", 0, "", "has more than one run of ?: a series has one"},
      {"out/S*.IMG", "out/S*.IMG", 0, "", "has a *: a series is named with a run of ?"},
      {"out/S*??.IMG", "out/S*", 2, ".IMG", nullptr},  // a series, as it always was
      {"out/S*?X?.IMG", "out/S*?X?.IMG", 0, "", "has more than one run of ?: a series has one"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    ImageSeries series = image_series(c.path);
    EXPECT_EQ(series.before, c.before);
    EXPECT_EQ(series.digits, c.digits);
    EXPECT_EQ(series.after, c.after);
    if (series.is_series()) {
      EXPECT_EQ(series.pattern(), c.path);
    }
    const char* reason = not_a_series_because(c.path);
    // Null becomes "(none)" on both sides, so a missing reason matches only a row that expects
    // none.
    EXPECT_STREQ(reason ? reason : "(none)", c.not_a_series ? c.not_a_series : "(none)");
  }
}

}  // namespace
