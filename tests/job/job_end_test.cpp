// How jobs end when the scanner does not play along: reads that must not wait for ever, cancels,
// closes and exits that must not wait on a device for ever, and pages that must not stay on disk.
// The scan job thread talks to the simulated scanner over real TCP.
#include <pthread.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "backend/core/api.h"
#include "backend/core/job_deadline.h"
#include "backend/core/scan_device.h"
#include "backend/core/temp_names.h"
#include "backend/pages/page_fifo.h"
#include "backend/protocol/protocol.h"
#include "backend/startup.h"
#include "common/audit_log.h"
#include "common/backend_temp_files.h"
#include "common/simulator.h"
#include "job/interrupter.h"
#include "job/job_fixture.h"
#include "support/monotonic_clock.h"

namespace {

using sim_run::Bytes;
using sim_run::Simulator;

// Fails the whole test program when a call that must end does not: a hang is a failure here, not
// a wait for the suite's time-out.
class HangGuard {
 public:
  explicit HangGuard(int seconds)
      : thread_([this, seconds] {
          std::unique_lock<std::mutex> hold(lock_);
          if (!done_cv_.wait_for(hold, std::chrono::seconds(seconds), [this] { return done_; })) {
            fprintf(stderr, "hang guard: still waiting after %d s\n", seconds);
            _exit(3);
          }
        }) {}
  ~HangGuard() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      done_ = true;
    }
    done_cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex lock_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::thread thread_;
};

class JobEnd : public JobFixture {
 protected:
  // A small gray window on the given source.
  void small_gray(int resolution, const char *source = "Flatbed") {
    gray_window(resolution, 60, 60, source);
  }
  SANE_Status read_page(Bytes *page) { return JobFixture::read_page(page, 4096); }
};

// A cancel the scanner answers by ending the page and the job (no abort): the page ends without
// its fill and the job ends well, which once left a waiting read waiting for ever.
TEST_F(JobEnd, ACancelAnsweredWithAnEndOfPageEndsTheWaitingRead) {
  for (int32_t front_end : {FRONT_END_OTHERS, FRONT_END_SIMPLE_SCAN}) {
    SCOPED_TRACE(front_end);
    Simulator sim({"--delay-ms", "3", "--rows-per-block", "1", "--on-cancel", "endpage"});
    g_front_end = front_end;
    ScanDevice *dev = open_device();
    small_gray(300);
    ASSERT_EQ(sane_xelu_printer_start(handle_), SANE_STATUS_GOOD);
    HangGuard guard(60);
    SANE_Status st;
    Bytes page;
    {
      Interrupter interrupter(handle_);
      st = read_page(&page);
    }
    EXPECT_EQ(st, SANE_STATUS_CANCELLED);
    EXPECT_LT(page.size(), static_cast<size_t>(dev->page_size));
    sane_xelu_printer_cancel(handle_);
    EXPECT_EQ(dev->reader_tid, pthread_t{});
    EXPECT_TRUE(temp_files::backend_temp_files().empty());
    auto c = sent_codes(sim);
    EXPECT_EQ(std::count(c.begin(), c.end(), 3u), 1);
    sane_xelu_printer_close(handle_);
  }
}

// A page start while a page is open: the open page is ended as its end of page would have ended
// it (filled white, complete) and the next page follows whole.
TEST_F(JobEnd, APageStartWithAPageOpenEndsThatPageFirst) {
  Simulator sim({"--restart-page", "1", "--pages", "2", "--paper", "2", "--rows-per-block", "10"});
  ScanDevice *dev = open_device();
  small_gray(150, "Automatic Document Feeder");
  HangGuard guard(60);
  ASSERT_EQ(sane_xelu_printer_start(handle_), SANE_STATUS_GOOD);
  Bytes first, second;
  EXPECT_EQ(read_page(&first), SANE_STATUS_EOF);
  ASSERT_EQ(sane_xelu_printer_start(handle_), SANE_STATUS_GOOD);
  EXPECT_EQ(read_page(&second), SANE_STATUS_EOF);
  const size_t size = static_cast<size_t>(dev->page_size);
  ASSERT_EQ(first.size(), size);
  ASSERT_EQ(second.size(), size);
  // The first page got its first rows from the scanner and white for the rest; the second page
  // came whole, so it is not white where the first one is.
  const size_t half = size / 2;
  EXPECT_NE(Bytes(first.begin(), first.begin() + static_cast<long>(half)), Bytes(half, 0xFF));
  const size_t tail = size / 4;
  EXPECT_EQ(Bytes(first.end() - static_cast<long>(tail), first.end()), Bytes(tail, 0xFF));
  EXPECT_NE(
      Bytes(second.end() - static_cast<long>(tail), second.end() - static_cast<long>(tail / 2)),
      Bytes(tail / 2, 0xFF));
  EXPECT_EQ(sane_xelu_printer_start(handle_), SANE_STATUS_NO_DOCS);
  sane_xelu_printer_cancel(handle_);
  sane_xelu_printer_close(handle_);
}

