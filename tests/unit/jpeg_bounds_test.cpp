// JPEG data from the device bounded by the page it claims to be: the declared image size, the
// bytes a page side may bring, libjpeg's memory and scans, and a cancel during the decode; and
// JPEG data whose pixels libjpeg could only make up. Every path that decodes JPEG: the simplex
// page, the duplex sides, the 200 dpi path.
#include <stdio.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "backend/core/composition.h"
#include "backend/core/document_source.h"
#include "backend/core/temp_names.h"
#include "backend/data/duplex.h"
#include "backend/data/job_files.h"
#include "backend/data/jpeg_page.h"
#include "backend/data/page_bounds.h"
#include "backend/data/resize_200.h"
#include "backend/data/scan_data.h"
#include "backend/data/sheet.h"
#include "backend/pages/temp_file.h"
#include "common/scan_data_script.h"
#include "unit/scan_data_fixture.h"

using script::Bytes;

namespace {

// The window of every job below, in pixels at the resolution the scanner is asked for (300 dpi,
// also for a 200 dpi job): JPEG images of up to twice this each way are taken.
constexpr int kWindowWidth = 60;
constexpr int kWindowHeight = 90;

struct Path {
  const char *name;
  bool at200;
  bool duplex;
  int side;
};
constexpr Path kPaths[] = {
    {"simplex page", false, false, 0},       {"duplex front", false, true, 0},
    {"duplex back", false, true, 1},         {"200 dpi simplex page", true, false, 0},
    {"200 dpi duplex front", true, true, 0}, {"200 dpi duplex back", true, true, 1}};

// A JPEG whose frame header declares `width` x `height` pixels. Up to a little beyond twice the
// window its data is that of an image of this size; a larger size, which is refused before any
// data is decoded, comes with the data of such a smaller image.
Bytes declaring_size(uint16_t width, uint16_t height) {
  Bytes jpeg = script::encode_jpeg(std::min(int{width}, 2 * kWindowWidth + 8),
                                   std::min(int{height}, 2 * kWindowHeight + 8), 1, 1);
  for (size_t i = 0; i + 9 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
      jpeg[i + 5] = static_cast<uint8_t>(height >> 8);
      jpeg[i + 6] = static_cast<uint8_t>(height);
      jpeg[i + 7] = static_cast<uint8_t>(width >> 8);
      jpeg[i + 8] = static_cast<uint8_t>(width);
      return jpeg;
    }
  }
  ADD_FAILURE() << "no frame header";
  return jpeg;
}

class JpegBoundsTest : public script::ScanDataFixture {
 protected:
  // A gray page of a job whose window is `width` x `height` pixels at 300 dpi.
  void start_job(const Path &path, int width = kWindowWidth, int height = kWindowHeight,
                 int composition = kGrayComposition) {
    path_ = path;
    unlocks_ = 0;
    g_duplex = path.duplex ? 1 : 0;
    const int frame_width = path.at200 ? width * 2 / 3 : width;
    const int frame_height = path.at200 ? height * 2 / 3 : height;
    dev_ = script::make_device(composition, frame_width, frame_height);
    if (path.at200) {
      dev_->resolution = 200;
      script::set_window_for_frame(dev_.get(), frame_width, frame_height);
    }
    if (path.duplex) dev_->doc_source = kDocFeederDuplex;
    script::start_page(dev_.get());
    if (path.at200) {
      dev_->file_300_odd = create_temp_file(kFile300OddPath);
      if (path.duplex) dev_->file_300_even = create_temp_file(kFile300EvenPath);
    }
  }
  // One data event of JPEG data on the path's side.
  SANE_Status event(const Bytes &data) {
    duplexScanParam = path_.side;
    Bytes bytes = script::block(e_JPEG, 0, kWindowWidth, data);
    script::reset(bytes);
    const uint32_t length = static_cast<uint32_t>(bytes.size());
    SANE_Status status = path_.at200 ? handle_scan_data_300_to_200(dev_.get(), length)
                                     : handle_scan_data(dev_.get(), length);
    unlocks_ += script::commands_sent(e_UnlockScanner);
    return status;
  }
  // The page's end, where the duplex sides are decoded; none after a failed event, which ends
  // the job.
  void end_page() {
    if (dev_->state != SANE_STATUS_GOOD) return;
    script::reset();
    if (path_.at200) {
      handle_end_page_300_to_200(dev_.get());
    } else if (path_.duplex) {
      PageFifo *front = dev_->write_fifo;
      if (g_jpeg_duplex) duplex_decode_front(dev_.get());
      front->complete = 1;
      duplex_back_page(dev_.get());
    }
    unlocks_ += script::commands_sent(e_UnlockScanner);
  }
  bool jpeg_files_left() const {
    return script::exists(script::jpeg_path(1)) || script::exists(script::jpeg_path(2));
  }
  void end_job() {
    release_scan_data_files(dev_.get());
    script::drain(dev_.get());
  }

