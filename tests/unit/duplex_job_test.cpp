// Duplex sheets through the scan job thread: a scripted scanner sends both sides of each sheet,
// interleaved; the queue must hold front, back, front, back, each page exact.
#include <string.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "backend/core/document_source.h"
#include "backend/core/model_table.h"
#include "backend/core/temp_names.h"
#include "backend/data/job_files.h"
#include "backend/data/jpeg_page.h"
#include "backend/data/page_bounds.h"
#include "backend/data/resize_200.h"
#include "backend/data/sheet.h"
#include "backend/devices/window.h"
#include "backend/job/scan_job.h"
#include "backend/pages/temp_file.h"
#include "common/scan_data_script.h"

using script::Bytes;

namespace {

// Runs whole duplex jobs from a prepared byte stream and compares the queued pages byte for byte
// with independently built ones. The fixture sets up a gray feeder device, and run() turns a list
// of sheets into the messages a scanner would send and calls the job's reader function directly,
// so results can be read as soon as it returns. The helper frame() applies the expected margins
// and fill to the source rows. Page width and line count come from set_parameters, which has to
// run after the window and resolution are set. The page queue is global and is drained after each
// test.
constexpr int kResolution = 75;
constexpr int kWindow = 200;  // 2 inches each way: 150 x 150 pixels at 75 dpi

// One scan data event. Side 0 is the front and side 1 the back; the JPEG events here give 0 rows.
struct Data {
  int side;
  uint32_t type;
  uint32_t rows;
  Bytes bytes;
  uint32_t ppr = 0;  // 0: the frame's width
};
using Sheet = std::vector<Data>;

class DuplexJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dev_ = script::make_device(2, 1, 1);
    dev_->doc_source = kDocFeederDuplex;
    dev_->win_off_x = dev_->win_off_y = 0;
    dev_->win_width = dev_->win_len = kWindow;
    dev_->resolution = kResolution;
    // The row is found by model name, so the test does not depend on its position in the table.
    for (int i = 0; i < kModelRowCount; ++i)
      if (strcmp(printerInfoMap[i].model, "WS7510DN") == 0) dev_->model_index = i;
    set_parameters(dev_.get());
    // The page size follows from the parameters just computed and must be recalculated whenever
    // the resolution changes.
    dev_->page_size = dev_->para.bytes_per_line * dev_->para.lines;
    width_ = dev_->para.pixels_per_line;
    lines_ = dev_->para.lines;
    // Created once and then shared by the tests that follow in the same process.
    if (g_file_queue == nullptr) g_file_queue = creat_queue();
    // No pause owed to an earlier test's unlock.
    g_unlockTick = 0;
    unlink(kUnlockTickPath);
  }
  void TearDown() override {
    // The cancel point holds a plain pointer to this test's device and must not outlive it.
    script::current().cancel = script::CancelPoint{};
    script::drain(dev_.get());
  }

  // Settings block, then per sheet: page start, its data events, page end; then the job's end.
  // With `cancel_after` >= 0 the cancel is requested once the job has read that many data events.
  void run(const std::vector<Sheet> &sheets, bool end_with_abort = false, int cancel_after = -1) {
    // The stream opens with a zeroed settings block, ahead of the first event.
    Bytes stream(kScanJobSettingsSize, 0);
    script::CancelPoint cancel;
    auto add = [&](const Bytes &b) { stream.insert(stream.end(), b.begin(), b.end()); };
    int data_events = 0;
    for (const Sheet &sheet : sheets) {
      add(script::event_message(e_StartPage));
      for (const Data &d : sheet) {
        Bytes block = script::block(d.type, d.rows,
                                    d.ppr != 0 ? d.ppr : static_cast<uint32_t>(width_), d.bytes);
        // The event announces the size of the whole block built above, not just that of the image
        // bytes.
        add(script::event_message(e_ScanData, static_cast<uint32_t>(d.side),
                                  static_cast<uint32_t>(block.size())));
        add(block);
        // Events are counted across all sheets. The stream length at this moment is the offset
        // just behind the chosen event's data, so the cancel comes after that data and before
        // whatever follows. The count starts at 1, so the default of -1 matches nothing.
        if (++data_events == cancel_after) cancel = script::CancelPoint{dev_.get(), stream.size()};
      }
      add(script::event_message(e_EndPage));
    }
    add(end_with_abort ? script::event_message(e_AbortScanJob, 0, 0, 2)
                       : script::event_message(e_EndJob));
    script::reset(stream);
    script::current().cancel = cancel;
    reader_process(dev_.get());
  }

  // The page as the frame shows it: feeder margins painted white over the rows received,
  // white fill after them.
  Bytes frame(const Bytes &rows, bool filled = true) const {
    // Both margins are cut to whole pixels. At 75 dpi 1.5 mm is 4.4 and gives 4, and 2.5 mm is 7.4
    // and gives 7, so on a page of 150 by 150 rows 0 to 6 and 146 to 149 turn white, as do columns
    // 0 to 3 and 146 to 149.
    const int m = static_cast<int>(dev_->resolution * 1.5 / 25.4);
    const int top = static_cast<int>(dev_->resolution * 2.5 / 25.4);
    Bytes out = rows;
    // Treats one byte as one pixel, so it fits only the 8-bit gray pages used here.
    for (size_t i = 0; i < out.size(); ++i) {
      int x = static_cast<int>(i % static_cast<size_t>(width_));
      int y = static_cast<int>(i / static_cast<size_t>(width_));
      if (y < top || y >= lines_ - m || x < m || x >= width_ - m) out[i] = 0xFF;
    }
    // A short page is extended with white to full size. Without the fill it keeps the length
    // received, as a cancelled page does.
    if (filled) out.resize(static_cast<size_t>(width_ * lines_), 0xFF);
    return out;
  }

  // Reads the queue without removing anything, so the teardown can still drain it.
  std::vector<PageFifo *> queued_pages() const {
    std::vector<PageFifo *> out;
    for (FileQueueNode *n = g_file_queue->front; n != nullptr; n = n->next) out.push_back(n->fifo);
    return out;
  }

  // Gives n rows of test pattern; different seeds keep the sides apart, so that swapped pages
  // would be noticed.
  Bytes rows(int n, uint32_t seed) const {
    return script::pattern(static_cast<size_t>(n * width_), seed);
  }

  script::DevicePtr dev_;
  int width_ = 0;
  int lines_ = 0;
};

