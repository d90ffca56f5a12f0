// The 300-to-200 dpi path: the nearest-neighbour resize and whole pages through it.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include "backend/core/document_source.h"
#include "backend/core/temp_names.h"
#include "backend/data/job_files.h"
#include "backend/data/jpeg_page.h"
#include "backend/data/page_bounds.h"
#include "backend/data/resize_200.h"
#include "backend/data/scan_data.h"
#include "backend/data/sheet.h"
#include "backend/pages/secure.h"
#include "backend/pages/temp_file.h"
#include "common/scan_data_script.h"
#include "support/debug.h"
#include "unit/scan_data_fixture.h"

using script::Bytes;

namespace {

using script::reference_resize;

// Checks the resize alone and then as the last step of a scanned page, comparing the output bytes
// with those of a reference resize. A page test runs in a fixed order: device(), start_page(),
// data() for each event, then handle_end_page_300_to_200(). The events gather rows in one file a
// side, and the page end resizes each side into its page buffer. The side and the duplex mode
// travel in globals, so device() must come before start_page(), which creates the back-side file
// only when g_duplex is set.
FILE *file_with(const Bytes &bytes) {
  FILE *f = tmpfile();
  fwrite(bytes.data(), 1, bytes.size(), f);
  // The stream is handed over flushed but not rewound: its position is still at the end of the
  // data, so the resize has to go back to the first byte by itself.
  fflush(f);
  return f;
}

// The input as a file, or as a memory stream (no descriptor behind it).
Bytes resize(const Bytes &in, uint64_t bpp, uint64_t in_w, uint64_t in_h, uint64_t out_w,
             uint64_t out_h, bool memory_stream = false) {
  // fmemopen() works on the caller's buffer and takes it as non-const, so the copy must live until
  // src is closed.
  Bytes copy = in;
  FILE *src = memory_stream ? fmemopen(copy.data(), copy.size(), "r") : file_with(in);
  FILE *dst = tmpfile();
  // The destination starts with 16 old bytes and its position after them. A resize that wrote from
  // there would give a result 16 bytes too long, and the comparison would fail.
  fwrite("previous content", 1, 16, dst);
  resizeRawFile(src, dst, bpp, in_w, in_h, out_w, out_h);
  Bytes out = script::file_bytes(dst);
  fclose(src);
  fclose(dst);
  return out;
}

TEST(ResizeRawFile, MatchesPerPixelSampling) {
  struct Case {
    uint64_t bpp, in_w, in_h, out_w, out_h;
    size_t input_bytes;  // fewer than in_w x in_h x bpp: a short input
  };
  // The last case stops inside a row: at 900 bytes a row, 108,007 bytes are 120 full rows and 7
  // bytes of the next. Output row 80 samples source row 80 x 1.5 = 120, so from there on the input
  // no longer covers the page.
  const Case cases[] = {
      {1, 300, 300, 200, 200, 300 * 300},
      {3, 300, 300, 200, 200, 300 * 300 * 3},
      {3, 2550, 21, 1700, 14, 2550 * 21 * 3},
      {1, 25, 10, 200, 7, 25 * 10},          // enlarging
      {1, 25, 5, 200, 17, 25 * 5},           // rows repeated
      {3, 100, 20, 3000, 45, 100 * 20 * 3},  // wide rows repeated across write batches
      {1, 301, 299, 200, 199, 301 * 299},
      {3, 300, 300, 200, 200, 300 * 120 * 3 + 7},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.bpp << " " << c.in_w << "x" << c.in_h << " -> " << c.out_w
                                    << "x" << c.out_h << " from " << c.input_bytes);
    Bytes in = script::pattern(c.input_bytes, static_cast<uint32_t>(c.in_w));
    Bytes expected = reference_resize(in, c.bpp, c.in_w, c.in_h, c.out_w, c.out_h);
    // A short input must not shorten the page: the last case has 108,007 bytes in and still 200 x
    // 200 x 3 = 120,000 out.
    EXPECT_EQ(expected.size(), c.out_w * c.out_h * c.bpp);
    EXPECT_EQ(resize(in, c.bpp, c.in_w, c.in_h, c.out_w, c.out_h), expected);
    EXPECT_EQ(resize(in, c.bpp, c.in_w, c.in_h, c.out_w, c.out_h, true), expected);
  }
}