  Path path_{};
  size_t unlocks_ = 0;
};

// A header-only JPEG may declare 65500 x 65500 pixels: such an image is refused before it is
// decoded, and the scanner is released.
TEST_F(JpegBoundsTest, DeclaredSizeBeyondTwiceTheWindowIsRefused) {
  struct Size {
    uint16_t width, height;
    bool taken;
  };
  const Size sizes[] = {{2 * kWindowWidth, 2 * kWindowHeight, true},
                        {2 * kWindowWidth + 1, 2 * kWindowHeight, false},
                        {2 * kWindowWidth, 2 * kWindowHeight + 1, false},
                        {65500, 65500, false}};
  for (const Path &path : kPaths) {
    for (const Size &size : sizes) {
      SCOPED_TRACE(testing::Message() << path.name << ", " << size.width << " x " << size.height);
      start_job(path);
      const SANE_Status stored = event(declaring_size(size.width, size.height));
      if (path.duplex) {
        EXPECT_EQ(stored, SANE_STATUS_GOOD) << "a side is decoded at the page end";
      }
      end_page();
      EXPECT_EQ(dev_->state, size.taken ? SANE_STATUS_GOOD : SANE_STATUS_IO_ERROR);
      EXPECT_EQ(unlocks_, size.taken ? 0u : 1u);
      EXPECT_FALSE(jpeg_files_left());
      end_job();
    }
  }
}

// The simplex images of one 200 dpi page are stacked in its 300 dpi file: together they may
// not be higher than one image may be.
TEST_F(JpegBoundsTest, ImagesOfA200DpiPageStayWithinTwiceTheWindow) {
  start_job(kPaths[3]);
  EXPECT_EQ(event(declaring_size(2 * kWindowWidth, kWindowHeight)), SANE_STATUS_GOOD);
  EXPECT_EQ(event(declaring_size(2 * kWindowWidth, kWindowHeight)), SANE_STATUS_GOOD);
  EXPECT_EQ(dev_->height_odd, 2 * kWindowHeight);
  EXPECT_EQ(event(declaring_size(2 * kWindowWidth, 1)), SANE_STATUS_IO_ERROR);
  EXPECT_EQ(dev_->state, SANE_STATUS_IO_ERROR);
  EXPECT_EQ(unlocks_, 1u);
  EXPECT_EQ(dev_->height_odd, 2 * kWindowHeight);
  EXPECT_FALSE(jpeg_files_left());
  end_job();
}

