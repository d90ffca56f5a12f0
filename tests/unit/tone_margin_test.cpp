// Tone curves with their check values, gamma correction and its first-call rules, and the white
// margins of feeder and flatbed pages.
#include "backend/image/tone_margin.h"
#include "backend/core/composition.h"
#include "backend/core/document_source.h"

#include <gtest/gtest.h>
#include <math.h>

#include <vector>

#include "backend/core/feeder_state.h"
#include "backend/core/scan_device.h"
#include "common/test_device.h"

namespace {

// The table is process-wide and never reset by the library: each test starts from "not built".
void forget_tone_table() {
  // apply_tone_curve() fills the table once and then reuses it, so without this reset a test would
  // see the curve and gamma left by whichever test ran before it.
  tone_table_ready = 0;
  // The remembered gamma must go back together with the ready flag: a stale 1.8 here would make
  // the next call with 1.8 look like no change, and its correction would be skipped.
  last_gamma = 1.0;
  for (unsigned char &entry : tone_table) entry = 0;
}

std::vector<unsigned char> identity_band() {
  std::vector<unsigned char> band(256);
  for (int i = 0; i < 256; ++i) band[i] = static_cast<unsigned char>(i);
  return band;
}

// Tones the bytes 0..255 once and returns what they became.
std::vector<unsigned char> toned(int32_t depth, double gamma) {
  // Band position i starts out holding i, so the result at index i is the table entry for tone i
  // and the tests can index it like the table itself.
  std::vector<unsigned char> band = identity_band();
  apply_tone_curve(band.data(), 256, depth, gamma);
  return band;
}

// 255 x (t / 255)^(1 / g), rounded to the nearest integer.
unsigned char reference_gamma(unsigned char t, double g) {
  // With g = 1.8, t = 162 gives 255 x 0.635^0.556 = 198.2, hence 198. That is gray entry 128 with
  // and without gamma in the tests below.
  const double v = 255.0 * pow(t / 255.0, 1.0 / g);
  return v > 255.0 ? 255 : static_cast<unsigned char>(floor(v + 0.5));
}

struct CheckValue {
  int i;
  int colour;
  int gray;
};

TEST(ToneCurve, CurvesMatchTheirCheckValues) {
  // The neighbours 49/50, 79/80 and 159/160 pin entries on both sides of a step. Gray even falls
  // from 115 at 79 to 107 at 80, so a smoothed or monotonic curve would not pass.
  const CheckValue checks[] = {{0, 0, 0},       {1, 1, 2},       {10, 14, 17},    {49, 58, 69},
                               {50, 63, 70},    {79, 96, 115},   {80, 97, 107},   {100, 118, 131},
                               {128, 149, 162}, {159, 183, 197}, {160, 186, 198}, {200, 232, 243},
                               {255, 255, 255}};
  forget_tone_table();
  const std::vector<unsigned char> colour = toned(24, 1.0);
  // Needed between the two depths: with the table still built, the 8-bit band would be mapped
  // through the colour curve.
  forget_tone_table();
  const std::vector<unsigned char> gray = toned(8, 1.0);
  for (const CheckValue &c : checks) {
    EXPECT_EQ(colour[c.i], c.colour) << "colour entry " << c.i;
    EXPECT_EQ(gray[c.i], c.gray) << "gray entry " << c.i;
  }
  // Gives the lowest index mapped to 255, or 256 when no entry reaches it, so a curve that never
  // saturates fails the comparison instead of reading past the end.
  auto first_white = [](const std::vector<unsigned char> &t) {
    int i = 0;
    while (i < 256 && t[i] != 255) ++i;
    return i;
  };
  EXPECT_EQ(first_white(colour), 249);
  EXPECT_EQ(first_white(gray), 210);
}

TEST(ToneCurve, GammaCorrectsTheCurve) {
  forget_tone_table();
  const std::vector<unsigned char> colour = toned(24, 1.8);
  // Colour entry 1 is 1 on the plain curve and 255 x (1 / 255)^(1 / 1.8) = 11.7 after correction,
  // so gamma is applied to the curve's output and not to the input byte.
  EXPECT_EQ(colour[1], 12);
  EXPECT_EQ(colour[10], 51);
  EXPECT_EQ(colour[100], 166);
  EXPECT_EQ(colour[200], 242);
  EXPECT_EQ(colour[255], 255);
  EXPECT_EQ(last_gamma, 1.8);
  forget_tone_table();
  const std::vector<unsigned char> gray = toned(8, 1.8);
  EXPECT_EQ(gray[1], 17);
  EXPECT_EQ(gray[10], 57);
  // The drop between 79 and 80 survives the correction: 115 becomes 164 and 107 becomes 157.
  EXPECT_EQ(gray[79], 164);
  EXPECT_EQ(gray[80], 157);
  EXPECT_EQ(gray[128], 198);
  EXPECT_EQ(gray[255], 255);
}

TEST(ToneCurve, FirstTonedBandChoosesTheCurveForTheProcess) {
  forget_tone_table();
  const std::vector<unsigned char> gray = toned(8, 1.0);
  EXPECT_EQ(toned(24, 1.0), gray);  // a colour band later still gets the gray curve
  forget_tone_table();
  const std::vector<unsigned char> colour = toned(24, 1.0);
  EXPECT_EQ(toned(8, 1.0), colour);
  // Without this check the two equalities above would also hold if both depths shared one curve.
  EXPECT_NE(gray, colour);
}

// Gamma is compared with that of the previous call, and a change is applied to the entries as they
// stand, not to the original curve. Gray entry 128 goes from 162 to 198 on the first 1.8 and to
// 222 on the second, with a call at 1.0 between them.
TEST(ToneCurve, EachGammaChangeCorrectsTheTableOnTopOfThePreviousOne) {
  forget_tone_table();
  const std::vector<unsigned char> curve = toned(8, 1.0);
  forget_tone_table();
  const std::vector<unsigned char> first = toned(8, 1.8);
  EXPECT_EQ(toned(8, 1.8), first);  // same gamma: the table stays
  EXPECT_EQ(toned(8, 1.0), first);  // gamma 1.0 changes nothing
  // The call with 1.0 left the entries alone but was remembered as the last gamma. That is why 1.8
  // counts as a change again here.
  const std::vector<unsigned char> third = toned(8, 1.8);
  for (int i = 0; i < 256; ++i) {
    EXPECT_EQ(first[i], reference_gamma(curve[i], 1.8)) << i;
    EXPECT_EQ(third[i], reference_gamma(first[i], 1.8)) << i;
  }
  EXPECT_NE(third, first);
}

TEST(ToneCurve, NoBandOrNoPositiveGammaChangesNothing) {
  // The flag is checked as well as the bytes: a rejected call must not build the table, or it
  // would already settle the curve for later bands.
  for (double gamma : {0.0, -1.8}) {
    forget_tone_table();
    std::vector<unsigned char> band = identity_band();
    EXPECT_EQ(apply_tone_curve(band.data(), 256, 8, gamma), 0);
    EXPECT_EQ(band, identity_band()) << gamma;
    EXPECT_EQ(tone_table_ready, 0) << gamma;
  }
  forget_tone_table();
  apply_tone_curve(nullptr, 256, 8, 1.8);
  EXPECT_EQ(tone_table_ready, 0);
  // A length of 0 still builds the table but maps no byte.
  std::vector<unsigned char> band = identity_band();
  apply_tone_curve(band.data(), 0, 8, 1.0);
  EXPECT_EQ(tone_table_ready, 1);
  EXPECT_EQ(band, identity_band());
}

// ---- white margins -------------------------------------------------------------------------

constexpr unsigned char kInk = 0x10;

// A device set up for one page, plus a restart of the global margin counters, which otherwise
// carry on from the previous page. The constructor zeroes white_lines_top, so a test sets its top
// margin after creating the Page. g_adf_present is not touched, so feeder tests set it themselves.
struct Page {
  test_device::DevicePtr dev = test_device::make_device();
  Page(int32_t composition, int32_t source, int32_t resolution, int32_t lines) {
    dev->composition = composition;
    dev->doc_source = source;
    dev->resolution = resolution;
    dev->para.lines = lines;
    g_rows_done = 0;
    g_bottom_margin_done = 0;
    white_lines_top = 0;
  }
};

// Sends `lines` rows of `row_bytes` through the margins in bands of `band_rows`; the whole page.
std::vector<unsigned char> run_page(ScanDevice *dev, int32_t lines, int32_t band_rows,
                                    int32_t row_bytes) {
  std::vector<unsigned char> page;
  for (int32_t done = 0; done < lines; done += band_rows) {
    // The last band may be short: 300 lines in bands of 7 make 42 full bands and one of 6 rows.
    const int32_t rows = std::min(band_rows, lines - done);
    // Each band starts as pure ink, so any 0xFF found afterwards was painted by
    // fill_white_margin().
    std::vector<unsigned char> band(static_cast<size_t>(rows) * row_bytes, kInk);
    fill_white_margin(dev, rows, row_bytes, band.data());
    page.insert(page.end(), band.begin(), band.end());
  }
  return page;
}

// Checks every byte of a page against the margins it should have.
void expect_margins(const std::vector<unsigned char> &page, int32_t row_bytes, int32_t top,
                    int32_t bottom_from, int32_t left, int32_t right) {
  const int32_t rows = static_cast<int32_t>(page.size() / row_bytes);
  int wrong = 0;
  for (int32_t r = 0; r < rows; ++r)
    for (int32_t x = 0; x < row_bytes; ++x) {
      // bottom_from is the first row of the bottom margin; passing the row count means there is
      // none. When left and right together cover the row, the whole row is expected white.
      const bool white = r < top || r >= bottom_from || x < left || x >= row_bytes - right;
      // The counter moves only on a mismatch, and just the first five are printed, so a shifted
      // margin does not flood the log. The final check still reports the full number.
      if (page[static_cast<size_t>(r) * row_bytes + x] != (white ? 0xFF : kInk) && wrong++ < 5)
        ADD_FAILURE() << "row " << r << " byte " << x << " should be " << (white ? "white" : "ink");
    }
  EXPECT_EQ(wrong, 0);
}

TEST(WhiteMargin, FeederPageHasFourMarginsAcrossBands) {
  struct Case {
    int32_t composition, source, bytes_a_pixel;
  } cases[] = {{kGrayComposition, kDocFeeder, 1},
               {kColourComposition, kDocFeederDuplex, 3},
               {kLineartComposition, kDocFeeder, 1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.composition);
    Page p(c.composition, c.source, 300, 900);
    // A feeder source alone is not enough for feeder margins; this flag has to be set too.
    g_adf_present = 1;
    white_lines_top = 29;
    const int32_t row_bytes = 200 * c.bytes_a_pixel;
    // Ten bands of 100 rows: the tenth lies beyond the announced page and is white whole.
    std::vector<unsigned char> page = run_page(p.dev.get(), 1000, 100, row_bytes);
    // At 300 dpi the margin is 17, so the bottom starts at 900 - 17 = 883, inside the ninth band.
    // Sides are counted in bytes: 17 for one byte a pixel, 51 for three.
    expect_margins(page, row_bytes, 29, 883, 17 * c.bytes_a_pixel, 17 * c.bytes_a_pixel);
    EXPECT_EQ(white_lines_top, 0);
    EXPECT_EQ(g_bottom_margin_done, 1);
    // The rows past the announced 900 are counted as well.
    EXPECT_EQ(g_rows_done, 1000);
  }
}

TEST(WhiteMargin, FlatbedPaintsTopAndLeftOnlyAtTheGlassEdge) {
  struct Case {
    int32_t win_off_x, win_off_y, top, left;
  } cases[] = {{0, 39, 0, 17}, {0, 0, 23, 17}, {50, 0, 23, 0}, {50, 39, 0, 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.win_off_x << "," << c.win_off_y);
    Page p(kGrayComposition, kDocFlatbed, 300, 300);
    p.dev->win_off_x = c.win_off_x;
    p.dev->win_off_y = c.win_off_y;
    white_lines_top = 23;
    // Bands of 7 rows split the 23 top lines into 7 + 7 + 7 + 2, so the remainder has to survive
    // from call to call.
    std::vector<unsigned char> page = run_page(p.dev.get(), 300, 7, 100);
    expect_margins(page, 100, c.top, 300, c.left, 0);
  }
}

TEST(WhiteMargin, FeederWithoutAnswerIsTreatedAsFlatbed) {
  Page p(kColourComposition, kDocFeeder, 300, 100);
  g_adf_present = 0;
  white_lines_top = 23;
  std::vector<unsigned char> page = run_page(p.dev.get(), 100, 100, 60 * 3);
  // Flatbed treatment shows in the missing right and bottom margins; the left one is still 17
  // pixels of 3 bytes.
  expect_margins(page, 60 * 3, 23, 100, 17 * 3, 0);
  EXPECT_EQ(g_rows_done, 0);  // only feeder pages count rows
}

TEST(WhiteMargin, TopMarginLongerThanABandContinuesInTheNext) {
  Page p(kGrayComposition, kDocFlatbed, 600, 400);
  white_lines_top = 47;
  std::vector<unsigned char> band(20 * 80, kInk);
  fill_white_margin(p.dev.get(), 20, 80, band.data());
  EXPECT_EQ(white_lines_top, 27);
  expect_margins(band, 80, 20, 20, 35, 0);
  // No new Page is made in between, so the 27 lines left over from the 47 are painted at the top
  // of this band.
  std::vector<unsigned char> page = run_page(p.dev.get(), 100, 100, 80);
  expect_margins(page, 80, 27, 100, 35, 0);
}

TEST(WhiteMargin, SideMarginFollowsTheResolution) {
  // The widths do not scale from one another: 4 x 17 is 68, yet 1200 dpi gives 70. Each has to be
  // computed from its own resolution.
  const struct { int32_t resolution, side; } cases[] = {{75, 4}, {300, 17}, {600, 35}, {1200, 70}};
  for (const auto &c : cases) {
    Page p(kGrayComposition, kDocFlatbed, c.resolution, 10);
    std::vector<unsigned char> page = run_page(p.dev.get(), 3, 3, 200);
    expect_margins(page, 200, 0, 3, c.side, 0);
  }
  // A row narrower than the margin is white whole, and a row of 0 bytes gets nothing.
  Page p(kColourComposition, kDocFeeder, 300, 10);
  g_adf_present = 1;
  // Ten pixels of 3 bytes are 30 bytes, less than the 51-byte margin, so the fill has to stop at
  // the row's end.
  std::vector<unsigned char> narrow = run_page(p.dev.get(), 2, 2, 30);
  expect_margins(narrow, 30, 0, 2, 30, 30);
  fill_white_margin(p.dev.get(), 2, 0, narrow.data());
  fill_white_margin(nullptr, 2, 30, narrow.data());
  fill_white_margin(p.dev.get(), 2, 30, nullptr);
}

}  // namespace