TEST(ResizeRawFile, FactorOneAndAHalfSkipsEveryThirdRowAndColumn) {
  // Pixel value = column in the first row, row in the first column.
  Bytes in(300 * 300, 0);
  // Values wrap at 256, which does no harm here, because the checks below reach no further than
  // source row and column 7.
  for (int y = 0; y < 300; ++y)
    for (int x = 0; x < 300; ++x)
      in[static_cast<size_t>(y * 300 + x)] = static_cast<uint8_t>(y == 0 ? x : y);
  Bytes out = resize(in, 1, 300, 300, 200, 200);
  ASSERT_EQ(out.size(), 200u * 200u);
  // Output column i takes source column i x 300 / 200, rounded down: 0, 1.5, 3, 4.5, 6 and 7.5
  // give 0, 1, 3, 4, 6, 7, so 2 and 5 are left out.
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 6), (Bytes{0, 1, 3, 4, 6, 7}));
  Bytes first_column;
  // Row 0 is passed over because it holds column numbers; output rows 1 to 5 show the source rows
  // they came from.
  for (int y = 1; y < 6; ++y) first_column.push_back(out[static_cast<size_t>(y * 200)]);
  EXPECT_EQ(first_column, (Bytes{1, 3, 4, 6, 7}));
}

TEST(ResizeRawFile, MissingInputGivesAWhitePage) {
  FILE *dst = tmpfile();
  // An input size of 0 x 0 goes with the missing file and must not count as an impossible size:
  // the output is still 20 x 10 x 3 = 600 bytes of 0xFF.
  resizeRawFile(nullptr, dst, 3, 0, 0, 20, 10);
  EXPECT_EQ(script::file_bytes(dst), Bytes(20 * 10 * 3, 0xFF));
  fclose(dst);
}

// Sizes no row buffer can be had for, or whose byte offsets overflow: nothing is written and the
// call returns.
TEST(ResizeRawFile, ImpossibleSizesWriteNothing) {
  struct Case {
    uint64_t bpp, in_w, in_h, out_w, out_h;
  };
  // Each case breaks another step of the arithmetic. A row of 3 x 2^60 bytes fits in 64 bits but
  // ten of them do not. 2^63 bytes a pixel times 2 pixels wraps to 0, which a check of the product
  // alone would take for an empty row. In the last case the output is a mere 10 x 10, and it is
  // the offsets into the input that overflow.
  const Case cases[] = {
      {1, 300, 300, (uint64_t{1} << 62) - 1, 10},
      {3, 300, 300, uint64_t{1} << 60, 10},
      {3, 300, 300, uint64_t{1} << 62, 10},
      {uint64_t{1} << 63, 2, 2, 2, 2},
      {3, uint64_t{1} << 61, uint64_t{1} << 61, 10, 10},
  };
  // Enough bytes for a full 300 x 300 colour input, so an empty result comes from the sizes and
  // not from a lack of data.
  Bytes in = script::pattern(300 * 300 * 3, 1);
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.bpp << " " << c.in_w << "x" << c.in_h << " -> " << c.out_w << "x" << c.out_h);
    FILE *src = file_with(in);
    FILE *dst = tmpfile();
    resizeRawFile(src, dst, c.bpp, c.in_w, c.in_h, c.out_w, c.out_h);
    EXPECT_TRUE(script::file_bytes(dst).empty());
    fclose(src);
    fclose(dst);
  }
}

