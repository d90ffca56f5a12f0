// Scan jobs over the USB transport, on the scripted libusb stand-in: a close or an exit without a
// cancel, at each phase of a job, ends the job before the handle is released and the records are
// freed, and leaves no page on disk. (Run under AddressSanitizer, a job thread still reading a
// freed record or a released handle shows up here.)
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "backend/core/api.h"
#include "backend/core/scan_device.h"
#include "backend/core/temp_names.h"
#include "backend/protocol/protocol.h"
#include "backend/startup.h"
#include "common/backend_temp_files.h"
#include "fake_libusb.h"
#include "support/monotonic_clock.h"
#include "support/usb.h"

namespace {

using fake_usb::Transfer;
using temp_files::backend_temp_files;
using Bytes = std::vector<uint8_t>;

constexpr const char kConfigDir[] = "/tmp/usb-job";
constexpr const char kDeviceName[] = "libusb:001:005-QTRX7700ADN";

// One answer of the device: a 32-byte message.
Transfer message(uint32_t code, uint32_t resp = 0, uint32_t param = 0, uint32_t data_len = 0) {
  Bytes m(kScanMessageSize, 0);
  put_be32(m.data() + 4, code);
  put_be32(m.data() + 8, param);
  put_be32(m.data() + 16, resp);
  put_be32(m.data() + 20, data_len);
  return Transfer{0, m};
}

Transfer block(size_t size, uint8_t value) { return Transfer{0, Bytes(size, value)}; }

Transfer silence() { return Transfer{0, {}, -1, true}; }

// What the device answers to a flatbed job up to its first page start.
std::deque<Transfer> up_to_page_start() {
  std::deque<Transfer> in = {message(e_LockScanner),
                             message(e_SetDefaultSetting),
                             message(e_GetScanJobSettings),
                             block(kScanJobSettingsSize, 0),
                             message(e_SetScanJobSettings),
                             message(e_StartScanJob),
                             message(e_ScanJobSettings, 0, 0, kScanJobSettingsSize),
                             block(kScanJobSettingsSize, 0),
                             message(e_StartPage)};
  return in;
}

// One data event of `rows` gray rows of `width` pixels.
void add_rows(std::deque<Transfer> *in, uint32_t rows, uint32_t width) {
  const uint32_t data = rows * width;
  in->push_back(message(e_ScanData, 0, 0, static_cast<uint32_t>(kScanDataHeaderSize) + data));
  Bytes header(kScanDataHeaderSize, 0);
  put_be32(header.data() + 8, rows);
  put_be32(header.data() + 20, width);
  in->push_back(Transfer{0, header});
  for (uint32_t sent = 0; sent < data;) {
    const uint32_t piece = std::min<uint32_t>(data - sent, 10240);
    in->push_back(block(piece, 0x40));
    sent += piece;
  }
}

struct Phase {
  const char *what;
  enum Where { kUnlockPause, kLock, kData, kPageEnd } where;
  bool exit_only;  // an exit without a close first
};

class UsbJobFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_usb::reset();
    // The job thread and the front end's side wait on each other: their pauses are real here.
    fake_usb::real_waits = true;
    setenv("SANE_DEBUG_SANEI_USB", "0", 1);
    mkdir(kConfigDir, 0700);
    FILE *conf = fopen((std::string(kConfigDir) + "/xelu_printer.conf").c_str(), "w");
    ASSERT_NE(conf, nullptr);
    fputs("usb 0x1234 0x5678\n", conf);
    fclose(conf);
    setenv("SANE_CONFIG_DIR", kConfigDir, 1);
    fake_usb::Device scanner = fake_usb::scanner(1, 5);
    scanner.product_index = 2;
    scanner.product_string = "QTRX7700ADN";
    device_ = &fake_usb::plug(scanner);
    unlink(kUnlockTickPath);
    g_unlockTick = 0;
    ASSERT_EQ(sane_xelu_printer_init(nullptr, nullptr), SANE_STATUS_GOOD);
    g_front_end = FRONT_END_OTHERS;
    ASSERT_EQ(sane_xelu_printer_open(kDeviceName, &handle_), SANE_STATUS_GOOD);
    dev_ = static_cast<ScanDevice *>(handle_);
    set_word(OPT_RESOLUTION, 75);
    SANE_String_Const gray = "Gray";
    ASSERT_EQ(sane_xelu_printer_control_option(handle_, OPT_MODE, SANE_ACTION_SET_VALUE,
                                               const_cast<char *>(gray), nullptr),
              SANE_STATUS_GOOD);
    set_word(OPT_BR_X, SANE_FIX(30));
    set_word(OPT_BR_Y, SANE_FIX(20));
  }
  void TearDown() override {
    sane_xelu_printer_exit();
    EXPECT_EQ(fake_usb::open_handles(), 0);
    EXPECT_EQ(fake_usb::pending_transfers(), 0);
    EXPECT_EQ(fake_usb::contexts(), 0);
    EXPECT_TRUE(backend_temp_files().empty());
    unlink(kUnlockTickPath);
    fake_usb::reset();
  }
  void set_word(int option, SANE_Word value) {
    ASSERT_EQ(
        sane_xelu_printer_control_option(handle_, option, SANE_ACTION_SET_VALUE, &value, nullptr),
        SANE_STATUS_GOOD);
  }

  fake_usb::Device *device_ = nullptr;
  SANE_Handle handle_ = nullptr;
  ScanDevice *dev_ = nullptr;
};

