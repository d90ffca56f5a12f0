// The USB transport on the scripted libusb: requests and their fault mapping, open attempts,
// close, reachability and configuration lines with their time-outs.
#include <pthread.h>
#include <string.h>

#include <memory>
#include <string>

#include "backend/core/job_deadline.h"
#include "backend/core/scan_device.h"
#include "support/monotonic_clock.h"
#include "transport/usb_transport.h"
#include "usb_test_support.h"

namespace {

using fake_usb::Device;
using fake_usb::Transfer;
using usb_test::attached;
using usb_test::capture_stderr;
using usb_test::record_attach;

class UsbTransport : public usb_test::UsbFixture {
 protected:
  void SetUp() override {
    UsbFixture::SetUp();
    dev = std::make_unique<ScanDevice>();
    name = "libusb:001:005-XELU";
    dev->sane.name = name.c_str();
    dev->handle = -1;
  }
  void TearDown() override {
    sanei_debug_xelu_printer = 0;
    UsbFixture::TearDown();
  }

  Device &plug_and_open() {
    Device &d = fake_usb::plug(fake_usb::scanner());
    init_at(0);
    EXPECT_EQ(usb_dev_open(dev.get()), SANE_STATUS_GOOD);
    EXPECT_EQ(dev->handle, 0);
    return d;
  }

  std::unique_ptr<ScanDevice> dev;
  std::string name;
};

std::vector<uint8_t> bytes(size_t n, uint8_t first) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(first + i);
  return v;
}

TEST_F(UsbTransport, RequestsWriteThenReadAndMapEveryFaultToIoError) {
  struct Case {
    const char *what;
    bool command;
    size_t command_length;
    bool reply;
    bool reply_length;
    std::vector<Transfer> out;
    std::vector<Transfer> in;
    SANE_Status status;
    size_t written;       // bytes the device took
    size_t reads;         // bulk-in attempts
    size_t final_length;  // reply length afterwards (32 when not touched)
    const char *message;  // at level 1, or ""
  };
  // clang-format off
  const Case cases[] = {
      {"command and reply", true, 32, true, true, {}, {Transfer{0, bytes(32, 0x40)}}, SANE_STATUS_GOOD,
       32, 1, 32, ""},
      {"short reply is good", true, 32, true, true, {}, {Transfer{0, bytes(20, 0x40)}},
       SANE_STATUS_GOOD, 32, 1, 20, ""},
      {"command only", true, 32, false, false, {}, {}, SANE_STATUS_GOOD, 32, 0, 32, ""},
      {"reply buffer without a length pointer", true, 32, true, false, {}, {}, SANE_STATUS_GOOD, 32,
       0, 32, ""},
      {"zero command length goes straight to the read", true, 0, true, true, {},
       {Transfer{0, bytes(8, 1)}}, SANE_STATUS_GOOD, 0, 1, 8, ""},
      {"reply only", false, 0, true, true, {}, {Transfer{0, bytes(32, 0x40)}}, SANE_STATUS_GOOD, 0, 1,
       32, ""},
      {"partial write", true, 32, true, true, {Transfer{0, {}, 16}}, {}, SANE_STATUS_IO_ERROR, 16, 0,
       32, "usb_dev_request: com_kibrel_sanei_usb_write_bulk: wanted 32 bytes, wrote 16 bytes\n"},
      {"failed write", true, 32, true, true, {Transfer{LIBUSB_ERROR_IO, {}, 0}}, {},
       SANE_STATUS_IO_ERROR, 0, 0, 32,
       "usb_dev_request: com_kibrel_sanei_usb_write_bulk: Error during device I/O\n"},
      {"empty reply", true, 32, true, true, {}, {Transfer{0, {}}}, SANE_STATUS_IO_ERROR, 32, 1, 0,
       "usb_dev_request: com_kibrel_sanei_usb_read_bulk: End of file reached\n"},
      {"dead device", false, 0, true, true, {}, {}, SANE_STATUS_IO_ERROR, 0, 6, 0,
       "usb_dev_request: com_kibrel_sanei_usb_read_bulk: Error during device I/O\n"},
  };
  // clang-format on
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    fake_usb::reset();
    Device &d = plug_and_open();
    d.bulk_out.assign(c.out.begin(), c.out.end());
    d.bulk_in.assign(c.in.begin(), c.in.end());
    com_kibrel_sanei_usb_set_timeout(5);
    const std::vector<uint8_t> command = bytes(32, 0x10);
    std::vector<uint8_t> reply(32, 0xee);
    size_t length = 32;
    sanei_debug_xelu_printer = 1;
    const std::string log = capture_stderr([&] {
      EXPECT_EQ(
          usb_dev_request(dev.get(), c.command ? command.data() : nullptr, c.command_length,
                          c.reply ? reply.data() : nullptr, c.reply_length ? &length : nullptr),
          c.status);
    });
    sanei_debug_xelu_printer = 0;
    EXPECT_EQ(log, *c.message ? std::string("[xelu_printer] ") + c.message : "");
    size_t written = 0;
    for (const auto &w : d.written) written += w.size();
    EXPECT_EQ(written, c.written);
    EXPECT_EQ(d.written.size(), c.command && c.command_length ? 1u : 0u);
    EXPECT_EQ(d.bulk_in_timeouts, std::vector<unsigned>(c.reads, 180000u));
    EXPECT_EQ(length, c.final_length);
    if (c.status == SANE_STATUS_GOOD && c.reads == 1) {
      EXPECT_EQ(memcmp(reply.data(), c.in[0].data.data(), c.final_length), 0);
    }
    if (c.reads == 0) {
      EXPECT_EQ(reply, std::vector<uint8_t>(32, 0xee)) << "reply touched";
    }
    EXPECT_EQ(usb_transfer_timeout_ms, 180000);
    usb_dev_close(dev.get());
    com_kibrel_sanei_usb_exit();
  }
}