// Pages through the 200 dpi path, driven by scripted data events.
class Path200Test : public script::ScanDataFixture {
 protected:
  // A 200 dpi frame; the device sends 300 dpi data.
  void device(int composition, int pixels_per_line, int lines, bool duplex) {
    // The tests below rely on the composition for the pixel size: 3 is three bytes a pixel, 2 is
    // one byte, and 1 is one bit. A test that calls this in a loop drains the old device's pages
    // first.
    dev_ = script::make_device(composition, pixels_per_line, lines);
    dev_->resolution = 200;
    script::set_window_for_frame(dev_.get(), pixels_per_line, lines);
    g_duplex = duplex ? 1 : 0;
    if (duplex) dev_->doc_source = kDocFeederDuplex;
  }
  // The page start of a 200 dpi job.
  PageFifo *start_page() {
    PageFifo *fifo = script::start_page(dev_.get());
    dev_->file_300_odd = create_temp_file(kFile300OddPath);
    // The handler adds each block's rows to the height and keeps the width of the latest block, so
    // a value left from before would describe rows that the new file does not hold.
    dev_->height_odd = dev_->width_odd = 0;
    if (g_duplex) {
      dev_->file_300_even = create_temp_file(kFile300EvenPath);
      dev_->height_even = dev_->width_even = 0;
    }
    return fifo;
  }
  void data(int side, uint32_t type, uint32_t rows, uint32_t ppr, const Bytes &bytes) {
    // The handler has no parameter for the side and takes it from this global, so it must be set
    // before each event. In a duplex job 0 is the front and 1 the back.
    duplexScanParam = side;
    Bytes event = script::block(type, rows, ppr, bytes);
    script::reset(event);
    ASSERT_EQ(handle_scan_data_300_to_200(dev_.get(), static_cast<uint32_t>(event.size())),
              SANE_STATUS_GOOD);
    EXPECT_EQ(script::current().offset, event.size());  // every byte of the event consumed
  }
  void expect_no_files() {
    for (const char *path : {kFile300OddPath, kFile300EvenPath, kFile200Path}) {
      EXPECT_FALSE(script::exists(path)) << path;
    }
    for (int page = 1; page <= 3; ++page) {
      EXPECT_FALSE(script::exists(script::jpeg_path(page))) << page;
    }
    // Removed names are not enough. TearDown() releases the job files once more, and a pointer
    // left here would lead to a stream already closed.
    EXPECT_EQ(dev_->file_300_odd, nullptr);
    EXPECT_EQ(dev_->file_300_even, nullptr);
    EXPECT_EQ(dev_->file_200, nullptr);
  }
};

TEST_F(Path200Test, RawSimplexPageIsResizedToTheFrame) {
  // 150 x 100 pixels become 100 x 66. As 100 / 1.5 would be 66.7, the row count has to come from
  // the frame and not from a fixed factor.
  device(2, 100, 66, false);
  PageFifo *fifo = start_page();
  Bytes first = script::pattern(150 * 64, 1);
  Bytes second = script::pattern(150 * 36, 2);
  data(0, e_RGBPacked, 64, 150, first);
  data(1, e_RGBPacked, 36, 150, second);  // a simplex job takes side 1 as the page too
  EXPECT_EQ(dev_->height_odd, 100);
  EXPECT_EQ(dev_->width_odd, 150);
  handle_end_page_300_to_200(dev_.get());
  EXPECT_EQ(dev_->state, SANE_STATUS_GOOD);
  EXPECT_TRUE(fifo->complete);
  EXPECT_EQ(script::page_bytes(fifo),
            reference_resize(script::concat({first, second}), 1, 150, 100, 100, 66));
  expect_no_files();
}

// The counts of the "totalRowsNum = %d" debug lines in `debug`, in order.
std::vector<long> row_counts(const std::string &debug) {
  std::vector<long> out;
  const std::string key = "totalRowsNum = ";
  // Searching on from at + 1 finds the next line instead of the same one again; strtol() stops at
  // the first character that is no digit.
  for (size_t at = debug.find(key); at != std::string::npos; at = debug.find(key, at + 1))
    out.push_back(strtol(debug.c_str() + at + key.size(), nullptr, 10));
  return out;
}

