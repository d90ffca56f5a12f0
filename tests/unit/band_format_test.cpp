// The band formatter into a real page buffer: colour layouts, padding and cutting, lineart
// packing, the page-size cut, the model's tone curve, refused bands, and the converters.
#include "backend/image/band_format.h"
#include "backend/core/document_source.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "backend/core/feeder_state.h"
#include "backend/core/model_table.h"
#include "backend/core/scan_device.h"
#include "backend/core/wire_types.h"
#include "backend/image/tone_margin.h"
#include "backend/pages/page_fifo.h"
#include "backend/pages/secure.h"
#include "common/audit_log.h"
#include "common/test_device.h"

namespace {

using Bytes = std::vector<unsigned char>;

constexpr char kUntonedModel[] = "WS7510DN";  // its family gets no tone curve
constexpr unsigned char kGuard = 0xA5;

// A device in the middle of a page: no margins (the window starts away from the glass edges),
// the page buffer open and empty.
class Scanner {
 public:
  Scanner(int32_t composition, int32_t ppl, int32_t lines, const char *model = kUntonedModel)
      : dev_(test_device::make_device(nullptr, model)) {
    dev_->model_index = find_model_index(model);
    dev_->composition = composition;
    dev_->doc_source = kDocFlatbed;
    dev_->win_off_x = 10;
    dev_->win_off_y = 10;
    dev_->resolution = 300;
    dev_->threshold = 128;
    dev_->para.pixels_per_line = ppl;
    dev_->para.lines = lines;
    const int32_t bpl = composition == 3 ? 3 * ppl : composition == 1 ? (ppl + 7) / 8 : ppl;
    dev_->page_size = bpl * lines;
    white_lines_top = 0;
    g_adf_present = 0;
    fifo_ = &dev_->fifo_pool[0];
    fifo_->in_use = 1;
    EXPECT_EQ(fifo_init(fifo_, 1), 1);
    dev_->write_fifo = fifo_;
  }
  ~Scanner() { fifo_destroy(dev_.get(), fifo_); }
  ScanDevice *dev() { return dev_.get(); }

  // What the page buffer holds; its count is what the formatter says it wrote.
  Bytes written() {
    Bytes out(static_cast<size_t>(fifo_->write_pos));
    EXPECT_EQ(pread(fileno(fifo_->fp), out.data(), out.size(), 0),
              static_cast<ssize_t>(out.size()));
    EXPECT_EQ(fifo_->write_pos, dev_->total_size_from_scanner);
    return out;
  }

  // Formats a copy of `band`, with guard bytes behind it that must stay untouched.
  void format(int32_t type, int32_t rows, int32_t width, const Bytes &band) {
    Bytes copy = band;
    copy.insert(copy.end(), 16, kGuard);
    format_scan_data(dev(), type, static_cast<int32_t>(band.size()), rows, width, copy.data());
    for (size_t i = band.size(); i < copy.size(); ++i) ASSERT_EQ(copy[i], kGuard) << i;
  }