// A device that stops talking, or drips a byte now and then, or ignores the cancel: the job
// thread stops waiting for it (after 30 s of silence, or 90 s of drips, from the cancel), the job
// ends CANCELLED and the scanner is sent an unlock. Without a cancel nothing of this changes the
// job.
struct UnresponsiveDevice {
  const char *what;
  std::vector<std::string> sim;
  bool cancel_during_start;  // else during the read of the first page
};

class Unresponsive : public JobEnd, public ::testing::WithParamInterface<UnresponsiveDevice> {};

TEST_P(Unresponsive, TheCancelEndsTheJobWithinItsPatience) {
  const UnresponsiveDevice &c = GetParam();
  Simulator sim(c.sim);
  ScanDevice *dev = open_device();
  small_gray(150);
  HangGuard guard(150);
  SANE_Status st;
  {
    Interrupter interrupter(handle_);
    st = sane_xelu_printer_start(handle_);
    // The cancel lands while the start waits, or (when the first page came quickly) during the
    // read of that page.
    Bytes page;
    if (!c.cancel_during_start && st == SANE_STATUS_GOOD) st = read_page(&page);
  }
  EXPECT_EQ(st, SANE_STATUS_CANCELLED);
  // The interrupted call finished the cancel: the thread is joined, the device closed.
  EXPECT_EQ(dev->reader_tid, pthread_t{});
  EXPECT_EQ(dev->handle, -1);
  EXPECT_EQ(dev->state, SANE_STATUS_CANCELLED);
  auto c_sent = sent_codes(sim);
  ASSERT_FALSE(c_sent.empty());
  EXPECT_EQ(c_sent.back(), 1u) << "the scanner is unlocked at the end";
  // A cancel whose end was never seen: a new job waits for a new open. (A job the scanner never
  // accepted had no cancel to send: it was only given up on.)
  if (dev->cancel_started) {
    EXPECT_EQ(sane_xelu_printer_start(handle_), SANE_STATUS_DEVICE_BUSY);
  }
  sane_xelu_printer_cancel(handle_);
  sane_xelu_printer_close(handle_);
}

INSTANTIATE_TEST_SUITE_P(
    Devices, Unresponsive,
    ::testing::Values(
        UnresponsiveDevice{"silent after the start", {"--stall", "command:5"}, true},
        UnresponsiveDevice{"drips bytes during the page",
                           {"--stall", "page:1", "--drip-ms", "500", "--rows-per-block", "4"},
                           false},
        UnresponsiveDevice{"ignores the cancel",
                           {"--on-cancel", "ignore", "--delay-ms", "3", "--rows-per-block", "1"},
                           false}),
    [](const ::testing::TestParamInfo<UnresponsiveDevice> &info) {
      std::string name = info.param.what;
      for (char &ch : name)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return name;
    });

// A slow but honest device, which answers the cancel only 15 s after it came: the job is waited
// for, and the device sees the whole road of a cancel on the one connection (the cancel, its
// answer, the unlock). The job ends CANCELLED as any cancelled job does, and its end was seen, so
// the next start may begin a new job.
class SlowCancelAnswer : public JobEnd, public ::testing::WithParamInterface<const char *> {};

TEST_P(SlowCancelAnswer, IsWaitedFor) {
  Simulator sim({"--delay-ms", "2", "--rows-per-block", "2", "--on-cancel", GetParam(),
                 "--cancel-after-ms", "15000"});
  ScanDevice *dev = open_device();
  small_gray(300);
  HangGuard guard(60);
  ASSERT_EQ(sane_xelu_printer_start(handle_), SANE_STATUS_GOOD);
  SANE_Byte b[100];
  SANE_Int len = 0;
  ASSERT_EQ(sane_xelu_printer_read(handle_, b, sizeof b, &len), SANE_STATUS_GOOD);
  sane_xelu_printer_cancel(handle_);
  EXPECT_EQ(dev->cancel_sent, 1);
  EXPECT_EQ(dev->cancel_ended, 1) << "the device's answer to the cancel was seen";
  EXPECT_EQ(dev->state, SANE_STATUS_CANCELLED);
  EXPECT_EQ(dev->reader_tid, pthread_t{});
  EXPECT_EQ(sane_xelu_printer_read(handle_, b, sizeof b, &len), SANE_STATUS_CANCELLED);
  auto c = sent_codes(sim);
  EXPECT_EQ(std::count(c.begin(), c.end(), 3u), 1);
  EXPECT_EQ(std::count(c.begin(), c.end(), 1u), 1) << "one unlock, after the answer";
  EXPECT_EQ(c.back(), 1u);
  EXPECT_TRUE(temp_files::backend_temp_files().empty());
}