// This path counts the rows it receives on its own: the other path's counter stays, and this
// one grows by each event's rows.
TEST_F(Path200Test, RowsAreCountedByThePathItself) {
  device(2, 100, 66, false);
  start_page();
  totalRowsNum = 1000;
  // The counts are visible only in debug output, so the level is raised while stderr is captured
  // and put back afterwards.
  sanei_debug_xelu_printer = 4;
  testing::internal::CaptureStderr();
  data(0, e_RGBPacked, 64, 150, script::pattern(150 * 64, 1));
  data(0, e_RGBPacked, 36, 150, script::pattern(150 * 36, 2));
  const std::string debug = testing::internal::GetCapturedStderr();
  sanei_debug_xelu_printer = 0;
  EXPECT_EQ(totalRowsNum, 1000);
  const std::vector<long> counts = row_counts(debug);
  ASSERT_EQ(counts.size(), 2u);
  // Only the growth between events is exact. The first count has just a lower bound, since the
  // test does not assume that the path's counter began at 0.
  EXPECT_EQ(counts[1] - counts[0], 36);
  EXPECT_GE(counts[0], 64);
  totalRowsNum = 0;
}

// Widths that change between blocks and blocks without rows: the last width counts, and the
// page still comes out whole.
TEST_F(Path200Test, ChangingWidthsStillGiveAWholePage) {
  device(2, 100, 66, false);
  PageFifo *fifo = start_page();
  Bytes first = script::pattern(160 * 50, 1);
  Bytes second = script::pattern(150 * 50, 2);
  data(0, e_RGBPacked, 50, 160, first);
  data(0, e_RGBPacked, 0, 150, script::pattern(40, 3));
  data(0, e_RGBPacked, 50, 150, second);
  EXPECT_EQ(dev_->height_odd, 100);
  EXPECT_EQ(dev_->width_odd, 150);
  handle_end_page_300_to_200(dev_.get());
  EXPECT_EQ(dev_->state, SANE_STATUS_GOOD);
  EXPECT_TRUE(fifo->complete);
  // The block without rows adds nothing to the height, yet its 40 bytes are in the file. That
  // makes 8,000 + 40 + 7,500 = 15,540 bytes, read as 100 rows of 150, so the first 15,000 bytes
  // are enough for the page.
  Bytes stored = script::concat({first, script::pattern(40, 3), second});
  EXPECT_EQ(script::page_bytes(fifo), reference_resize(stored, 1, 150, 100, 100, 66));
  expect_no_files();
}

// Packed red, green, blue rows of `width` pixels in a delivered colour layout.
Bytes in_layout(uint32_t type, const Bytes &rgb, size_t width) {
  Bytes out;
  // `rgb` must hold whole rows, as each pass reads 3 x width bytes; an empty input gives an empty
  // result.
  for (size_t row = 0; row * 3 * width < rgb.size(); ++row) {
    const uint8_t *p = &rgb[row * 3 * width];
    Bytes planes(3 * width);
    for (size_t x = 0; x < width; ++x) {
      const uint8_t r = p[3 * x], g = p[3 * x + 1], b = p[3 * x + 2];
      // Mirrored rows run from right to left: at width 61, pixel 0 lands at index 60.
      const size_t j = type == e_BRGInterlacedMirrored ? width - 1 - x : x;
      if (type == e_xRGBPacked) {
        // The fourth byte is a filler that is neither 0 nor 0xFF, so taking it for a colour would
        // shift or tint the page visibly.
        out.insert(out.end(), {b, g, r, 0x77});
      } else if (type == e_RGBPackedData) {
        out.insert(out.end(), {b, g, r});
      } else if (type == e_BRGInterlaced || type == e_BRGInterlacedMirrored) {
        // One row is three runs of `width` bytes, blue, red, then green: at width 61 they start at
        // 0, 61 and 122. The row can be appended only once all its pixels are placed.
        planes[j] = b, planes[width + j] = r, planes[2 * width + j] = g;
      } else {
        out.insert(out.end(), {r, g, b});
      }
    }
    if (type == e_BRGInterlaced || type == e_BRGInterlacedMirrored)
      out.insert(out.end(), planes.begin(), planes.end());
  }
  return out;
}

