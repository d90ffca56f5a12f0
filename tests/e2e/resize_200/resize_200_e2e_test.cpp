// 200 dpi scans through scanimage: the scanner is asked for 300 dpi and the backend resizes.
#include <gtest/gtest.h>

#include "e2e/e2e_support.h"
#include "sim/scanner_sim_pattern.h"

namespace {

using namespace e2e;

// The 200 dpi frame of page `page`: the simulator's 300 dpi pattern sampled by nearest neighbour
// (single-precision factors, truncated), then the 200 dpi white margins and, for lineart, the
// threshold; `frame_width` is the frame's pixels per line. `pad` black pixels end every sent row.
Bytes expected_frame(Mode mode, const SentSettings &w, int frame_width, int lines, int page,
                     bool feeder, int pad = 0) {
  const int sent_w = (w.right - w.left) * 300 / 100;
  const int in_w = sent_w + pad;
  const int in_h = (w.bottom - w.top) * 300 / 100;
  const int bpl = mode == Mode::kColor  ? frame_width * 3
                  : mode == Mode::kGray ? frame_width
                                        : (frame_width + 7) / 8;
  const int out_w = mode == Mode::kLineart ? bpl * 8 : mode == Mode::kColor ? bpl / 3 : bpl;
  const float xs = static_cast<float>(in_w) / static_cast<float>(out_w);
  const float ys = static_cast<float>(in_h) / static_cast<float>(lines);
  const int m = static_cast<int>(200 * 1.5 / 25.4);
  const int top = feeder ? static_cast<int>(200 * 2.5 / 25.4) : static_cast<int>(2.0 * 200 / 25.4);
  auto white = [&](int x, int y) {
    if (y < top || x < m) return true;
    return feeder && (x >= out_w - m || y >= lines - m);
  };
  Bytes out;
  Bytes packed_row;
  for (int y = 0; y < lines; ++y) {
    const int sy = static_cast<int>(static_cast<float>(y) * ys);
    packed_row.assign(static_cast<size_t>(bpl), 0);
    for (int x = 0; x < frame_width; ++x) {
      const int sx = static_cast<int>(static_cast<float>(x) * xs);
      const bool padding = sx >= sent_w;
      if (mode == Mode::kColor) {
        for (int c = 0; c < 3; ++c)
          out.push_back(white(x, y) ? 255
                        : padding   ? 0
                                    : scanner_sim::colour_value(page, sx, sy, c));
        continue;
      }
      const uint8_t v = white(x, y) ? 255 : padding ? 0 : scanner_sim::gray_value(page, sx, sy);
      if (mode == Mode::kGray)
        out.push_back(v);
      else if (v < 128)  // the pattern is 0 or 255: any threshold splits it alike
        packed_row[static_cast<size_t>(x / 8)] |= static_cast<uint8_t>(0x80 >> (x % 8));
    }
    if (mode == Mode::kLineart) out.insert(out.end(), packed_row.begin(), packed_row.end());
  }
  return out;
}

size_t first_difference(const Bytes &a, const Bytes &b) {
  size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  return i;
}

// A flatbed page scanned at 200 dpi into `path`: the scanner was asked for 300 dpi, and the
// frame is the 300 dpi window's size at 200 dpi with the resized pattern in it.
void expect_resized_flatbed_page(Mode mode, const Simulator &simulator, const std::string &path,
                                 int pad = 0) {
  SentSettings w = sent_settings(simulator.received());
  EXPECT_EQ(w.resolution, 300);
  Pnm img;
  ASSERT_TRUE(parse_pnm(read_file(path), &img));
  EXPECT_EQ(img.width, (w.right - w.left) * 200 / 100);
  EXPECT_EQ(img.height, (w.bottom - w.top) * 200 / 100);
  Bytes expected = expected_frame(mode, w, img.width, img.height, 1, false, pad);
  ASSERT_EQ(img.data.size(), expected.size());
  EXPECT_EQ(first_difference(img.data, expected), expected.size()) << "first differing byte";
}

class FlatbedAt200 : public ::testing::TestWithParam<Mode> {};

TEST_P(FlatbedAt200, FrameIsTheResized300DpiPage) {
  const Mode mode = GetParam();
  Simulator simulator({"--rows-per-block", "45"});
  ASSERT_TRUE(simulator.ready());
  ScanRun run = scanimage({"--mode", mode_name(mode), "--resolution", "200", "-x", "60", "-y", "40",
                           "--format=pnm", "-o", "/tmp/page200.pnm"});
  ASSERT_EQ(run.exit_code(), 0) << run.err;
  expect_resized_flatbed_page(mode, simulator, "/tmp/page200.pnm");
  EXPECT_TRUE(backend_temp_files().empty());
}

INSTANTIATE_TEST_SUITE_P(Modes, FlatbedAt200,
                         ::testing::Values(Mode::kColor, Mode::kGray, Mode::kLineart));

// Every colour layout the scanner may send gives the same frame: blocks are brought to packed
// red, green, blue before the resize, which then moves whole pixels.
struct LayoutCase {
  const char *layout;
  int pad;  // black pixels after each sent row
  const char *width_mm;
};

void PrintTo(const LayoutCase &c, std::ostream *os) { *os << c.layout << " pad " << c.pad; }

class ColourLayoutAt200 : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(ColourLayoutAt200, FrameIsTheResized300DpiPage) {
  const LayoutCase c = GetParam();
  Simulator simulator(
      {"--layout", c.layout, "--rows-per-block", "45", "--pad", std::to_string(c.pad)});
  ASSERT_TRUE(simulator.ready());
  ScanRun run = scanimage({"--mode", "Color", "--resolution", "200", "-x", c.width_mm, "-y", "40",
                           "--format=pnm", "-o", "/tmp/layout200.pnm"});
  ASSERT_EQ(run.exit_code(), 0) << run.err;
  expect_resized_flatbed_page(Mode::kColor, simulator, "/tmp/layout200.pnm", c.pad);
  EXPECT_TRUE(backend_temp_files().empty());
}

INSTANTIATE_TEST_SUITE_P(Layouts, ColourLayoutAt200,
                         ::testing::Values(LayoutCase{"rgb", 0, "60"}, LayoutCase{"xrgb", 0, "60"},
                                           LayoutCase{"brg", 0, "60"}, LayoutCase{"brgm", 0, "60"},
                                           LayoutCase{"rgbdata", 0, "60"},
                                           LayoutCase{"other", 0, "60"},
                                           LayoutCase{"xrgb", 5, "47"}, LayoutCase{"brg", 4, "47"},
                                           LayoutCase{"brgm", 3, "47"}),
                         [](const ::testing::TestParamInfo<LayoutCase> &info) {
                           return std::string(info.param.layout) + "_pad" +
                                  std::to_string(info.param.pad);
                         });

TEST(FeederAt200, EveryPageOfABatchIsResized) {
  Simulator simulator({"--pages", "2", "--paper", "2"});
  ASSERT_TRUE(simulator.ready());
  ScanRun run = scanimage({"--source", "Automatic Document Feeder", "--mode", "Gray",
                           "--resolution", "200", "--format=pnm", "--batch=/tmp/feed200_%d.pnm"});
  EXPECT_EQ(run.exit_code(), 0) << run.err;
  SentSettings w = sent_settings(simulator.received());
  EXPECT_EQ(w.resolution, 300);
  for (int page = 1; page <= 2; ++page) {
    SCOPED_TRACE(page);
    Pnm img;
    ASSERT_TRUE(parse_pnm(read_file("/tmp/feed200_" + std::to_string(page) + ".pnm"), &img));
    Bytes expected = expected_frame(Mode::kGray, w, img.width, img.height, page, true);
    ASSERT_EQ(img.data.size(), expected.size());
    EXPECT_EQ(first_difference(img.data, expected), expected.size()) << "first differing byte";
  }
  EXPECT_TRUE(backend_temp_files().empty());
}

TEST(JpegAt200, PageArrivesWithTheFrameSizeAndLeavesNoFile) {
  Simulator simulator({"--layout", "jpeg", "--jpeg-rows", "100"});
  ASSERT_TRUE(simulator.ready());
  ScanRun run = scanimage({"--mode", "Color", "--resolution", "200", "-x", "60", "-y", "40",
                           "--format=pnm", "-o", "/tmp/jpeg200.pnm"});
  ASSERT_EQ(run.exit_code(), 0) << run.err;
  SentSettings w = sent_settings(simulator.received());
  Pnm img;
  ASSERT_TRUE(parse_pnm(read_file("/tmp/jpeg200.pnm"), &img));
  ASSERT_EQ(img.data.size(), static_cast<size_t>(img.width) * img.height * 3);
  // JPEG is lossy: most pixels stay on their side of the 0/255 pattern after the resize.
  Bytes expected = expected_frame(Mode::kColor, w, img.width, img.height, 1, false);
  size_t close = 0;
  for (size_t i = 0; i < expected.size(); ++i)
    if ((img.data[i] >= 128) == (expected[i] >= 128)) ++close;
  EXPECT_GT(close, expected.size() * 9 / 10);
  EXPECT_TRUE(backend_temp_files().empty());
}

}  // namespace