TEST_F(DuplexJobTest, PagesComeFrontBackFrontBackRawAndJpeg) {
  // Sheet 1 raw: sides interleaved, the back split over three events and short by 50 rows.
  Bytes front1 = rows(150, 1);
  Bytes back1 = rows(100, 2);
  auto part = [](const Bytes &b, size_t from, size_t to) {
    return Bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(to));
  };
  const size_t w = static_cast<size_t>(width_);
  // The back arrives as 40, 30 and 30 rows, 100 in all, between front parts of 100 and 50. The
  // back page must join its three parts in order and gain 50 white rows.
  Sheet raw = {{1, e_RGBPacked, 40, part(back1, 0, 40 * w)},
               {0, e_RGBPacked, 100, part(front1, 0, 100 * w)},
               {1, e_RGBPacked, 30, part(back1, 40 * w, 70 * w)},
               {0, e_RGBPacked, 50, part(front1, 100 * w, 150 * w)},
               {1, e_RGBPacked, 30, part(back1, 70 * w, 100 * w)}};
  // Sheet 2 JPEG: the back stream spans two events.
  Bytes front2 = script::encode_jpeg(width_, lines_, 1, 3);
  Bytes back2 = script::encode_jpeg(width_, lines_, 1, 4);
  size_t half = back2.size() / 2;
  // The cut falls at an arbitrary byte, so neither half is a complete image and both must be
  // joined before decoding.
  Sheet jpeg = {{1, e_JPEG, 0, part(back2, 0, half)},
                {0, e_JPEG, 0, front2},
                {1, e_JPEG, 0, part(back2, half, back2.size())}};
  // Sheet 3 raw with no back side at all.
  Bytes front3 = rows(150, 5);
  Sheet front_only = {{0, e_RGBPacked, 150, front3}};

  run({raw, jpeg, front_only});
  ASSERT_EQ(dev_->state, SANE_STATUS_GOOD);
  // Three sheets make six pages, because the sheet without back data still gets a back page.
  EXPECT_EQ(dev_->scan_page_count, 6);
  std::vector<PageFifo *> pages = queued_pages();
  ASSERT_EQ(pages.size(), 6u);
  // Expected pages in queue order; the last is entirely white, as no back data came for sheet 3.
  const Bytes expected[] = {frame(front1),
                            frame(back1),
                            frame(script::decode_jpeg(front2)),
                            frame(script::decode_jpeg(back2)),
                            frame(front3),
                            Bytes(static_cast<size_t>(width_ * lines_), 0xFF)};
  for (size_t i = 0; i < pages.size(); ++i) {
    SCOPED_TRACE(i + 1);
    EXPECT_EQ(pages[i]->page_id, static_cast<int>(i + 1));
    EXPECT_TRUE(pages[i]->complete);
    EXPECT_EQ(script::page_bytes(pages[i]), expected[i]);
  }
  // Sheet 2 holds pages 3 and 4, and the JPEG side files are named by page number.
  for (const std::string &path :
       {std::string(kEvenImageRawPath), script::jpeg_path(3), script::jpeg_path(4)}) {
    EXPECT_FALSE(script::exists(path)) << path;
  }
}