TEST_F(UsbTransport, RequestsOnAClosedOrMissingDeviceFail) {
  fake_usb::plug(fake_usb::scanner());
  init_at(0);
  const uint8_t command[32] = {};
  uint8_t reply[32];
  size_t length = 32;
  EXPECT_EQ(usb_dev_request(dev.get(), command, 32, reply, &length), SANE_STATUS_IO_ERROR);
  EXPECT_EQ(usb_dev_request(dev.get(), nullptr, 0, reply, &length), SANE_STATUS_IO_ERROR);
  EXPECT_EQ(length, 32u);
  EXPECT_EQ(usb_dev_request(nullptr, command, 32, reply, &length), SANE_STATUS_IO_ERROR);
  EXPECT_EQ(usb_transfer_timeout_ms, 180000);
  // An index that is in the table but closed.
  dev->handle = 0;
  EXPECT_EQ(usb_dev_request(dev.get(), command, 32, reply, &length), SANE_STATUS_IO_ERROR);
  EXPECT_EQ(usb_dev_request(dev.get(), nullptr, 0, reply, &length), SANE_STATUS_IO_ERROR);
  dev->handle = -1;
}

TEST_F(UsbTransport, OpenTriesThreeTimesOneSecondApart) {
  Device &d = fake_usb::plug(fake_usb::scanner());
  init_at(0);

  d.open_errors = {LIBUSB_ERROR_BUSY};
  sanei_debug_xelu_printer = 1;
  std::string log = capture_stderr([&] { EXPECT_EQ(usb_dev_open(dev.get()), SANE_STATUS_GOOD); });
  EXPECT_EQ(log,
            "[xelu_printer] usb_dev_open: com_kibrel_sanei_usb_open(libusb:001:005-XELU): "
            "Device busy\n");
  EXPECT_EQ(fake_usb::sleeps(), std::vector<unsigned>{1});
  EXPECT_EQ(dev->handle, 0);

  // Open already: nothing reaches the USB layer.
  const int opens = d.opens;
  sanei_debug_xelu_printer = 3;
  log = capture_stderr([&] { EXPECT_EQ(usb_dev_open(dev.get()), SANE_STATUS_GOOD); });
  EXPECT_NE(log.find("usb_dev_open: has been opened 0x"), std::string::npos);
  EXPECT_EQ(d.opens, opens);
  EXPECT_EQ(dev->handle, 0);

  log = capture_stderr([&] { usb_dev_close(dev.get()); });
  EXPECT_NE(log.find("usb_dev_close: closing dev 0x"), std::string::npos);
  EXPECT_EQ(dev->handle, -1);
  EXPECT_EQ(d.alt_settings_set, (std::vector<std::pair<int, int>>{{0, 0}}));
  EXPECT_EQ(fake_usb::open_handles(), 0);

  // Never opens: the third attempt's status after three sleeps.
  fake_usb::sleeps().clear();
  d.open_errors = {LIBUSB_ERROR_BUSY, LIBUSB_ERROR_IO, LIBUSB_ERROR_ACCESS};
  sanei_debug_xelu_printer = 1;
  log = capture_stderr([&] { EXPECT_EQ(usb_dev_open(dev.get()), SANE_STATUS_ACCESS_DENIED); });
  EXPECT_EQ(fake_usb::sleeps(), (std::vector<unsigned>{1, 1, 1}));
  EXPECT_EQ(dev->handle, -1);
  EXPECT_NE(log.find("usb_dev_open: com_kibrel_sanei_usb_open(libusb:001:005-XELU): Access to "
                     "resource has been denied\n"),
            std::string::npos);

  // A name not in the table.
  fake_usb::sleeps().clear();
  name = "libusb:009:009";
  dev->sane.name = name.c_str();
  EXPECT_EQ(usb_dev_open(dev.get()), SANE_STATUS_INVAL);
  EXPECT_EQ(fake_usb::sleeps().size(), 3u);
  dev->sane.name = nullptr;
  EXPECT_EQ(usb_dev_open(dev.get()), SANE_STATUS_INVAL);
  EXPECT_EQ(usb_dev_open(nullptr), SANE_STATUS_INVAL);
}