INSTANTIATE_TEST_SUITE_P(Answers, SlowCancelAnswer, ::testing::Values("endjob", "abort:2"),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                           return std::string(info.param[0] == 'e' ? "EndOfJob" : "Abort");
                         });

// A close or exit without a cancel, at each phase of a job: the job is ended first (no job thread
// outlives its record or uses a released connection), and every page of it is released, so
// nothing of the scan stays on disk. The patience is shortened here to show the paths quickly.
struct ClosePhase {
  const char *what;
  std::vector<std::string> sim;
  bool tick_file;   // an unlock a moment ago makes the job wait before its lock
  bool wait_start;  // the close comes while the start waits
  bool also_exit;
};

class CloseDuringAJob : public JobEnd, public ::testing::WithParamInterface<ClosePhase> {};

TEST_P(CloseDuringAJob, EndsTheJobAndLeavesNothing) {
  const ClosePhase &c = GetParam();
  Simulator sim(c.sim);
  ScanDevice *dev = open_device();
  small_gray(150, "Automatic Document Feeder");
  if (c.tick_file) {
    const int64_t tick = static_cast<int64_t>(time(nullptr));
    FILE *f = fopen(kUnlockTickPath, "wb");
    ASSERT_NE(f, nullptr);
    fwrite(&tick, sizeof tick, 1, f);
    fclose(f);
  }
  HangGuard guard(60);
  SANE_Status started = SANE_STATUS_GOOD;
  std::thread front;
  if (c.wait_start) {
    front = std::thread([&] { started = sane_xelu_printer_start(handle_); });
    usleep(300000);  // the job thread is in its unlock pause or waits for the lock's answer
  } else {
    ASSERT_EQ(sane_xelu_printer_start(handle_), SANE_STATUS_GOOD);
    // Two pages are read, the third is left in the queue or still arriving.
    for (int i = 0; i < 2; ++i) {
      Bytes page;
      ASSERT_EQ(read_page(&page), SANE_STATUS_EOF);
      if (i == 0) {
        ASSERT_EQ(sane_xelu_printer_start(handle_), SANE_STATUS_GOOD);
      }
    }
  }
  dev->transfer_deadline_ms = monotonic_ms() + 500;
  sane_xelu_printer_close(handle_);
  if (front.joinable()) front.join();
  if (c.wait_start) {
    EXPECT_EQ(started, SANE_STATUS_CANCELLED);
  }
  EXPECT_EQ(dev->reader_tid, pthread_t{});
  EXPECT_EQ(dev->handle, -1);
  EXPECT_TRUE(is_empty(g_file_queue));
  EXPECT_TRUE(temp_files::backend_temp_files().empty());
  if (c.also_exit) exit_backend();
}

INSTANTIATE_TEST_SUITE_P(
    Phases, CloseDuringAJob,
    ::testing::Values(ClosePhase{"unlock pause", {}, true, true, true},
                      ClosePhase{"lock", {"--stall", "command:1"}, false, true, false},
                      ClosePhase{"data",
                                 {"--pages", "5", "--paper", "5", "--delay-ms", "2",
                                  "--rows-per-block", "2"},
                                 false,
                                 false,
                                 true},
                      ClosePhase{"pages queued, page end",
                                 {"--pages", "4", "--paper", "4", "--stall", "page-end:4"},
                                 false,
                                 false,
                                 false},
                      ClosePhase{"pages queued, then exit",
                                 {"--pages", "4", "--paper", "4", "--stall", "page-end:4"},
                                 false,
                                 false,
                                 true}),
    [](const ::testing::TestParamInfo<ClosePhase> &info) {
      std::string name = info.param.what;
      for (char &ch : name)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return name;
    });