// Every colour layout of both sides of a sheet, after a packed block on the front: the pages are
// the resize of the packed red, green, blue image.
TEST_F(Path200Test, ColourLayoutsOfBothSidesAreResizedAsPackedPixels) {
  const uint32_t layouts[] = {e_xRGBPacked,    e_BRGInterlaced, e_BRGInterlacedMirrored,
                              e_RGBPackedData, e_RGBPacked,     2};
  for (uint32_t type : layouts) {
    SCOPED_TRACE(type);
    device(3, 40, 20, true);
    PageFifo *front_page = start_page();
    const Bytes front = script::pattern(61 * 3 * 30, 1);
    const Bytes back = script::pattern(61 * 3 * 30, 2);
    // 12 of the 30 rows, in spite of the name: 2,196 bytes, with 18 rows left for the second
    // layout. Both blocks end in one side file, so they must be stored in the same pixel order.
    const size_t half = 61 * 3 * 12;
    data(0, e_RGBPacked, 12, 61, Bytes(front.begin(), front.begin() + half));
    data(0, type, 18, 61, in_layout(type, Bytes(front.begin() + half, front.end()), 61));
    data(1, type, 30, 61, in_layout(type, back, 61));
    EXPECT_EQ(dev_->height_odd, 30);
    EXPECT_EQ(dev_->width_even, 61);
    handle_end_page_300_to_200(dev_.get());
    EXPECT_EQ(dev_->state, SANE_STATUS_GOOD);
    EXPECT_EQ(script::page_bytes(front_page), reference_resize(front, 3, 61, 30, 40, 20));
    EXPECT_EQ(script::page_bytes(dev_->write_fifo), reference_resize(back, 3, 61, 30, 40, 20));
    expect_no_files();
    script::drain(dev_.get());
  }
}

// The rows the resize holds of a secure model's page are overwritten before they go back.
struct SilentClearing {
  const void *address;
  size_t size;
  unsigned char value;
  bool filled;  // every byte held the value
};
std::vector<SilentClearing> g_silent;
void note_silent_clearing(const void *address, size_t size, unsigned char value) {
  const unsigned char *p = static_cast<const unsigned char *>(address);
  // The bytes are checked during the call, because the next pass overwrites them and the buffer
  // may be gone later. The address is kept only to be compared.
  g_silent.push_back({address, size, value,
                      std::all_of(p, p + size, [value](unsigned char b) { return b == value; })});
}

TEST_F(Path200Test, SecurePagesClearTheResizeRows) {
  set_silent_clearing_observer(note_silent_clearing);
  for (int secure : {0, 1}) {
    SCOPED_TRACE(secure);
    g_silent.clear();
    device(3, 40, 20, false);
    dev_->secure_mode = secure;
    PageFifo *fifo = start_page();
    const Bytes image = script::pattern(60 * 3 * 30, 1);
    data(0, e_RGBPacked, 30, 60, image);
    handle_end_page_300_to_200(dev_.get());
    EXPECT_EQ(script::page_bytes(fifo), reference_resize(image, 3, 60, 30, 40, 20));
    script::drain(dev_.get());
    // None in plain mode; else a source row span and a batch of output rows, each filled with
    // 0xFF, then 0x00.
    const std::vector<SilentClearing> seen = g_silent;
    // Two buffers with two passes each make four reports. The count is asserted because the loop
    // below reads them in pairs.
    ASSERT_EQ(seen.size(), secure ? 4u : 0u);
    for (size_t i = 0; i < seen.size(); i += 2) {
      EXPECT_EQ(seen[i].address, seen[i + 1].address);
      EXPECT_EQ(seen[i].size, seen[i + 1].size);
      EXPECT_GE(seen[i].size, 40u * 3);  // at least one row of the resize
      EXPECT_EQ(seen[i].value, 0xFF);
      EXPECT_EQ(seen[i + 1].value, 0x00);
      EXPECT_TRUE(seen[i].filled && seen[i + 1].filled);
    }
    if (secure) {
      // Different addresses show that two buffers were cleared, not one of them twice.
      EXPECT_NE(seen[0].address, seen[2].address);
    }
  }
  set_silent_clearing_observer(nullptr);
}