TEST_F(UsbTransport, ClosingAClosedDeviceReachesTheLayerWithIndexMinusOne) {
  fake_usb::plug(fake_usb::scanner());
  init_at(0);
  usb_test::set_usb_level(1);
  const std::string log = capture_stderr([&] { usb_dev_close(dev.get()); });
  EXPECT_NE(
      log.find("com_kibrel_sanei_usb_set_altinterface: dn >= device number || dn < 0, dn=-1\n"),
      std::string::npos);
  EXPECT_NE(log.find("com_kibrel_sanei_usb_close: dn >= device number || dn < 0\n"),
            std::string::npos);
  EXPECT_EQ(dev->handle, -1);
  usb_dev_close(nullptr);
}

// What a scan job thread does in these tests: one request on the device, then it returns.
struct JobThread {
  ScanDevice *dev;
  SANE_Status status = SANE_STATUS_GOOD;

  static void *run(void *self) {
    auto *job = static_cast<JobThread *>(self);
    uint8_t reply[32];
    size_t length = sizeof reply;
    job->status = usb_dev_request(job->dev, nullptr, 0, reply, &length);
    job->dev->job_thread_ended = 1;
    return nullptr;
  }
};

TEST_F(UsbTransport, ACloseDuringAJobEndsTheJobFirstAndReleasesTheHandleAfterIt) {
  Device &d = plug_and_open();
  // The device never answers the job thread's read.
  d.bulk_in = {Transfer{0, {}, -1, true}};
  // The job's patience is normally some seconds; here it is short, to show the path.
  dev->transfer_deadline_ms = monotonic_ms() + 300;
  JobThread job{dev.get()};
  dev->job_thread_ended = 0;
  dev->scanning = 1;  // the scanner has accepted the job
  pthread_t tid;
  ASSERT_EQ(pthread_create(&tid, nullptr, JobThread::run, &job), 0);
  dev->reader_tid = tid;
  dev->job_thread_live = 1;

  usb_dev_close(dev.get());

  // The close waited for the thread: its pending transfer was given up at the deadline, and
  // only then was the handle released.
  EXPECT_EQ(dev->reader_tid, pthread_t{});
  EXPECT_EQ(job.status, SANE_STATUS_IO_ERROR);
  EXPECT_EQ(dev->cancel_started, 1);
  EXPECT_EQ(dev->handle, -1);
  EXPECT_EQ(d.released, std::vector<int>{0});
  EXPECT_EQ(usb_device_table[0].is_open, 0);
  // A transfer given up on is not tried again and clears no halt on a device that does not answer.
  EXPECT_EQ(d.bulk_in_timeouts.size(), 1u);
  EXPECT_TRUE(d.halts_cleared.empty());
  EXPECT_EQ(fake_usb::pending_transfers(), 0);
  EXPECT_EQ(fake_usb::open_handles(), 0);
}

TEST_F(UsbTransport, TransfersAfterTheDeadlineAreRefusedAndAFreshDeadlineLetsThemGoAgain) {
  Device &d = plug_and_open();
  dev->transfer_deadline_ms = monotonic_ms() - 1;
  d.bulk_in = {Transfer{0, {1, 2}}};
  uint8_t reply[2];
  size_t length = 2;
  EXPECT_EQ(usb_dev_request(dev.get(), nullptr, 0, reply, &length), SANE_STATUS_IO_ERROR);
  EXPECT_TRUE(d.bulk_in_timeouts.empty());  // nothing reached the device
  // The unlock of an abandoned job gets a little time of its own: its transfer time-out is
  // bounded by it.
  dev->transfer_deadline_ms = monotonic_ms() + 2000;
  length = 2;
  EXPECT_EQ(usb_dev_request(dev.get(), nullptr, 0, reply, &length), SANE_STATUS_GOOD);
  ASSERT_EQ(d.bulk_in_timeouts.size(), 1u);
  EXPECT_LE(d.bulk_in_timeouts[0], 2000u);
  EXPECT_GT(d.bulk_in_timeouts[0], 0u);
  dev->transfer_deadline_ms = 0;
  usb_dev_close(dev.get());
}