// A page buffer that cannot be written (a full /tmp): the read delivers only bytes that reached
// the page and ends with an I/O error, never a page padded with whatever the caller's buffer held.
TEST_F(JobEnd, AFullDiskEndsTheReadWithAnErrorAndOnlyBytesWritten) {
  // Paced, so that the page has begun well before the disk is full.
  Simulator sim({"--rows-per-block", "5", "--delay-ms", "3"});
  ScanDevice *dev = open_device();
  small_gray(150);
  // A mount namespace of this process's own, with a 64 KiB file system over /tmp: the page of
  // about 120 KiB does not fit. The simulator keeps the /tmp it was started with.
  if (unshare(CLONE_NEWNS) != 0 ||
      mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("tmpfs", "/tmp", "tmpfs", 0, "size=64k") != 0)
    GTEST_SKIP() << "needs a mount namespace of its own";
  HangGuard guard(60);
  ASSERT_EQ(sane_xelu_printer_start(handle_), SANE_STATUS_GOOD);
  std::vector<SANE_Byte> buf(8192);
  size_t delivered = 0;
  SANE_Status st;
  for (;;) {
    memset(buf.data(), 0x5A, buf.size());
    SANE_Int len = -1;
    st = sane_xelu_printer_read(handle_, buf.data(), static_cast<SANE_Int>(buf.size()), &len);
    if (st != SANE_STATUS_GOOD) {
      EXPECT_EQ(len, 0);
      break;
    }
    delivered += static_cast<size_t>(len);
  }
  EXPECT_EQ(st, SANE_STATUS_IO_ERROR);
  EXPECT_LE(delivered, size_t{64} * 1024);
  EXPECT_LT(delivered, static_cast<size_t>(dev->page_size));
  sane_xelu_printer_cancel(handle_);
  sane_xelu_printer_close(handle_);
  EXPECT_EQ(umount2("/tmp", MNT_DETACH), 0);
}

// A secure model's pages still queued when the front end closes without a cancel: each page file
// is overwritten and audited before it goes, as the page buffers' own destroy does.
TEST_F(JobEnd, ACloseClearsASecureModelsQueuedPages) {
  audit_test::AuditLog log;
  ASSERT_TRUE(log.ready());
  Simulator sim({"--pages", "3", "--paper", "3", "--stall", "page-end:3"});
  ASSERT_EQ(sane_xelu_printer_open("tcp 127.0.0.2 9200-TV8850", &handle_), SANE_STATUS_GOOD);
  auto *dev = static_cast<ScanDevice *>(handle_);
  small_gray(150, "Automatic Document Feeder");
  HangGuard guard(60);
  // A secure job writes many lines: they are received while the job runs.
  int pages_started = 0;
  const std::vector<audit_test::AuditLine> lines = log.lines_written_by([&] {
    if (sane_xelu_printer_start(handle_) != SANE_STATUS_GOOD) return;
    Bytes page;
    if (read_page(&page) != SANE_STATUS_EOF) return;
    // Pages 2 and 3 are queued (the scanner goes silent after the third).
    for (int i = 0; i < 500 && dev->scan_page_count < 3; ++i) usleep(10000);
    pages_started = dev->scan_page_count;
    dev->transfer_deadline_ms = monotonic_ms() + 300;
    sane_xelu_printer_close(handle_);
  });
  ASSERT_EQ(pages_started, 3);
  for (int n : {2, 3}) {
    const std::string file = "临时文件路径=/tmp/com.xelu_printer." + std::to_string(n) + ",";
    for (const char *op : {"操作=写1", "操作=写0", "操作=删除文件"}) {
      const bool found =
          std::any_of(lines.begin(), lines.end(), [&](const audit_test::AuditLine &l) {
            return l.text.find(file) != std::string::npos && l.text.find(op) != std::string::npos;
          });
      EXPECT_TRUE(found) << "page " << n << ": " << op;
    }
  }
  EXPECT_TRUE(temp_files::backend_temp_files().empty());
}

// An exit alone, with the job still running and its pages queued: no thread outlives the records
// it runs on and no page file is left.
TEST_F(JobEnd, AnExitWithoutCancelOrCloseEndsTheJob) {
  Simulator sim({"--pages", "3", "--paper", "3", "--delay-ms", "2", "--rows-per-block", "2"});
  ScanDevice *dev = open_device();
  small_gray(150, "Automatic Document Feeder");
  HangGuard guard(60);
  ASSERT_EQ(sane_xelu_printer_start(handle_), SANE_STATUS_GOOD);
  dev->transfer_deadline_ms = monotonic_ms() + 500;
  exit_backend();
  EXPECT_TRUE(temp_files::backend_temp_files().empty());
}

}  // namespace