// A page side's JPEG bytes stop at twice the page's raw size and a slack: for a page of 24300
// raw bytes (162 x 150 gray) at most 114136 bytes, a side's stream spanning events included.
TEST_F(JpegBoundsTest, JpegBytesOfAPageSideAreCapped) {
  constexpr int kWidth = 162;
  constexpr int kHeight = 150;
  constexpr size_t kEvent = 62 * 1024;
  struct Event {
    int side;
    size_t bytes;
    SANE_Status expected;
  };
  struct Case {
    const char *what;
    std::vector<Event> events;
  };
  const Case simplex[] = {{"one image within the cap", {{0, 114136, SANE_STATUS_GOOD}}},
                          {"one image beyond the cap", {{0, 114137, SANE_STATUS_IO_ERROR}}}};
  const Case duplex[] = {
      {"both sides within the cap", {{0, 100000, SANE_STATUS_GOOD}, {1, 100000, SANE_STATUS_GOOD}}},
      {"a side growing past the cap",
       {{1, kEvent, SANE_STATUS_GOOD},
        {0, kEvent, SANE_STATUS_GOOD},
        {1, kEvent, SANE_STATUS_IO_ERROR}}}};
  // A real image of the window, padded to the event's size: the data after its end is ignored.
  const Bytes image = script::encode_jpeg(kWidth, kHeight, 1, 3);
  for (const Path &path : kPaths) {
    if (path.side != 0) continue;  // each case names its sides
    for (const Case &c : path.duplex ? duplex : simplex) {
      SCOPED_TRACE(testing::Message() << path.name << ": " << c.what);
      start_job(path, kWidth, kHeight);
      for (const Event &e : c.events) {
        path_.side = e.side;
        Bytes data = path.duplex ? script::pattern(e.bytes, 7) : image;
        data.resize(e.bytes, 0);
        EXPECT_EQ(event(data), e.expected);
        if (e.expected != SANE_STATUS_GOOD) {
          EXPECT_TRUE(script::read_sizes(1).empty()) << "refused before its data is read";
          EXPECT_EQ(dev_->state, e.expected);
          EXPECT_EQ(unlocks_, 1u);
          EXPECT_FALSE(jpeg_files_left());
          EXPECT_EQ(oddImageFile, nullptr);
          EXPECT_EQ(evenImageFile, nullptr);
        }
      }
      end_job();
    }
  }
}

// A multi-scan image is buffered whole by libjpeg: its memory is bounded by that of a
// full-colour image of the window, and its scans by a small number.
TEST_F(JpegBoundsTest, MultiScanImagesAreBoundedInMemoryAndScans) {
  jpeg_encode::Settings progressive;
  progressive.progressive = true;
  progressive.full_chroma = true;
  jpeg_encode::Settings baseline;
  baseline.full_chroma = true;
  // Every AC coefficient in a scan of its own, its bits in three steps: 191 scans.
  jpeg_encode::Settings many_scans;
  many_scans.scans.push_back({1, {0}, 0, 0, 0, 1});
  many_scans.scans.push_back({1, {0}, 0, 0, 1, 0});
  for (int step : {0, 1, 2})
    for (int k = 1; k < 64; ++k)
      many_scans.scans.push_back(
          {1, {0}, k, k, step == 0 ? 0 : 3 - step, step == 0 ? 2 : 2 - step});
  struct Case {
    const char *what;
    int width, height, components;
    const jpeg_encode::Settings *settings;
    SANE_Status expected;
    int window_width = 600, window_height = 600;
  };
  const Case cases[] = {
      {"progressive, the window's size", 600, 600, 3, &progressive, SANE_STATUS_GOOD},
      {"baseline, twice the window", 1200, 1200, 3, &baseline, SANE_STATUS_GOOD},
      {"progressive, twice the window", 1200, 1200, 3, &progressive, SANE_STATUS_GOOD},
      // A long sheet in the feeder: the declared size is taken, and so is its memory.
      {"progressive, a little longer than the window", 2000, 2600, 3, &progressive,
       SANE_STATUS_GOOD, 2000, 2000},
      // Ten full-size components need more than three would.
      {"progressive of ten components, the window's size", 600, 600, 10, &progressive,
       SANE_STATUS_IO_ERROR},
      {"progressive in its usual scans", 64, 64, 1, &progressive, SANE_STATUS_GOOD},
      {"progressive in 191 scans", 64, 64, 1, &many_scans, SANE_STATUS_IO_ERROR},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes jpeg = script::encode_jpeg(c.width, c.height, c.components, 2, *c.settings);
    const int composition = c.components == 1 ? 2 : 3;
    // Into a page.
    start_job(kPaths[0], c.window_width, c.window_height, composition);
    EXPECT_EQ(event(jpeg), c.expected);
    EXPECT_EQ(unlocks_, c.expected == SANE_STATUS_GOOD ? 0u : 1u);
    EXPECT_FALSE(jpeg_files_left());
    end_job();
    // Into raw rows, as the 200 dpi path decodes.
    start_job(kPaths[0], c.window_width, c.window_height, composition);
    FILE *in = tmpfile();
    FILE *out = tmpfile();
    fwrite(jpeg.data(), 1, jpeg.size(), in);
    int64_t width = -1;
    int64_t height = -1;
    jpegToRaw(dev_.get(), in, out, &width, &height);
    EXPECT_EQ(dev_->state, c.expected);
    EXPECT_EQ(height, c.expected == SANE_STATUS_GOOD ? c.height : 0);
    fclose(in);
    fclose(out);
    end_job();
  }
}