TEST_F(Path200Test, LineartFrameResizesGrayToEightPixelsPerByte) {
  device(1, 200, 10, false);  // 25 bytes a line: 200 output pixels
  PageFifo *fifo = start_page();
  Bytes gray = script::pattern(300 * 15, 5);
  data(0, e_RGBPacked, 15, 300, gray);
  handle_end_page_300_to_200(dev_.get());
  Bytes resized = reference_resize(gray, 1, 300, 15, 200, 10);
  Bytes packed(25 * 10, 0);
  // Dark pixels, below 128, become 1 bits, leftmost pixel in the highest bit: pixel 10 sets 0x80
  // >> 2 = 0x20 in byte 1. The index can run on across rows only because 200 pixels fill exactly
  // 25 bytes.
  for (size_t i = 0; i < resized.size(); ++i)
    if (resized[i] < 128) packed[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
  EXPECT_EQ(script::page_bytes(fifo), packed);
  expect_no_files();
}

TEST_F(Path200Test, RawDuplexSheetGivesFrontAndBackPages) {
  device(3, 40, 20, true);
  PageFifo *front_page = start_page();
  Bytes front = script::pattern(60 * 3 * 30, 1);
  Bytes back = script::pattern(60 * 3 * 30, 2);
  // The back side starts before the front and ends after it, so rows must be sorted by side and
  // not by order of arrival.
  data(1, e_RGBPacked, 15, 60, Bytes(back.begin(), back.begin() + 60 * 3 * 15));
  data(0, e_RGBPacked, 30, 60, front);
  data(2, e_RGBPacked, 30, 60, script::pattern(60 * 3 * 30, 3));  // no such side: dropped
  data(1, e_RGBPacked, 15, 60, Bytes(back.begin() + 60 * 3 * 15, back.end()));
  EXPECT_EQ(dev_->height_odd, 30);
  EXPECT_EQ(dev_->height_even, 30);
  handle_end_page_300_to_200(dev_.get());
  EXPECT_EQ(dev_->state, SANE_STATUS_GOOD);
  // By now write_fifo has moved on to the back page, which is why the front page is kept from
  // start_page().
  PageFifo *back_page = dev_->write_fifo;
  ASSERT_NE(back_page, front_page);
  EXPECT_EQ(back_page->page_id, 2);
  EXPECT_EQ(dev_->scan_page_count, 2);
  EXPECT_TRUE(front_page->complete);
  EXPECT_TRUE(back_page->complete);
  EXPECT_EQ(script::page_bytes(front_page), reference_resize(front, 3, 60, 30, 40, 20));
  EXPECT_EQ(script::page_bytes(back_page), reference_resize(back, 3, 60, 30, 40, 20));
  expect_no_files();
}

// Every JPEG event keeps its rows: simplex events are images of their own, appended in order.
TEST_F(Path200Test, SimplexJpegEventsAllKeepTheirRows) {
  device(2, 100, 80, false);
  PageFifo *fifo = start_page();
  Bytes a = script::encode_jpeg(150, 60, 1, 1);
  Bytes b = script::encode_jpeg(150, 60, 1, 2);
  data(0, e_JPEG, 60, 150, a);
  data(0, e_JPEG, 60, 150, b);
  EXPECT_EQ(dev_->height_odd, 120);
  EXPECT_EQ(dev_->width_odd, 150);
  // The event's JPEG file is gone before the page ends: a simplex image is decoded as it arrives.
  EXPECT_FALSE(script::exists(script::jpeg_path(1)));
  handle_end_page_300_to_200(dev_.get());
  EXPECT_EQ(dev_->state, SANE_STATUS_GOOD);
  Bytes raw = script::concat({script::decode_jpeg(a), script::decode_jpeg(b)});
  EXPECT_EQ(script::page_bytes(fifo), reference_resize(raw, 1, 150, 120, 100, 80));
  expect_no_files();
}

// A duplex side's stream may span events: all of them make the side.
TEST_F(Path200Test, DuplexJpegSideSpanningEventsIsDecodedWhole) {
  device(3, 40, 40, true);
  PageFifo *front_page = start_page();
  Bytes front = script::encode_jpeg(60, 60, 3, 1);
  Bytes back = script::encode_jpeg(60, 60, 3, 2);
  // The second part lacks the JPEG start, so it cannot be decoded alone. Both back events announce
  // 60 rows, but the page is resized from the 60 rows of the one image, not from 120.
  size_t half = back.size() / 2;
  data(1, e_JPEG, 60, 60, Bytes(back.begin(), back.begin() + static_cast<long>(half)));
  data(0, e_JPEG, 60, 60, front);
  data(1, e_JPEG, 60, 60, Bytes(back.begin() + static_cast<long>(half), back.end()));
  handle_end_page_300_to_200(dev_.get());
  EXPECT_EQ(dev_->state, SANE_STATUS_GOOD);
  PageFifo *back_page = dev_->write_fifo;
  EXPECT_EQ(back_page->page_id, 2);
  EXPECT_EQ(script::page_bytes(front_page),
            reference_resize(script::decode_jpeg(front), 3, 60, 60, 40, 40));
  EXPECT_EQ(script::page_bytes(back_page),
            reference_resize(script::decode_jpeg(back), 3, 60, 60, 40, 40));
  expect_no_files();
}

TEST_F(Path200Test, PageEndFailuresUnlockAndStoreTheStatus) {
  struct Case {
    const char *what;
    bool block_200_file;
    bool bad_jpeg;
    SANE_Status expected;
  };
  for (const Case &c : {Case{"200 dpi file cannot be created", true, false, SANE_STATUS_INVAL},
                        Case{"undecodable duplex side", false, true, SANE_STATUS_IO_ERROR}}) {
    SCOPED_TRACE(c.what);
    // The broken image needs a duplex job, where decoding waits for the page end; data() expects
    // every event itself to succeed.
    device(2, 20, 20, c.bad_jpeg);
    start_page();
    if (c.bad_jpeg) {
      Bytes jpeg = script::encode_jpeg(30, 30, 1, 1);
      data(0, e_JPEG, 30, 30,
           Bytes(jpeg.begin(), jpeg.begin() + static_cast<long>(jpeg.size() / 2)));
    } else {
      data(0, e_RGBPacked, 30, 30, script::pattern(900, 1));
    }
    if (c.block_200_file) {
      // A directory at the name cannot be replaced the way a leftover file can, so creating the
      // file fails.
      ASSERT_EQ(mkdir(kFile200Path, 0700), 0);
    }
    script::reset();
    handle_end_page_300_to_200(dev_.get());
    EXPECT_EQ(dev_->state, c.expected);
    EXPECT_EQ(script::commands_sent(e_UnlockScanner), 1u);
    // This has to come before expect_no_files(), which would take the directory for a leftover.
    if (c.block_200_file) rmdir(kFile200Path);
    expect_no_files();
    script::drain(dev_.get());
  }
}

}  // namespace