 private:
  test_device::DevicePtr dev_;
  PageFifo *fifo_;
};

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(BandFormat, ColourLayoutsBecomeRedGreenBluePixels) {
  const struct {
    int32_t type;
    Bytes row0, row1, out;
  } cases[] = {
      // planes blue, red, green
      {e_BRGInterlaced,
       {1, 2, 3, 4, 5, 6},
       {7, 8, 9, 10, 11, 12},
       {3, 5, 1, 4, 6, 2, 9, 11, 7, 10, 12, 8}},
      {e_BRGInterlacedMirrored,
       {1, 2, 3, 4, 5, 6},
       {7, 8, 9, 10, 11, 12},
       {4, 6, 2, 3, 5, 1, 10, 12, 8, 9, 11, 7}},
      {e_RGBPackedData,
       {10, 20, 30, 40, 50, 60},
       {1, 2, 3, 4, 5, 6},
       {30, 20, 10, 60, 50, 40, 3, 2, 1, 6, 5, 4}},
      {e_xRGBPacked,
       {10, 20, 30, 40, 50, 60, 70, 80},
       {1, 2, 3, 4, 5, 6, 7, 8},
       {30, 20, 10, 70, 60, 50, 3, 2, 1, 7, 6, 5}},
      {e_RGBPacked,
       {1, 2, 3, 4, 5, 6},
       {7, 8, 9, 10, 11, 12},
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
      {e_JPEG, {1, 2, 3, 4, 5, 6}, {7, 8, 9, 10, 11, 12}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
      {2, {1, 2, 3, 4, 5, 6}, {7, 8, 9, 10, 11, 12}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.type);
    Scanner s(3, 2, 10);
    s.format(c.type, 2, 2, concat({c.row0, c.row1}));
    EXPECT_EQ(s.written(), c.out);
  }
}

TEST(BandFormat, ConvertersStayInsideTheirRows) {
  Scanner s(3, 2, 10);
  // Half a row after the first: only whole rows are converted, nothing after them is touched.
  Bytes band = {1, 2, 3, 4, 5, 6, 7, 8, 9, kGuard, kGuard};
  convertInterlaceData(s.dev(), 6, 9, band.data());
  EXPECT_EQ(band, (Bytes{3, 5, 1, 4, 6, 2, 7, 8, 9, kGuard, kGuard}));
  band = {1, 2, 3, 4, 5, 6, kGuard};
  convertInterlaceMirroredData(s.dev(), 6, 6, band.data());
  EXPECT_EQ(band, (Bytes{4, 6, 2, 3, 5, 1, kGuard}));

  // Two rows of four 4-byte pixels: 24 bytes packed from the start, row 1 at byte 12.
  Bytes xrgb(33, kGuard);
  for (int i = 0; i < 32; ++i) xrgb[i] = static_cast<unsigned char>(i);
  EXPECT_EQ(convertXRGBData(s.dev(), 16, 32, xrgb.data()), 12);
  const Bytes expect = {2,  1,  0,  6,  5,  4,  10, 9,  8,  14, 13, 12,
                        18, 17, 16, 22, 21, 20, 26, 25, 24, 30, 29, 28};
  EXPECT_EQ(Bytes(xrgb.begin(), xrgb.begin() + 24), expect);
  EXPECT_EQ(xrgb[32], kGuard);

  // Nothing to convert: no row bytes, no length.
  Bytes keep = {1, 2, 3};
  convertInterlaceData(s.dev(), 0, 3, keep.data());
  convertInterlaceData(s.dev(), 3, -3, keep.data());
  EXPECT_EQ(convertXRGBData(s.dev(), -4, 4, keep.data()), 0);
  EXPECT_EQ(keep, (Bytes{1, 2, 3}));
}

TEST(BandFormat, MarginsLandOnConvertedRowsAndStayWhiteThroughTheCurve) {
  // A feeder page at 75 dpi: 4-pixel side margins, 2 top rows owed; interlaced rows of 10
  // pixels padded to 12.
  Scanner s(3, 12, 100, "R5300");
  s.dev()->doc_source = kDocFeeder;
  g_adf_present = 1;
  s.dev()->resolution = 75;
  g_rows_done = 0;
  g_bottom_margin_done = 0;
  white_lines_top = 2;
  const int w = 10, rows = 3;
  Bytes band;
  for (int r = 0; r < rows; ++r)
    for (int plane = 0; plane < 3; ++plane)
      for (int j = 0; j < w; ++j)
        band.push_back(static_cast<unsigned char>(40 * plane + 3 * j + r));
  s.format(e_BRGInterlaced, rows, w, band);
  const Bytes out = s.written();
  ASSERT_EQ(out.size(), static_cast<size_t>(rows * 12 * 3));
  for (int r = 0; r < rows; ++r)
    for (int x = 0; x < 12; ++x)
      for (int c = 0; c < 3; ++c) {
        const unsigned char got = out[static_cast<size_t>((r * 12 + x) * 3 + c)];
        const bool white = r < 2 || x < 4 || x >= w - 4;  // x >= 10 is the padding
        const int plane = c == 0 ? 1 : c == 1 ? 2 : 0;    // red, green, blue from B R G planes
        const unsigned char value = static_cast<unsigned char>(40 * plane + 3 * x + r);
        EXPECT_EQ(got, white ? 0xFF : tone_table[value]) << "row " << r << " pixel " << x;
      }
  EXPECT_EQ(white_lines_top, 0);
  EXPECT_EQ(g_rows_done, rows);
}

TEST(BandFormat, GrayToBitsPacksLeastSignificantBitFirst) {
  Scanner s(1, 10, 10);
  Bytes band = {1, 0, 0, 9, 0, 0, 0, 255, 7, 0,  // row 0
                0, 0, 0, 0, 0, 0, 0, 0,   0, 3, kGuard};
  EXPECT_EQ(convertGraytoBW(s.dev(), 10, 20, band.data()), 2);
  EXPECT_EQ(Bytes(band.begin(), band.begin() + 4), (Bytes{0x89, 0x01, 0x00, 0x02}));
  EXPECT_EQ(band[20], kGuard);
  EXPECT_EQ(convertGraytoBW(s.dev(), 0, 20, band.data()), 0);
}

// A band without rows still has a row size after conversion, as long as the work row can be had.
TEST(BandFormat, ConvertersGiveTheRowSizeForAnEmptyBand) {
  Scanner s(3, 4, 10);
  Bytes band = {kGuard, kGuard};
  EXPECT_EQ(convertXRGBData(s.dev(), 16, 0, band.data()), 12);
  EXPECT_EQ(convertXRGBData(s.dev(), 4, 0, band.data()), 3);
  EXPECT_EQ(convertGraytoBW(s.dev(), 10, 0, band.data()), 2);
  EXPECT_EQ(convertGraytoBW(s.dev(), 8, 0, band.data()), 1);
  EXPECT_EQ(band, (Bytes{kGuard, kGuard}));
}

TEST(BandFormat, GrayAndColourRowsArePaddedWhiteOrCut) {
  const struct {
    int32_t composition, width, ppl;
  } cases[] = {{2, 100, 102}, {2, 104, 102}, {3, 3, 5}, {3, 6, 4}, {2, 7, 7}};
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.composition << ": " << c.width << " -> " << c.ppl);
    Scanner s(c.composition, c.ppl, 10, "R5300");
    const int32_t bpp = c.composition == 3 ? 3 : 1;
    Bytes band;
    for (int i = 0; i < 3 * c.width * bpp; ++i) band.push_back(static_cast<unsigned char>(i * 7));
    s.format(e_RGBPacked, 3, c.width, band);
    Bytes expect;
    const int32_t kept = std::min(c.width, c.ppl) * bpp;
    for (int r = 0; r < 3; ++r) {
      for (int i = 0; i < c.ppl * bpp; ++i)  // padding is white, never toned
        expect.push_back(i < kept ? tone_table[band[static_cast<size_t>(r * c.width * bpp + i)]]
                                  : 0xFF);
    }
    EXPECT_EQ(s.written(), expect);
  }
}

TEST(BandFormat, LineartThresholdsAndPacksRows) {
  const struct {
    int32_t width, ppl, threshold;
    Bytes row, packed;
  } cases[] = {
      {10, 10, 128, {0, 127, 128, 255, 200, 200, 200, 200, 200, 200}, {0xC0, 0x00}},
      {10, 10, 201, {0, 127, 128, 255, 200, 200, 200, 200, 200, 200}, {0xEF, 0xC0}},
      // narrow rows are padded white, wide rows cut; the last byte's spare bits stay 0
      {4, 10, 128, {0, 0, 0, 0}, {0xF0, 0x00}},
      {12, 10, 128, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {0xFF, 0xC0}},
      {9, 9, 255, {255, 254, 255, 254, 255, 254, 255, 254, 1}, {0x55, 0x80}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << " -> " << c.ppl << " at " << c.threshold);
    Scanner s(1, c.ppl, 10);
    s.dev()->threshold = c.threshold;
    s.format(e_RGBPacked, 2, c.width, concat({c.row, c.row}));
    EXPECT_EQ(s.written(), concat({c.packed, c.packed}));
  }
}

TEST(BandFormat, LineartThresholdsTheTonedValues) {
  Scanner s(1, 256, 10, "R5300");
  Bytes row(256);
  for (int i = 0; i < 256; ++i) row[i] = static_cast<unsigned char>(i);
  s.format(e_RGBPacked, 1, 256, row);
  Bytes expect(32, 0);
  for (int x = 0; x < 256; ++x)
    if (tone_table[x] < 128) expect[x / 8] |= static_cast<unsigned char>(0x80 >> (x % 8));
  EXPECT_EQ(s.written(), expect);
  EXPECT_NE(expect[12], 0xFF);  // the curve lightened values below the threshold
}

TEST(BandFormat, PageNeverGrowsBeyondItsSize) {
  for (int32_t composition : {1, 2, 3}) {
    for (int32_t ppl : {16, 20}) {  // written straight, and through the padded buffer
      SCOPED_TRACE(testing::Message() << composition << " at " << ppl);
      Scanner s(composition, ppl, 5);
      const int32_t bpp = composition == 3 ? 3 : 1;
      const int32_t out_row = composition == 1 ? 2 + (ppl > 16) : ppl * bpp;
      Bytes band(static_cast<size_t>(3 * 16 * bpp), 0x40);
      s.format(e_RGBPacked, 3, 16, band);
      EXPECT_EQ(s.dev()->total_size_from_scanner, 3 * out_row);
      s.format(e_RGBPacked, 3, 16, band);  // cut to exactly what is left
      EXPECT_EQ(s.dev()->total_size_from_scanner, s.dev()->page_size);
      s.format(e_RGBPacked, 3, 16, band);  // nothing left: nothing written
      const Bytes page = s.written();
      EXPECT_EQ(page.size(), static_cast<size_t>(5 * out_row));
      for (int r = 0; r < 5; ++r)  // the cut keeps whole rows in order, each starting fresh
        EXPECT_EQ(Bytes(page.begin() + r * out_row, page.begin() + (r + 1) * out_row),
                  Bytes(page.begin(), page.begin() + out_row));
    }
  }
}

TEST(BandFormat, ModelChoosesTheToneCurveGamma) {
  const struct {
    const char *model;
    double gamma;  // 0: no curve
  } cases[] = {{"WS7510DN", 0}, {"PW2255ADN", 1.0}, {"PW2250", 1.0}, {"R5300", 1.8}};
  // The curve chosen by the first band: gray entries 1, 10, 79, 80, 128 under gamma 1.0 and 1.8.
  const int entries[] = {1, 10, 79, 80, 128};
  const int at_1_0[] = {2, 17, 115, 107, 162};
  const int at_1_8[] = {17, 57, 164, 157, 198};
  for (int32_t composition : {2, 3}) {
    for (const auto &c : cases) {
      SCOPED_TRACE(testing::Message() << c.model << " in composition " << composition);
      tone_table_ready = 0;
      last_gamma = 1.0;
      Scanner s(composition, 256, 4, c.model);
      const int bpp = composition == 3 ? 3 : 1;
      Bytes row(static_cast<size_t>(256 * bpp));
      for (size_t i = 0; i < row.size(); ++i) row[i] = static_cast<unsigned char>(i / bpp);
      // Gray first decides the gray curve; so does a colour band of a later gray-started run.
      if (composition == 3 && c.gamma != 0) apply_tone_curve(row.data(), 0, 8, c.gamma);
      s.format(e_RGBPacked, 1, 256, row);
      const Bytes out = s.written();
      ASSERT_EQ(out.size(), row.size());
      for (int k = 0; k < 5; ++k) {
        const int want = c.gamma == 0 ? entries[k] : c.gamma == 1.0 ? at_1_0[k] : at_1_8[k];
        for (int b = 0; b < bpp; ++b) EXPECT_EQ(out[entries[k] * bpp + b], want) << entries[k];
      }
      EXPECT_EQ(tone_table_ready, c.gamma == 0 ? 0 : 1);
      if (c.gamma != 0) {
        EXPECT_EQ(last_gamma, c.gamma);
      }
    }
  }
}

TEST(BandFormat, BandsThatDoNotHoldTheirRowsAreRefused) {
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  const struct {
    int32_t composition, type, length, rows, width, ppl;
  } cases[] = {
      {2, e_RGBPacked, 15, 2, 8, 8},  // length shorter than its rows
      {3, e_RGBPacked, 47, 2, 8, 8},
      {3, e_xRGBPacked, 48, 2, 8, 8},  // 3 bytes a pixel given, 4 needed
      {1, e_RGBPacked, 15, 2, 8, 8},
      {2, e_RGBPacked, 16, 0, 8, 8},  // no rows, no width, no frame width
      {2, e_RGBPacked, 16, 2, 0, 8},
      {2, e_RGBPacked, 16, 2, 8, 0},
      {3, e_RGBPacked, 16, -2, -8, 8},
      {2, e_RGBPacked, -16, 2, 8, 8},
      {3, e_xRGBPacked, kMax, kMax, kMax, 8},  // products far beyond 32 bits
      {1, e_RGBPacked, kMax, 65536, 65536, 8},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.composition << " " << c.length << " " << c.rows << "x" << c.width);
    Scanner s(c.composition, c.ppl > 0 ? c.ppl : 8, 10);
    s.dev()->para.pixels_per_line = c.ppl;
    Bytes band(16, 0x33);  // all there is; a refused band is not read or changed
    format_scan_data(s.dev(), c.type, c.length, c.rows, c.width, band.data());
    EXPECT_EQ(band, Bytes(16, 0x33));
    EXPECT_EQ(s.dev()->total_size_from_scanner, 0);
    EXPECT_TRUE(s.written().empty());
  }
  Bytes band(16, 0x33);
  format_scan_data(nullptr, e_RGBPacked, 16, 2, 8, band.data());
  Scanner s(2, 8, 10);
  format_scan_data(s.dev(), e_RGBPacked, 16, 2, 8, nullptr);
  EXPECT_TRUE(s.written().empty());
}