class UsbJob : public UsbJobFixture, public ::testing::WithParamInterface<Phase> {};

TEST_P(UsbJob, ACloseOrExitEndsTheJobBeforeTheHandleGoes) {
  const Phase &c = GetParam();
  const uint32_t width = static_cast<uint32_t>(dev_->para.pixels_per_line);
  const uint32_t rows = static_cast<uint32_t>(dev_->para.lines);
  std::deque<Transfer> in;
  switch (c.where) {
    case Phase::kUnlockPause: {
      // An unlock a moment ago: the job waits before its lock, and never reaches the device.
      const int64_t tick = static_cast<int64_t>(time(nullptr));
      FILE *f = fopen(kUnlockTickPath, "wb");
      ASSERT_NE(f, nullptr);
      fwrite(&tick, sizeof tick, 1, f);
      fclose(f);
      break;
    }
    case Phase::kLock: in = {silence()}; break;
    case Phase::kData:
      in = up_to_page_start();
      add_rows(&in, rows / 2, width);
      in.push_back(silence());
      break;
    case Phase::kPageEnd:
      in = up_to_page_start();
      add_rows(&in, rows, width);
      in.push_back(message(e_EndPage));
      in.push_back(silence());
      break;
  }
  device_->bulk_in = in;
  const size_t released_before = device_->released.size();  // the probes of the open released too
  const bool start_waits = c.where == Phase::kUnlockPause || c.where == Phase::kLock;
  SANE_Status started = SANE_STATUS_GOOD;
  std::thread front;
  if (start_waits) {
    front = std::thread([&] { started = sane_xelu_printer_start(handle_); });
    usleep(300000);
  } else {
    ASSERT_EQ(sane_xelu_printer_start(handle_), SANE_STATUS_GOOD);
    if (c.where == Phase::kPageEnd) {
      std::vector<SANE_Byte> buf(static_cast<size_t>(dev_->page_size) + 1);
      SANE_Int len = 0;
      ASSERT_EQ(
          sane_xelu_printer_read(handle_, buf.data(), static_cast<SANE_Int>(buf.size()), &len),
          SANE_STATUS_GOOD);
      EXPECT_EQ(len, dev_->page_size);
    }
  }
  // The job's patience is some seconds; shortened here to show the paths quickly.
  dev_->transfer_deadline_ms = monotonic_ms() + 300;
  if (!c.exit_only) {
    sane_xelu_printer_close(handle_);
    EXPECT_EQ(dev_->reader_tid, pthread_t{});
    EXPECT_EQ(dev_->handle, -1);
    EXPECT_EQ(device_->released.size(), released_before + 1);
    EXPECT_TRUE(backend_temp_files().empty());
  }
  if (front.joinable()) front.join();
  if (start_waits) {
    EXPECT_EQ(started, SANE_STATUS_CANCELLED);
  }
  // TearDown's exit frees the records: nothing may run on them any more.
}

// A second open of the device while its job thread waits in a transfer: busy, and the device
// and its handle are left alone (a probe would release the handle under the pending transfer).
// The page is read whole, and the cancel, the close and the exit end the job as usual.
class UsbSecondOpen : public UsbJob {};