// While a job that is to end waits for its device, each reply tells the job's patience that the
// device was heard, which counts its silence again; a read that brings nothing does not.
TEST_F(UsbTransport, AReplyCountsTheDevicesSilenceAgain) {
  Device &d = plug_and_open();
  const int64_t cancelled = monotonic_ms() - 29000;  // the cancel went out 29 s ago
  dev->patience_from_ms = cancelled;
  dev->transfer_deadline_ms = patience_deadline(cancelled, 0);
  d.bulk_in = {Transfer{0, {1, 2}}};
  uint8_t reply[2];
  size_t length = 2;
  const int64_t before = monotonic_ms();
  EXPECT_EQ(usb_dev_request(dev.get(), nullptr, 0, reply, &length), SANE_STATUS_GOOD);
  const int64_t heard = dev->device_heard_ms;
  EXPECT_GE(heard, before);
  EXPECT_EQ(dev->transfer_deadline_ms, patience_deadline(cancelled, heard));
  EXPECT_GT(dev->transfer_deadline_ms, patience_deadline(cancelled, 0));
  // Nothing comes (the read times out): the silence goes on counting from the last reply.
  length = 2;
  EXPECT_EQ(usb_dev_request(dev.get(), nullptr, 0, reply, &length), SANE_STATUS_IO_ERROR);
  EXPECT_EQ(dev->device_heard_ms, heard);
  EXPECT_EQ(dev->transfer_deadline_ms, patience_deadline(cancelled, heard));
  clear_job_deadline(dev.get());
  usb_dev_close(dev.get());
}

// After a job given up on, what the device still has queued for bulk-in is that job's: the next
// request reads and drops it (reads that wait a short time each) and then reads its own reply.
// Only once: later requests read as ever.
TEST_F(UsbTransport, AfterAJobGivenUpOnTheNextRequestDropsWhatIsStillQueued) {
  Device &d = plug_and_open();
  const std::vector<uint8_t> own(32, 0x11);
  d.bulk_in = {Transfer{0, std::vector<uint8_t>(10240, 0xEE)}, Transfer{0, {0xEE, 0xEE, 0xEE}},
               Transfer{LIBUSB_ERROR_TIMEOUT, {}}, Transfer{0, own}, Transfer{0, {0x22}}};
  dev->job_given_up = 1;
  const std::vector<uint8_t> command(32, 0);
  uint8_t reply[32] = {};
  size_t length = sizeof reply;
  EXPECT_EQ(usb_dev_request(dev.get(), command.data(), command.size(), reply, &length),
            SANE_STATUS_GOOD);
  EXPECT_EQ(std::vector<uint8_t>(reply, reply + length), own);
  EXPECT_EQ(dev->job_given_up, 0);
  ASSERT_EQ(d.bulk_in_timeouts.size(), 4u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(d.bulk_in_timeouts[i], 100u) << "a short read";
  EXPECT_TRUE(d.halts_cleared.empty());
  length = sizeof reply;
  EXPECT_EQ(usb_dev_request(dev.get(), nullptr, 0, reply, &length), SANE_STATUS_GOOD);
  EXPECT_EQ(length, 1u);
  EXPECT_EQ(reply[0], 0x22);
  usb_dev_close(dev.get());
}

TEST_F(UsbTransport, ConnStateRescansAndLooksTheNameUp) {
  fake_usb::plug(fake_usb::scanner());
  init_at(0);
  EXPECT_EQ(usb_dev_conn_state(dev.get()), 1);
  EXPECT_EQ(usb_use_count, 2);
  name = "libusb:002:001";
  dev->sane.name = name.c_str();
  EXPECT_EQ(usb_dev_conn_state(dev.get()), 0);
  EXPECT_EQ(usb_dev_conn_state(nullptr), 0);
}

std::vector<int> g_timeouts_during_attach;

extern "C" SANE_Status attach_noting_timeout(const char *name) {
  g_timeouts_during_attach.push_back(usb_transfer_timeout_ms);
  return record_attach(name);
}

TEST_F(UsbTransport, ConfigureDeviceAttachesWithAShortTimeoutAndRestoresTheDefault) {
  Device d = fake_usb::scanner();
  d.product_index = 2;
  d.product_string = "XELU";
  fake_usb::plug(d);
  init_at(0);
  g_timeouts_during_attach.clear();
  for (const char *line : {"usb 0x1234 0x5678", "libusb:001:005-XELU", "usb"}) {
    com_kibrel_sanei_usb_set_timeout(180000);
    EXPECT_EQ(usb_configure_device(line, attach_noting_timeout), 0);
    EXPECT_EQ(usb_transfer_timeout_ms, 30000);
  }
  EXPECT_EQ(attached(), (std::vector<std::string>{"libusb:001:005-XELU", "libusb:001:005-XELU"}));
  EXPECT_EQ(g_timeouts_during_attach, (std::vector<int>{1000, 1000}));
  // The attached name opens the device.
  EXPECT_EQ(usb_dev_open(dev.get()), SANE_STATUS_GOOD);
  usb_dev_close(dev.get());
}

}  // namespace
