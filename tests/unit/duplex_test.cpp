// Duplex sheets outside the 200 dpi path: front JPEG decode and the back page.
#include <gtest/gtest.h>

#include "backend/core/document_source.h"
#include "backend/core/temp_names.h"
#include "backend/data/duplex.h"
#include "backend/data/job_files.h"
#include "backend/data/jpeg_page.h"
#include "backend/data/page_bounds.h"
#include "backend/data/scan_data.h"
#include "backend/data/sheet.h"
#include "backend/pages/temp_file.h"
#include "common/scan_data_script.h"
#include "unit/scan_data_fixture.h"

using script::Bytes;

namespace {

// Feeds single scan data events to the duplex code and checks the front and back pages it builds,
// without running the job thread. A test creates a device, starts a page, passes in data for
// either side and then calls end_sheet(), which repeats the steps that close a sheet and returns
// the back page. The current side, the duplex flag and the side files are globals shared with the
// code under test. Tests therefore also check that no side file or open stream is left when a
// sheet is finished.
class DuplexTest : public script::ScanDataFixture {
 protected:
  void SetUp() override {
    ScanDataFixture::SetUp();
    // Set after the base fixture's own setup, so the tests see 1 whatever that setup does.
    g_duplex = 1;
  }
  // Replaces the current device, which lets a test loop over several page formats. Composition 1
  // is lineart, 2 gray and 3 color.
  void device(int composition, int width, int lines) {
    dev_ = script::make_device(composition, width, lines);
    dev_->doc_source = kDocFeederDuplex;
  }
  void data(int side, uint32_t type, uint32_t rows, uint32_t ppr, const Bytes &bytes) {
    // The handler receives only the device and a size, so the side has to be set in this global
    // before the call.
    duplexScanParam = side;
    Bytes event = script::block(type, rows, ppr, bytes);
    script::reset(event);
    ASSERT_EQ(handle_scan_data(dev_.get(), static_cast<uint32_t>(event.size())), SANE_STATUS_GOOD);
  }
  // What the scan job thread does at the end of a duplex sheet.
  PageFifo *end_sheet() {
    // Kept now, because duplex_back_page puts the back page's buffer in write_fifo.
    PageFifo *front = dev_->write_fifo;
    // The decode has to precede the fill, which is sized by the bytes counted so far. A full JPEG
    // front then needs no fill, while a raw front of 100 bytes on a 300-byte page gets 200.
    if (g_jpeg_duplex) duplex_decode_front(dev_.get());
    if (!dev_->cancel_started)
      fill_page_white(dev_.get(), dev_->page_size - dev_->total_size_from_scanner);
    front->complete = 1;
    duplex_back_page(dev_.get());
    return dev_->write_fifo;
  }
  // JPEG side files carry page numbers: the front's own and the next one for the back.
  void expect_no_sheet_files(int front_page) {
    EXPECT_FALSE(script::exists(kEvenImageRawPath));
    EXPECT_FALSE(script::exists(script::jpeg_path(front_page)));
    EXPECT_FALSE(script::exists(script::jpeg_path(front_page + 1)));
    EXPECT_EQ(oddImageFile, nullptr);
    EXPECT_EQ(evenImageFile, nullptr);
  }
};

// White is a zero bit in lineart but a full byte value in gray and color.
Bytes white(size_t n, int composition) { return Bytes(n, composition == 1 ? 0x00 : 0xFF); }

// The page holds 300 bytes. The back's 60 and 40 bytes arrive around the front's 100, so both
// pages end up with 100 bytes of data and 200 of white.
TEST_F(DuplexTest, RawSheetGivesFrontThenBackPageFromTheRecordsInOrder) {
  device(2, 10, 30);
  PageFifo *front_page = script::start_page(dev_.get());
  Bytes front = script::pattern(100, 1);
  Bytes back1 = script::pattern(60, 2);
  Bytes back2 = script::pattern(40, 3);
  data(1, e_RGBPacked, 6, 10, back1);
  data(0, e_RGBPacked, 10, 10, front);
  data(1, e_RGBPacked, 4, 10, back2);
  PageFifo *back_page = end_sheet();

  ASSERT_NE(back_page, front_page);
  EXPECT_EQ(dev_->state, SANE_STATUS_GOOD);
  EXPECT_EQ(dev_->scan_page_count, 2);
  EXPECT_EQ(back_page->page_id, 2);
  EXPECT_TRUE(front_page->complete);
  EXPECT_TRUE(back_page->complete);
  EXPECT_EQ(script::page_bytes(front_page), script::concat({front, white(200, 2)}));
  EXPECT_EQ(script::page_bytes(back_page), script::concat({back1, back2, white(200, 2)}));
  EXPECT_EQ(popqueue(g_file_queue), front_page);  // queued front first
  // The count is still 2 after the call above, which hands out the front page without lowering it.
  EXPECT_EQ(g_file_queue->count, 2);
  expect_no_sheet_files(1);
}

TEST_F(DuplexTest, JpegSheetDecodesBothSidesWithTheBackSpreadOverEvents) {
  device(3, 64, 300);
  PageFifo *front_page = script::start_page(dev_.get());
  Bytes front = script::encode_jpeg(64, 300, 3, 1);
  Bytes back = script::encode_jpeg(64, 300, 3, 2);
  size_t third = back.size() / 3;
  data(1, e_JPEG, 300, 64, Bytes(back.begin(), back.begin() + static_cast<long>(third)));
  data(0, e_JPEG, 300, 64, front);
  data(1, e_JPEG, 300, 64,
       Bytes(back.begin() + static_cast<long>(third), back.begin() + static_cast<long>(2 * third)));
  // The last part runs to the end of the data, so bytes lost by dividing by three are still sent.
  data(1, e_JPEG, 300, 64, Bytes(back.begin() + static_cast<long>(2 * third), back.end()));
  PageFifo *back_page = end_sheet();

  EXPECT_EQ(dev_->state, SANE_STATUS_GOOD);
  EXPECT_EQ(back_page->page_id, 2);
  EXPECT_EQ(script::page_bytes(front_page), script::decode_jpeg(front));
  EXPECT_EQ(script::page_bytes(back_page), script::decode_jpeg(back));
  EXPECT_TRUE(back_page->complete);
  expect_no_sheet_files(1);
}

TEST_F(DuplexTest, ShortBackPageIsFilledWhiteUnlessCancelled) {
  struct Case {
    int composition;
    bool cancelled;
  };
  for (const Case &c : {Case{1, false}, Case{2, false}, Case{1, true}, Case{2, true}}) {
    // Composition and cancel flag form one number: 11 is cancelled lineart, 20 is gray without a
    // cancel.
    SCOPED_TRACE(c.composition * 10 + c.cancelled);
    // Lineart rows of 80 pixels pack to 10 bytes; gray rows of 10 pixels are 10 bytes.
    const int width = c.composition == 1 ? 80 : 10;
    device(c.composition, width, 100);
    script::start_page(dev_.get());
    // Set before the data arrives, so the sheet is closed as a cancelled one and neither side is
    // filled.
    dev_->cancel_started = c.cancelled;
    // Lineart comes in as one byte per pixel: 50 rows of 80 pixels are 4000 bytes, which pack to
    // 500.
    data(1, e_RGBPacked, 50, static_cast<uint32_t>(width),
         Bytes(static_cast<size_t>(50 * width), 0xFF));
    PageFifo *back_page = end_sheet();
    Bytes bytes = script::page_bytes(back_page);
    EXPECT_TRUE(back_page->complete);
    if (c.cancelled) {
      EXPECT_EQ(bytes.size(), 500u);
    } else {
      ASSERT_EQ(bytes.size(), 1000u);
      EXPECT_EQ(Bytes(bytes.begin() + 500, bytes.end()), white(500, c.composition));
    }
    // Files and queued pages are cleared within the loop, so that one case cannot affect the next.
    release_scan_data_files(dev_.get());
    script::drain(dev_.get());
  }
}

// The page holds 200 bytes and 300 are sent, so the first 150 fit whole and only 50 of the second
// block remain. This is not an error.
TEST_F(DuplexTest, BackSideLargerThanThePageIsCutToThePage) {
  device(2, 10, 20);
  script::start_page(dev_.get());
  Bytes back = script::pattern(150, 1);
  data(1, e_RGBPacked, 15, 10, back);
  data(1, e_RGBPacked, 15, 10, back);
  PageFifo *back_page = end_sheet();
  EXPECT_EQ(dev_->state, SANE_STATUS_GOOD);
  EXPECT_EQ(script::page_bytes(back_page),
            script::concat({back, Bytes(back.begin(), back.begin() + 50)}));
}

// A sheet without back-side data gets a white back page, never an earlier sheet's data.
TEST_F(DuplexTest, SheetWithoutBackDataGivesAWhiteBackPage) {
  device(2, 10, 20);
  script::start_page(dev_.get());
  data(0, e_RGBPacked, 20, 10, script::pattern(200, 1));
  data(1, e_RGBPacked, 20, 10, script::pattern(200, 2));
  end_sheet();
  script::start_page(dev_.get());
  data(0, e_RGBPacked, 20, 10, script::pattern(200, 3));
  PageFifo *second_back = end_sheet();
  EXPECT_EQ(dev_->state, SANE_STATUS_GOOD);
  // The first sheet took pages 1 and 2, so the second sheet's back is page 4.
  EXPECT_EQ(second_back->page_id, 4);
  EXPECT_EQ(script::page_bytes(second_back), white(200, 2));
  expect_no_sheet_files(3);
}

// The back has no JPEG stream to decode, yet the job must stay good and the page hold 1280 white
// bytes.
TEST_F(DuplexTest, JpegSheetWithoutBackDataGivesAWhiteBackPage) {
  device(2, 32, 40);
  PageFifo *front_page = script::start_page(dev_.get());
  Bytes front = script::encode_jpeg(32, 40, 1, 1);
  data(0, e_JPEG, 40, 32, front);
  PageFifo *back_page = end_sheet();
  EXPECT_EQ(dev_->state, SANE_STATUS_GOOD);
  EXPECT_EQ(script::page_bytes(front_page), script::decode_jpeg(front));
  EXPECT_EQ(script::page_bytes(back_page), white(32 * 40, 2));
  expect_no_sheet_files(1);
}

TEST_F(DuplexTest, UndecodableJpegSideFailsTheJob) {
  for (int bad_side : {0, 1}) {
    SCOPED_TRACE(bad_side);
    device(2, 32, 40);
    script::start_page(dev_.get());
    Bytes good = script::encode_jpeg(32, 40, 1, 1);
    // The first third of a valid image, so decoding starts on a real header but runs out of data.
    Bytes bad(good.begin(), good.begin() + static_cast<long>(good.size() / 3));
    data(0, e_JPEG, 40, 32, bad_side == 0 ? bad : good);
    data(1, e_JPEG, 40, 32, bad_side == 1 ? bad : good);
    PageFifo *last = end_sheet();
    EXPECT_EQ(dev_->state, SANE_STATUS_IO_ERROR);
    EXPECT_EQ(script::commands_sent(e_UnlockScanner), 1u) << "the scanner is released";
    // The page is marked complete even though the job failed.
    EXPECT_TRUE(last->complete);
    expect_no_sheet_files(1);
    script::drain(dev_.get());
  }
}

TEST_F(DuplexTest, NoBufferForTheBackPageUnlocksAndFails) {
  device(2, 10, 20);
  script::start_page(dev_.get());
  data(1, e_RGBPacked, 20, 10, script::pattern(200, 2));
  std::vector<PageFifo *> taken;
  while (PageFifo *f = get_available_fifo(dev_.get())) taken.push_back(f);
  script::reset();
  end_sheet();
  EXPECT_EQ(dev_->state, SANE_STATUS_INVAL);
  EXPECT_EQ(script::commands_sent(e_UnlockScanner), 1u);
  // The back page was not started, so only the front is counted.
  EXPECT_EQ(dev_->scan_page_count, 1);
  expect_no_sheet_files(1);
  // These buffers were taken by hand and not queued, so clearing in_use is what gives them back.
  for (PageFifo *f : taken) f->in_use = 0;
}

TEST_F(DuplexTest, MixingRawAndJpegInOneSheetEndsTheJob) {
  device(2, 10, 20);
  script::start_page(dev_.get());
  data(1, e_RGBPacked, 2, 10, script::pattern(20, 1));
  // The data() helper requires a good status, so the failing event is built and passed in
  // directly.
  duplexScanParam = 1;
  Bytes jpeg = script::block(e_JPEG, 10, 10, script::encode_jpeg(10, 10, 1, 1));
  script::reset(jpeg);
  EXPECT_EQ(handle_scan_data(dev_.get(), static_cast<uint32_t>(jpeg.size())), SANE_STATUS_IO_ERROR);
  // The error must be stored in the device as well as returned.
  EXPECT_EQ(dev_->state, SANE_STATUS_IO_ERROR);
}

}  // namespace