// The first position of `marker` (0xFF and the marker's code) in a JPEG, after `from`.
size_t marker_at(const Bytes &jpeg, uint8_t marker, size_t from = 0) {
  for (size_t i = from; i + 1 < jpeg.size(); ++i)
    if (jpeg[i] == 0xFF && jpeg[i + 1] == marker) return i;
  ADD_FAILURE() << "no marker " << std::hex << int{marker};
  return jpeg.size();
}

// The entropy-coded data of a one-scan JPEG: from after its scan header to the end marker.
size_t scan_data_start(const Bytes &jpeg) {
  const size_t sos = marker_at(jpeg, 0xDA);
  return sos + 2 + ((jpeg[sos + 2] << 8) | jpeg[sos + 3]);
}

// What libjpeg makes of a broken JPEG is made up, so a page from it is an error; a JPEG that is
// only untidy around its markers decodes as sent.
TEST_F(JpegBoundsTest, ImageDataLibjpegCouldOnlyGuessAtFailsThePage) {
  jpeg_encode::Settings restarts;
  restarts.restart_rows = 1;
  const Bytes intact = script::encode_jpeg(kWindowWidth, kWindowHeight, 1, 5, restarts);
  const Bytes rows = script::decode_jpeg(intact);
  struct Case {
    const char *what;  // libjpeg's warning
    Bytes (*spoil)(Bytes jpeg);
    bool decodes;
  };
  const Case cases[] = {
      {"premature end of data segment",
       [](Bytes j) {
         // The scan data is cut in the middle of a restart interval; the end marker follows.
         const size_t start = marker_at(j, 0xD1, scan_data_start(j));
         const size_t cut = (start + marker_at(j, 0xD2, start)) / 2;
         j.erase(j.begin() + static_cast<long>(cut), j.end() - 2);
         return j;
       },
       false},
      {"bad Huffman code",
       [](Bytes j) {
         // Sixteen and more one bits (0xFF stuffed as 0xFF 0x00) are no code of any table.
         const size_t at = scan_data_start(j) + 2;
         for (size_t i = 0; i < 8; ++i) j[at + 2 * i] = 0xFF, j[at + 2 * i + 1] = 0x00;
         return j;
       },
       false},
      {"found another marker instead of the next restart marker",
       [](Bytes j) {
         j[marker_at(j, 0xD2, scan_data_start(j)) + 1] = 0xD5;
         return j;
       },
       false},
      {"extraneous bytes before a marker",
       [](Bytes j) {
         const size_t sos = marker_at(j, 0xDA);
         j.insert(j.begin() + static_cast<long>(sos), {0x00, 0x11, 0x22});
         return j;
       },
       true},
  };
  for (const Case &c : cases) {
    const Bytes spoilt = c.spoil(intact);
    ASSERT_NE(spoilt, intact) << c.what;
    for (const Path &path : kPaths) {
      SCOPED_TRACE(testing::Message() << c.what << ", " << path.name);
      start_job(path);
      event(spoilt);
      end_page();
      EXPECT_EQ(dev_->state, c.decodes ? SANE_STATUS_GOOD : SANE_STATUS_IO_ERROR);
      EXPECT_EQ(unlocks_, c.decodes ? 0u : 1u) << "the scanner is released on a failure";
      EXPECT_FALSE(jpeg_files_left());
      end_job();
    }
    // Into raw rows, as the 200 dpi path decodes: the rows as sent, or none.
    SCOPED_TRACE(c.what);
    start_job(kPaths[0]);
    FILE *in = tmpfile();
    FILE *out = tmpfile();
    fwrite(spoilt.data(), 1, spoilt.size(), in);
    int64_t width = -1;
    int64_t height = -1;
    jpegToRaw(dev_.get(), in, out, &width, &height);
    EXPECT_EQ(dev_->state, c.decodes ? SANE_STATUS_GOOD : SANE_STATUS_IO_ERROR);
    EXPECT_EQ(height, c.decodes ? kWindowHeight : 0);
    if (c.decodes) {
      Bytes back(rows.size() + 1);
      rewind(out);
      EXPECT_EQ(fread(back.data(), 1, back.size(), out), rows.size());
      back.resize(rows.size());
      EXPECT_EQ(back, rows);
    }
    fclose(in);
    fclose(out);
    end_job();
  }
}