TEST_F(DuplexJobTest, At200DpiEachSheetIsResizedFrontThenBack) {
  // The values derived in SetUp belong to 75 dpi, so they are all computed again for the new
  // resolution.
  dev_->resolution = 200;
  set_parameters(dev_.get());
  dev_->page_size = dev_->para.bytes_per_line * dev_->para.lines;
  width_ = dev_->para.pixels_per_line;
  lines_ = dev_->para.lines;
  // The scanner sends 300 dpi.
  const int in = kWindow * 300 / 100;
  const size_t row = static_cast<size_t>(in);
  Bytes front1 = script::pattern(row * in, 1);
  Bytes back1 = script::pattern(row * in, 2);
  auto part = [](const Bytes &b, size_t from, size_t to) {
    return Bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(to));
  };
  const size_t half_rows = static_cast<size_t>(in / 2);
  const uint32_t ppr = static_cast<uint32_t>(in);
  // The front comes in two parts of 300 rows with the complete back between them, so each side has
  // to be collected separately before it is resized.
  Sheet raw = {
      {0, e_RGBPacked, static_cast<uint32_t>(half_rows), part(front1, 0, half_rows * row), ppr},
      {1, e_RGBPacked, static_cast<uint32_t>(in), back1, ppr},
      {0, e_RGBPacked, static_cast<uint32_t>(in - half_rows),
       part(front1, half_rows * row, front1.size()), ppr}};
  Bytes front2 = script::encode_jpeg(in, in, 1, 3);
  Bytes back2 = script::encode_jpeg(in, in, 1, 4);
  size_t half = back2.size() / 2;
  Sheet jpeg = {{1, e_JPEG, 0, part(back2, 0, half)},
                {0, e_JPEG, 0, front2},
                {1, e_JPEG, 0, part(back2, half, back2.size())}};
  run({raw, jpeg});
  ASSERT_EQ(dev_->state, SANE_STATUS_GOOD);
  // The reference is resized to the full page first and the margins are painted on the result,
  // which leaves nothing to fill.
  auto resized = [&](const Bytes &page) {
    return frame(
        script::reference_resize(page, 1, static_cast<uint64_t>(in), static_cast<uint64_t>(in),
                                 static_cast<uint64_t>(width_), static_cast<uint64_t>(lines_)),
        false);
  };
  const Bytes expected[] = {resized(front1), resized(back1), resized(script::decode_jpeg(front2)),
                            resized(script::decode_jpeg(back2))};
  std::vector<PageFifo *> pages = queued_pages();
  ASSERT_EQ(pages.size(), 4u);
  for (size_t i = 0; i < pages.size(); ++i) {
    SCOPED_TRACE(i + 1);
    EXPECT_EQ(pages[i]->page_id, static_cast<int>(i + 1));
    EXPECT_TRUE(pages[i]->complete);
    Bytes got = script::page_bytes(pages[i]);
    // The sizes must agree before the loop below, which indexes both buffers by the length of one.
    ASSERT_EQ(got.size(), expected[i].size());
    size_t diff = 0;
    while (diff < got.size() && got[diff] == expected[i][diff]) ++diff;
    // Reports the offset of the first difference instead of printing two whole pages.
    EXPECT_EQ(diff, got.size()) << "first differing byte";
  }
  for (const char *path : {kFile300OddPath, kFile300EvenPath, kFile200Path}) {
    EXPECT_FALSE(script::exists(path)) << path;
  }
}