TEST(BandFormat, HugeFrameWidthsCannotOverflowTheSizes) {
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  for (int32_t composition : {1, 2, 3}) {
    SCOPED_TRACE(composition);
    Scanner s(composition, 8, 10);
    s.dev()->para.pixels_per_line = kMax;
    s.dev()->page_size = 1000;
    Bytes band(static_cast<size_t>(2 * 4 * (composition == 3 ? 3 : 1)), 0);
    s.format(e_RGBPacked, 2, 4, band);
    const Bytes page = s.written();
    ASSERT_EQ(page.size(), 1000u);  // only what the page takes: the first row's start
    const size_t ink = composition == 1 ? 1 : band.size() / 2;
    for (size_t i = 0; i < page.size(); ++i) {
      const unsigned char want = composition == 1 ? (i == 0 ? 0xF0 : 0x00) : (i < ink ? 0 : 0xFF);
      ASSERT_EQ(page[i], want) << i;
    }
  }
}

std::vector<int32_t> g_released_sizes;
void note_release(const char *line, const char *, const void *, int32_t size) {
  if (std::string(line).find("清除内存") != std::string::npos) g_released_sizes.push_back(size);
}

TEST(BandFormat, SecureModeReleasesEveryWorkBufferThroughSecureClearing) {
  set_clearing_observer(note_release);
  for (int32_t secure : {0, 1}) {
    g_released_sizes.clear();
    Scanner s(3, 6, 10, "PW2250");
    s.dev()->secure_mode = secure;
    Bytes band(2 * 12, 0x20);
    s.format(e_BRGInterlaced, 2, 4, band);         // a row buffer of 12, then a padded band of 36
    s.format(e_RGBPacked, 2, 6, Bytes(36, 0x20));  // written straight: no buffer
    EXPECT_EQ(s.written().size(), 72u);
    fifo_destroy(s.dev(), &s.dev()->fifo_pool[0]);
    EXPECT_EQ(g_released_sizes, secure ? (std::vector<int32_t>{12, 36}) : std::vector<int32_t>{});
  }
  set_clearing_observer(nullptr);
}