TEST_F(UsbSecondOpen, IsBusyWhileTheJobRunsAndTheJobGoesOn) {
  const uint32_t width = static_cast<uint32_t>(dev_->para.pixels_per_line);
  std::deque<Transfer> in = up_to_page_start();
  add_rows(&in, static_cast<uint32_t>(dev_->para.lines), width);
  in.push_back(message(e_EndPage));
  in.push_back(silence());
  device_->bulk_in = in;
  ASSERT_EQ(sane_xelu_printer_start(handle_), SANE_STATUS_GOOD);
  const int opens = device_->opens;
  const size_t released = device_->released.size();
  const int32_t connection = dev_->handle;
  SANE_Handle again = nullptr;
  EXPECT_EQ(sane_xelu_printer_open(kDeviceName, &again), SANE_STATUS_DEVICE_BUSY);
  EXPECT_EQ(again, nullptr);
  EXPECT_EQ(device_->opens, opens);
  EXPECT_EQ(device_->released.size(), released);
  EXPECT_EQ(dev_->handle, connection);
  EXPECT_EQ(dev_->job_thread_live, 1);
  std::vector<SANE_Byte> buf(static_cast<size_t>(dev_->page_size) + 1);
  SANE_Int len = 0;
  ASSERT_EQ(sane_xelu_printer_read(handle_, buf.data(), static_cast<SANE_Int>(buf.size()), &len),
            SANE_STATUS_GOOD);
  EXPECT_EQ(len, dev_->page_size);
  // The device stays silent after the page: the job's patience, shortened here, ends it.
  dev_->transfer_deadline_ms = monotonic_ms() + 300;
  EXPECT_EQ(sane_xelu_printer_read(handle_, buf.data(), static_cast<SANE_Int>(buf.size()), &len),
            SANE_STATUS_EOF);
  sane_xelu_printer_cancel(handle_);
  EXPECT_EQ(dev_->reader_tid, pthread_t{});
  EXPECT_EQ(dev_->handle, -1);
  EXPECT_EQ(device_->released.size(), released + 1);
  sane_xelu_printer_close(handle_);
}

INSTANTIATE_TEST_SUITE_P(Phases, UsbJob,
                         ::testing::Values(Phase{"unlock_pause", Phase::kUnlockPause, false},
                                           Phase{"lock", Phase::kLock, false},
                                           Phase{"data", Phase::kData, false},
                                           Phase{"data_then_exit_only", Phase::kData, true},
                                           Phase{"page_end", Phase::kPageEnd, false},
                                           Phase{"page_end_then_exit_only", Phase::kPageEnd, true}),
                         [](const ::testing::TestParamInfo<Phase> &info) {
                           return std::string(info.param.what);
                         });

// A job given up on can leave the device still sending: the rest of that job's page, its end and
// its answer to the unlock are still queued for bulk-in when the next job begins. The next job
// reads and drops them before its lock, so it reads its own replies and gets its page whole.
TEST_F(UsbJobFixture, AfterAJobGivenUpOnTheNextJobReadsItsOwnReplies) {
  const uint32_t width = static_cast<uint32_t>(dev_->para.pixels_per_line);
  const uint32_t rows = static_cast<uint32_t>(dev_->para.lines);
  std::deque<Transfer> in = up_to_page_start();
  add_rows(&in, rows / 2, width);
  in.push_back(silence());  // the device goes quiet until the job is given up on
  // What it sends after that, too late for the job.
  add_rows(&in, rows - rows / 2, width);
  in.push_back(message(e_EndPage));
  in.push_back(message(e_EndJob));
  in.push_back(message(e_UnlockScanner));
  in.push_back(Transfer{LIBUSB_ERROR_TIMEOUT, {}});  // then nothing more is queued
  // The next job, answered in turn.
  for (const Transfer &t : up_to_page_start()) in.push_back(t);
  add_rows(&in, rows, width);
  in.push_back(message(e_EndPage));
  in.push_back(message(e_EndJob));
  in.push_back(message(e_UnlockScanner));
  device_->bulk_in = in;

  ASSERT_EQ(sane_xelu_printer_start(handle_), SANE_STATUS_GOOD);
  // The job's patience is some seconds; shortened here to show the path quickly.
  dev_->transfer_deadline_ms = monotonic_ms() + 300;
  sane_xelu_printer_cancel(handle_);
  EXPECT_EQ(dev_->state, SANE_STATUS_CANCELLED);
  EXPECT_EQ(dev_->cancel_ended, 0) << "given up on, its end never seen";
  EXPECT_EQ(sane_xelu_printer_start(handle_), SANE_STATUS_DEVICE_BUSY);

  ASSERT_EQ(sane_xelu_printer_open(kDeviceName, &handle_), SANE_STATUS_GOOD);
  ASSERT_EQ(sane_xelu_printer_start(handle_), SANE_STATUS_GOOD);
  std::vector<SANE_Byte> buf(static_cast<size_t>(dev_->page_size) + 1);
  SANE_Int len = 0;
  ASSERT_EQ(sane_xelu_printer_read(handle_, buf.data(), static_cast<SANE_Int>(buf.size()), &len),
            SANE_STATUS_GOOD);
  EXPECT_EQ(len, dev_->page_size);
  const bool all_white =
      std::all_of(buf.begin(), buf.begin() + len, [](SANE_Byte b) { return b == 0xFF; });
  EXPECT_FALSE(all_white) << "the page holds the device's rows";
  EXPECT_EQ(sane_xelu_printer_read(handle_, buf.data(), static_cast<SANE_Int>(buf.size()), &len),
            SANE_STATUS_EOF);
  sane_xelu_printer_cancel(handle_);
  EXPECT_EQ(dev_->state, SANE_STATUS_GOOD);
  EXPECT_TRUE(device_->bulk_in.empty()) << "every answer was read, each by its own request";
}

}  // namespace