// A cancel during a sheet, requested once its front side has come in: the cancel goes to the
// scanner, and both pages are completed and queued without any fill.
TEST_F(DuplexJobTest, CancelDuringASheetCompletesBothPagesUnfilled) {
  Bytes front = rows(60, 1);
  Bytes back = rows(20, 2);
  // The 1 requests the cancel after the front's event, while the back's 20 rows are still to come.
  // The stream then ends with an abort in place of the normal job end.
  run({{{0, e_RGBPacked, 60, front}, {1, e_RGBPacked, 20, back}}}, true, 1);
  EXPECT_EQ(dev_->cancel_started, 1) << "the cancel point was reached";
  EXPECT_EQ(dev_->state, SANE_STATUS_CANCELLED);
  EXPECT_EQ(dev_->cancel_ended, 1);
  EXPECT_EQ(script::commands_sent(e_CancelScanJob), 1u);
  std::vector<PageFifo *> pages = queued_pages();
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_TRUE(pages[0]->complete);
  EXPECT_TRUE(pages[1]->complete);
  // The front stays at its 60 rows and the back at 20; only the margins within those rows are
  // painted.
  EXPECT_EQ(script::page_bytes(pages[0]), frame(front, false));
  EXPECT_EQ(script::page_bytes(pages[1]), frame(back, false));
  EXPECT_FALSE(script::exists(kEvenImageRawPath));
}

// The device stops in the middle of a sheet: the job ends with a status and the side files go.
TEST_F(DuplexJobTest, ScannerGoneMidSheetLeavesNoFiles) {
  // Built by hand, because run() can produce only complete blocks followed by a page end.
  Bytes stream(kScanJobSettingsSize, 0);
  auto add = [&](const Bytes &b) { stream.insert(stream.end(), b.begin(), b.end()); };
  add(script::event_message(e_StartPage));
  Bytes jpeg = script::block(e_JPEG, 0, static_cast<uint32_t>(width_),
                             script::encode_jpeg(width_, 40, 1, 1));
  add(script::event_message(e_ScanData, 1, static_cast<uint32_t>(jpeg.size())));
  add(jpeg);
  Bytes raw = script::block(e_RGBPacked, 10, static_cast<uint32_t>(width_), rows(10, 1));
  add(script::event_message(e_ScanData, 0, static_cast<uint32_t>(raw.size())));
  // The event announced the full block, but just its first 100 bytes follow, less than one
  // 150-pixel row.
  add(Bytes(raw.begin(), raw.begin() + 100));  // and then nothing more
  script::reset(stream);
  reader_process(dev_.get());
  // Only failure is required here, not a particular status.
  EXPECT_NE(dev_->state, SANE_STATUS_GOOD);
  EXPECT_FALSE(script::exists(script::jpeg_path(1)));
  EXPECT_FALSE(script::exists(script::jpeg_path(2)));
  // Both stream pointers must be null again, so that no open side file is carried into a later
  // job.
  EXPECT_EQ(oddImageFile, nullptr);
  EXPECT_EQ(evenImageFile, nullptr);
}

}  // namespace