// The audit lines of a secure model's padded band name the band fitted to the frame (rows x
// pixels per line x bytes a pixel; one byte a pixel for lineart), however much of it the page
// still takes, and it is taken and cleared also when the page is already full.
TEST(BandFormat, SecurePaddedBandsAreAuditedWithTheirWholeSize) {
  const struct {
    const char *what;
    int32_t composition, width, ppl, rows, page_lines;
    bool page_full;
    int32_t released;  // 0: no buffer
  } cases[] = {
      {"gray padded, page takes all", 2, 100, 102, 3, 10, false, 3 * 102},
      {"gray padded, page takes two rows", 2, 100, 102, 3, 2, false, 3 * 102},
      {"gray padded, page full", 2, 100, 102, 3, 2, true, 3 * 102},
      {"colour cut, page takes one row", 3, 8, 6, 2, 1, false, 2 * 6 * 3},
      {"colour padded, page full", 3, 4, 6, 2, 1, true, 2 * 6 * 3},
      {"lineart", 1, 10, 10, 2, 10, false, 2 * 10},
      {"lineart padded, page takes one row", 1, 7, 12, 3, 1, false, 3 * 12},
      {"lineart, page full", 1, 10, 10, 2, 1, true, 2 * 10},
      {"gray written straight", 2, 8, 8, 2, 1, false, 0},
  };
  audit_test::AuditLog log;
  ASSERT_TRUE(log.ready()) << "run under tools/nsrun";
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Scanner s(c.composition, c.ppl, c.page_lines);
    s.dev()->secure_mode = 1;
    if (c.page_full) s.dev()->total_size_from_scanner = s.dev()->page_size;
    const int32_t bpp = c.composition == 3 ? 3 : 1;
    Bytes band(static_cast<size_t>(c.rows * c.width * bpp), 0x40);
    log.drain();
    s.format(e_RGBPacked, c.rows, c.width, band);
    std::vector<std::string> details;
    for (const audit_test::AuditLine &line : log.drain()) {
      const size_t at = line.text.find("内存大小=");
      details.push_back(at == std::string::npos ? line.text : line.text.substr(at));
    }
    std::vector<std::string> expected;
    if (c.released != 0) {
      for (const char *op : {"写1", "写0", "清除内存"})
        expected.push_back("内存大小=" + std::to_string(c.released) + ", 操作=" + op);
    }
    EXPECT_EQ(details, expected);
    if (c.page_full) {
      EXPECT_EQ(s.dev()->write_fifo->write_pos, 0);  // nothing more was written
    }
  }
}

}  // namespace