// Rows written by the decoder to a stream that raises the job's cancel once the first band
// reaches it.
struct CancellingSink {
  ScanDevice *dev;
  Bytes written;
};

ssize_t cancel_on_write(void *cookie, const char *data, size_t size) {
  auto *sink = static_cast<CancellingSink *>(cookie);
  sink->written.insert(sink->written.end(), data, data + size);
  sink->dev->cancel_started = 1;
  return static_cast<ssize_t>(size);
}

// A cancel ends a decode at the next band: the rows decoded so far stay, the job goes on to its
// cancel (no failure, the scanner not released here).
TEST_F(JpegBoundsTest, CancelEndsADecodeBetweenBands) {
  const int width = 200;  // a band of 128 rows is more than the stream's buffer
  const int height = 300;
  const Bytes jpeg = script::encode_jpeg(width, height, 1, 4);
  const Bytes rows = script::decode_jpeg(jpeg);

  start_job(kPaths[0], width, height);
  CancellingSink sink{dev_.get(), {}};
  FILE *in = tmpfile();
  fwrite(jpeg.data(), 1, jpeg.size(), in);
  cookie_io_functions_t io{};
  io.write = cancel_on_write;
  FILE *out = fopencookie(&sink, "w", io);
  ASSERT_NE(out, nullptr);
  int64_t decoded_width = 0;
  int64_t decoded_height = 0;
  jpegToRaw(dev_.get(), in, out, &decoded_width, &decoded_height);
  fclose(out);
  fclose(in);
  EXPECT_EQ(dev_->state, SANE_STATUS_GOOD);
  EXPECT_EQ(decoded_width, width);
  EXPECT_EQ(decoded_height, 128);
  EXPECT_EQ(sink.written, Bytes(rows.begin(), rows.begin() + 128 * width));
  end_job();

  // A page whose job was cancelled before its image came: nothing of it is decoded.
  start_job(kPaths[0], width, height);
  dev_->cancel_started = 1;
  EXPECT_EQ(event(jpeg), SANE_STATUS_GOOD);
  EXPECT_EQ(dev_->state, SANE_STATUS_GOOD);
  EXPECT_EQ(dev_->write_fifo->write_pos, 0);
  EXPECT_EQ(unlocks_, 0u);
  EXPECT_FALSE(jpeg_files_left());
  end_job();
}

}  // namespace
