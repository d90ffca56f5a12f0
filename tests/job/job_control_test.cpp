// Scan jobs in process: start, read and cancel through the backend's functions, with the scan job
// thread talking to the simulated scanner over real TCP.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <unistd.h>
#include <algorithm>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/core/api.h"
#include "backend/core/document_source.h"
#include "backend/core/scan_device.h"
#include "backend/core/temp_names.h"
#include "backend/core/wire_types.h"
#include "backend/devices/window.h"
#include "backend/job/scan_job.h"
#include "backend/pages/page_fifo.h"
#include "backend/pages/secure.h"
#include "backend/protocol/protocol.h"
#include "backend/startup.h"
#include "common/audit_log.h"
#include "common/backend_temp_files.h"
#include "common/simulator.h"
#include "common/test_support.h"
#include "job/interrupter.h"
#include "job/job_fixture.h"

namespace {

using sim_run::Bytes;
using sim_run::Simulator;

class Job : public JobFixture {
 protected:
  // A small gray flatbed window (mm), so that pages are quick.
  void small_gray(int resolution = 75) { gray_window(resolution, 30, 20); }
};

TEST_F(Job, FlatbedPageIsReadWholeThenEndOfFile) {
  Simulator sim({"--rows-per-block", "5", "--short-rows", "3"});
  ScanDevice *dev = open_device();
  small_gray();
  ASSERT_EQ(sane_xelu_printer_start(handle_), SANE_STATUS_GOOD);
  Bytes page;
  EXPECT_EQ(read_page(&page, 1000), SANE_STATUS_EOF);
  EXPECT_EQ(static_cast<int>(page.size()), dev->para.bytes_per_line * dev->para.lines);
  // The rows the scanner did not send are white.
  const size_t tail = static_cast<size_t>(3 * dev->para.bytes_per_line);
  EXPECT_EQ(Bytes(page.end() - tail, page.end()), Bytes(tail, 0xFF));
  // The next page is due and nothing is queued.
  SANE_Byte b[16];
  SANE_Int len = -1;
  EXPECT_EQ(sane_xelu_printer_read(handle_, b, sizeof b, &len), SANE_STATUS_NO_DOCS);
  EXPECT_EQ(len, 0);
  sane_xelu_printer_cancel(handle_);
  EXPECT_EQ(dev->reader_tid, pthread_t{});
  EXPECT_EQ(dev->handle, -1);
  EXPECT_EQ(sent_codes(sim),
            (std::vector<uint32_t>{e_LockScanner, e_SetDefaultSetting, e_GetScanJobSettings,
                                   e_SetScanJobSettings, e_StartScanJob, e_UnlockScanner}));
}

TEST_F(Job, ReadArgumentsFollowTheFrontEndRules) {
  Simulator sim({});
  open_device();
  small_gray();
  ASSERT_EQ(sane_xelu_printer_start(handle_), SANE_STATUS_GOOD);
  SANE_Byte b[4];
  SANE_Int len = -1;
  EXPECT_EQ(sane_xelu_printer_read(handle_, nullptr, 4, &len), SANE_STATUS_INVAL);
  EXPECT_EQ(len, 0);
  EXPECT_EQ(sane_xelu_printer_read(handle_, b, 0, &len), SANE_STATUS_GOOD);
  EXPECT_EQ(len, 0);
  EXPECT_EQ(sane_xelu_printer_read(handle_, b, 4, nullptr), SANE_STATUS_GOOD);
  EXPECT_EQ(sane_xelu_printer_start(nullptr), SANE_STATUS_INVAL);
  EXPECT_EQ(sane_xelu_printer_read(nullptr, b, 4, &len), SANE_STATUS_INVAL);
}

struct WindowCase {
  bool feeder;
  int32_t width, len, off_x, off_y;
  SANE_Status expected;
};

class WindowChecks : public Job, public ::testing::WithParamInterface<WindowCase> {};

TEST_P(WindowChecks, RefusedWindowsSendNothing) {
  const WindowCase &c = GetParam();
  Simulator sim({});
  ScanDevice *dev = open_device();
  set_string(OPT_MODE, "Gray");
  set_word(OPT_RESOLUTION, 75);
  if (c.feeder) set_string(OPT_SOURCE, "Automatic Document Feeder");
  dev->win_width = c.width;
  dev->win_len = c.len;
  dev->win_off_x = c.off_x;
  dev->win_off_y = c.off_y;
  set_parameters(dev);
  EXPECT_EQ(sane_xelu_printer_start(handle_), c.expected);
  sane_xelu_printer_cancel(handle_);
  EXPECT_EQ(sim.received().empty(), c.expected == SANE_STATUS_INVAL);
}

INSTANTIATE_TEST_SUITE_P(Windows, WindowChecks,
                         ::testing::Values(WindowCase{false, 14, 100, 0, 0, SANE_STATUS_INVAL},
                                           WindowCase{false, 100, 14, 0, 0, SANE_STATUS_INVAL},
                                           WindowCase{false, 15, 15, 0, 0, SANE_STATUS_GOOD},
                                           WindowCase{true, 196, 400, 0, 0, SANE_STATUS_INVAL},
                                           WindowCase{true, 197, 197, 0, 0, SANE_STATUS_GOOD},
                                           WindowCase{true, 300, 300, 0, 5, SANE_STATUS_INVAL},
                                           WindowCase{false, 300, 300, 0, 5, SANE_STATUS_GOOD}));

struct SettingsCase {
  bool feeder;
  int resolution;
  int32_t width, len, off_x, off_y;
  uint32_t sent_resolution, top, left, bottom, right;
};

class SettingsWritten : public Job, public ::testing::WithParamInterface<SettingsCase> {};

TEST_P(SettingsWritten, WindowIsLimitedToTheGlass) {
  const SettingsCase &c = GetParam();
  Simulator sim({"--pages", "0"});
  ScanDevice *dev = open_device();
  set_string(OPT_MODE, "Color");
  set_word(OPT_RESOLUTION, c.resolution);
  if (c.feeder) set_string(OPT_SOURCE, "Automatic Document Feeder");
  dev->win_width = c.width;
  dev->win_len = c.len;
  dev->win_off_x = c.off_x;
  dev->win_off_y = c.off_y;
  set_parameters(dev);
  // The scanner ends the job without a page: the start does not wait for ever.
  EXPECT_EQ(sane_xelu_printer_start(handle_),
            c.feeder ? SANE_STATUS_NO_DOCS : SANE_STATUS_IO_ERROR);
  sane_xelu_printer_cancel(handle_);
  auto cmds = sim_run::commands(sim.received());
  const Bytes *block = nullptr;
  for (const auto &cmd : cmds)
    if (cmd.code == e_SetScanJobSettings) block = &cmd.block;
  ASSERT_NE(block, nullptr);
  const uint8_t *b = block->data();
  EXPECT_EQ(sim_run::be32(b + 0x0c), c.sent_resolution);
  EXPECT_EQ(sim_run::be32(b + 0x40), c.top);
  EXPECT_EQ(sim_run::be32(b + 0x44), c.left);
  EXPECT_EQ(sim_run::be32(b + 0x48), c.bottom);
  EXPECT_EQ(sim_run::be32(b + 0x4c), c.right);
  EXPECT_EQ(sim_run::be32(b + 0x38), c.feeder ? uint32_t{kDocFeeder} : uint32_t{kDocFlatbed});
  EXPECT_EQ(sim_run::be32(b + 0x60), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, SettingsWritten,
    ::testing::Values(SettingsCase{false, 150, 100, 100, 900, 1200, 150, 1154, 835, 1169, 850},
                      SettingsCase{false, 200, 300, 300, 10, 20, 300, 20, 10, 320, 310},
                      SettingsCase{true, 300, 850, 1400, 0, 0, 300, 0, 0, 1400, 850},
                      SettingsCase{true, 600, 850, 1450, 0, 0, 600, 0, 0, 1400, 850}));

TEST_F(Job, JobInformationIsSentWhenAskedAndIgnoredEventsPass) {
  Simulator sim({"--lock", "33", "--events", "6,7,8,10,13"});
  open_device();
  small_gray();
  ASSERT_EQ(sane_xelu_printer_start(handle_), SANE_STATUS_GOOD);
  Bytes page;
  EXPECT_EQ(read_page(&page), SANE_STATUS_EOF);
  sane_xelu_printer_cancel(handle_);
  auto cmds = sim_run::commands(sim.received());
  ASSERT_GE(cmds.size(), 2u);
  EXPECT_EQ(cmds[1].code, e_SetJobInformation);
  ASSERT_EQ(cmds[1].block.size(), 100u);
  char host[256] = {};
  gethostname(host, sizeof host);
  EXPECT_EQ(strncmp(reinterpret_cast<const char *>(cmds[1].block.data()), host, 64), 0);
  EXPECT_EQ(sim_run::codes(cmds),
            (std::vector<uint32_t>{e_LockScanner, e_SetJobInformation, e_SetDefaultSetting,
                                   e_GetScanJobSettings, e_SetScanJobSettings, e_StartScanJob,
                                   e_UnlockScanner}));
}

TEST_F(Job, FeederWithoutFeederGoesOnAndFeederWithoutPaperUnlocks) {
  {
    Simulator sim({"--adf", "3"});
    open_device();
    small_gray();
    set_string(OPT_SOURCE, "Automatic Document Feeder");
    set_word(OPT_BR_X, SANE_FIX(60));
    set_word(OPT_BR_Y, SANE_FIX(60));
    ASSERT_EQ(sane_xelu_printer_start(handle_), SANE_STATUS_GOOD);
    Bytes page;
    EXPECT_EQ(read_page(&page), SANE_STATUS_EOF);
    // No feeder reported: the next page of the job is not waited for.
    EXPECT_EQ(sane_xelu_printer_start(handle_), SANE_STATUS_NO_DOCS);
    sane_xelu_printer_cancel(handle_);
    EXPECT_EQ(sent_codes(sim),
              (std::vector<uint32_t>{e_LockScanner, e_CheckADFStatus, e_SetDefaultSetting,
                                     e_GetScanJobSettings, e_SetScanJobSettings, e_StartScanJob,
                                     e_UnlockScanner}));
  }
  {
    Simulator sim({"--paper", "0"});
    EXPECT_EQ(sane_xelu_printer_start(handle_), SANE_STATUS_NO_DOCS);
    sane_xelu_printer_cancel(handle_);
    EXPECT_EQ(sent_codes(sim),
              (std::vector<uint32_t>{e_LockScanner, e_CheckADFStatus, e_UnlockScanner}));
  }
}

// Every 200 dpi page starts afresh: a page that brings no data is a white page of the frame,
// whatever the job before it sent.
TEST_F(Job, EmptyPageAt200DpiKeepsNothingOfTheJobBefore) {
  ScanDevice *dev = nullptr;
  for (const char *rows_missing : {"0", "100000"}) {
    SCOPED_TRACE(rows_missing);
    Simulator sim({"--layout", "xrgb", "--short-rows", rows_missing});
    if (dev == nullptr) {
      dev = open_device();
      set_string(OPT_MODE, "Color");
      set_word(OPT_RESOLUTION, 200);
      set_word(OPT_BR_X, SANE_FIX(30));
      set_word(OPT_BR_Y, SANE_FIX(20));
    }
    const size_t frame = static_cast<size_t>(dev->para.bytes_per_line) * dev->para.lines;
    ASSERT_EQ(sane_xelu_printer_start(handle_), SANE_STATUS_GOOD);
    Bytes page;
    EXPECT_EQ(read_page(&page), SANE_STATUS_EOF);
    sane_xelu_printer_cancel(handle_);
    ASSERT_EQ(page.size(), frame);
    if (std::string(rows_missing) != "0") {
      EXPECT_EQ(page, Bytes(frame, 0xFF));
      EXPECT_EQ(dev->data_type_300, e_RGBPacked);
    } else {
      EXPECT_EQ(dev->data_type_300, e_xRGBPacked);
    }
  }
}

TEST_F(Job, CancelGoesOutOnceAndTheAbortEndsTheJob) {
  Simulator sim({"--delay-ms", "2", "--rows-per-block", "2", "--pages", "1"});
  ScanDevice *dev = open_device();
  small_gray(300);
  ASSERT_EQ(sane_xelu_printer_start(handle_), SANE_STATUS_GOOD);
  SANE_Byte b[100];
  SANE_Int len = 0;
  ASSERT_EQ(sane_xelu_printer_read(handle_, b, sizeof b, &len), SANE_STATUS_GOOD);
  sane_xelu_printer_cancel(handle_);
  EXPECT_EQ(dev->cancel_started, 1);
  EXPECT_EQ(dev->cancel_sent, 1);
  EXPECT_EQ(dev->cancel_ended, 1);
  EXPECT_EQ(dev->state, SANE_STATUS_CANCELLED);
  EXPECT_EQ(dev->reader_tid, pthread_t{});
  // Under front ends other than simple-scan and EFileApp every read after a cancel says so.
  EXPECT_EQ(sane_xelu_printer_read(handle_, b, sizeof b, &len), SANE_STATUS_CANCELLED);
  EXPECT_EQ(len, 0);
  auto c = sent_codes(sim);
  EXPECT_EQ(std::count(c.begin(), c.end(), 3u), 1);
  EXPECT_EQ(c.back(), 1u);
  // A second cancel asks nothing more.
  sane_xelu_printer_cancel(handle_);
  EXPECT_EQ(sent_codes(sim), c);
}

TEST_F(Job, CancelOfAScannerThatEndsTheJobLeavesNoWaitingRead) {
  Simulator sim({"--delay-ms", "2", "--rows-per-block", "2", "--on-cancel", "endjob"});
  g_front_end = FRONT_END_SIMPLE_SCAN;
  ScanDevice *dev = open_device();
  small_gray(300);
  ASSERT_EQ(sane_xelu_printer_start(handle_), SANE_STATUS_GOOD);
  SANE_Byte b[100];
  SANE_Int len = 0;
  ASSERT_EQ(sane_xelu_printer_read(handle_, b, sizeof b, &len), SANE_STATUS_GOOD);
  sane_xelu_printer_cancel(handle_);
  EXPECT_EQ(dev->cancel_ended, 1);
  // The page never ended: the job did not end well, and the destroyed page is not touched.
  EXPECT_EQ(dev->state, SANE_STATUS_CANCELLED);
  EXPECT_NE(sane_xelu_printer_read(handle_, b, sizeof b, &len), SANE_STATUS_GOOD);
  EXPECT_EQ(len, 0);
}

// The scanner ended the cancelled job as it was asked to: the job's audit line says so, although
// the read side reports the unfinished page as cancelled.
TEST_F(Job, CancelThatTheScannerEndsWithAPageOpenIsAuditedAsEnded) {
  audit_test::AuditLog log;
  ASSERT_TRUE(log.ready());
  Simulator sim({"--delay-ms", "2", "--rows-per-block", "2", "--on-cancel", "endjob"});
  ASSERT_EQ(sane_xelu_printer_open("tcp 127.0.0.2 9200-TV8850", &handle_), SANE_STATUS_GOOD);
  auto *dev = static_cast<ScanDevice *>(handle_);
  small_gray(300);
  // A secure job writes many lines: they are received while the job runs.
  std::vector<std::string> results;
  for (const audit_test::AuditLine &line : log.lines_written_by([&] {
         if (sane_xelu_printer_start(handle_) != SANE_STATUS_GOOD) return;
         SANE_Byte b[100];
         SANE_Int len = 0;
         if (sane_xelu_printer_read(handle_, b, sizeof b, &len) != SANE_STATUS_GOOD) return;
         sane_xelu_printer_cancel(handle_);
       }))
    if (line.text.find("扫描结果=") != std::string::npos) results.push_back(line.text);
  EXPECT_EQ(dev->cancel_ended, 1);
  EXPECT_EQ(dev->state, SANE_STATUS_CANCELLED);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_NE(results[0].find(", 扫描单次作业页数=1, 扫描结果=成功"), std::string::npos)
      << results[0];
}

// scanimage cancels from its SIGINT handler, which may interrupt a read waiting for page bytes.
TEST_F(Job, CancelFromASignalHandlerDuringAWaitingReadEndsTheRead) {
  Simulator sim({"--delay-ms", "3", "--rows-per-block", "1"});
  ScanDevice *dev = open_device();
  small_gray(300);
  ASSERT_EQ(sane_xelu_printer_start(handle_), SANE_STATUS_GOOD);
  std::vector<SANE_Byte> page(static_cast<size_t>(dev->page_size));
  SANE_Int len = -1;
  SANE_Status st = SANE_STATUS_GOOD;
  {
    // Keep interrupting until the read has returned: some signal lands while it waits.
    Interrupter interrupter(handle_);
    while (st == SANE_STATUS_GOOD)
      st = sane_xelu_printer_read(handle_, page.data(), static_cast<SANE_Int>(page.size()), &len);
  }
  EXPECT_EQ(st, SANE_STATUS_CANCELLED);
  EXPECT_EQ(len, 0);
  // The interrupted read finished the cancel: thread joined, pages gone, device closed.
  EXPECT_EQ(dev->reader_tid, pthread_t{});
  EXPECT_EQ(dev->handle, -1);
  EXPECT_EQ(dev->read_fifo, nullptr);
  EXPECT_TRUE(temp_files::backend_temp_files().empty());
  auto c = sent_codes(sim);
  EXPECT_EQ(std::count(c.begin(), c.end(), 3u), 1);
}

// A second open of the device while its job thread runs is busy and changes nothing: not the
// job's fields, not its connection (the open's probe would close it under the thread). The job
// goes on, its page is read whole, and the cancel and the next job go as usual.
TEST_F(Job, ASecondOpenWhileTheJobRunsIsBusyAndTheJobGoesOn) {
  Simulator sim({"--delay-ms", "2", "--rows-per-block", "2"});
  ScanDevice *dev = open_device();
  small_gray(300);
  for (int job = 0; job < 2; ++job) {
    ASSERT_EQ(sane_xelu_printer_start(handle_), SANE_STATUS_GOOD);
    const int32_t connection = dev->handle;
    const pthread_t thread = dev->reader_tid;
    if (job == 0) {
      SANE_Handle again = nullptr;
      EXPECT_EQ(sane_xelu_printer_open(sim_run::kDevice, &again), SANE_STATUS_DEVICE_BUSY);
      EXPECT_EQ(again, nullptr);
      EXPECT_EQ(dev->handle, connection);
      EXPECT_TRUE(pthread_equal(dev->reader_tid, thread));
      EXPECT_EQ(dev->job_thread_live, 1);
      EXPECT_EQ(dev->scan_page_count, 1);
    }
    Bytes page;
    EXPECT_EQ(read_page(&page), SANE_STATUS_EOF);
    EXPECT_EQ(static_cast<int>(page.size()), dev->page_size);
    sane_xelu_printer_cancel(handle_);
    EXPECT_EQ(dev->reader_tid, pthread_t{});
    EXPECT_EQ(dev->handle, -1);
  }
  // Each job's whole exchange, on a connection of its own, and nothing else.
  EXPECT_EQ(sent_codes(sim), (std::vector<uint32_t>{0, 8, 6, 7, 2, 1, 0, 8, 6, 7, 2, 1}));
}

// An init again without an exit keeps the page queue, and the page that the running job queued in
// it is read whole.
TEST_F(Job, AnInitAgainKeepsThePageQueueOfTheRunningJob) {
  Simulator sim({"--delay-ms", "2", "--rows-per-block", "2"});
  ScanDevice *dev = open_device();
  small_gray(300);
  ASSERT_EQ(sane_xelu_printer_start(handle_), SANE_STATUS_GOOD);
  FileQueue *const queue = g_file_queue;
  ASSERT_EQ(sane_xelu_printer_init(nullptr, nullptr), SANE_STATUS_GOOD);
  g_front_end = FRONT_END_OTHERS;
  EXPECT_EQ(g_file_queue, queue);
  Bytes page;
  EXPECT_EQ(read_page(&page), SANE_STATUS_EOF);
  EXPECT_EQ(static_cast<int>(page.size()), dev->page_size);
  sane_xelu_printer_cancel(handle_);
  sane_xelu_printer_close(handle_);
  // One exit for each init: the second gives back the USB layer's second use.
  exit_backend();
  sane_xelu_printer_exit();
}

struct BrokenDevice {
  std::vector<std::string> sim;
  bool may_end_well;  // garbled but harmless: a clipped or a refused block are both sound
};

class BrokenDevices : public Job, public ::testing::WithParamInterface<BrokenDevice> {};

TEST_P(BrokenDevices, EndWithAStatusAndNoLeak) {
  Simulator sim(GetParam().sim);
  open_device();
  small_gray(150);
  // The fault ends the job at the start or while the page is read, whichever comes first.
  SANE_Status end = sane_xelu_printer_start(handle_);
  if (end == SANE_STATUS_GOOD) {
    Bytes page;
    end = read_page(&page);
  }
  if (!GetParam().may_end_well || end != SANE_STATUS_EOF) {
    EXPECT_TRUE(end == SANE_STATUS_IO_ERROR || end == SANE_STATUS_INVAL) << end;
  }
  sane_xelu_printer_cancel(handle_);
  EXPECT_EQ(static_cast<ScanDevice *>(handle_)->reader_tid, pthread_t{});
  EXPECT_EQ(static_cast<ScanDevice *>(handle_)->handle, -1);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, BrokenDevices,
    ::testing::Values(
        BrokenDevice{{"--drop-at", "1"}, false}, BrokenDevice{{"--drop-at", "3"}, false},
        BrokenDevice{{"--drop-at", "5"}, false}, BrokenDevice{{"--foreign", "9"}, false},
        BrokenDevice{{"--drop-page", "1", "--rows-per-block", "3"}, false},
        BrokenDevice{{"--block-bytes", "3000000"}, false},
        BrokenDevice{{"--header-rows-delta", "1000"}, true},
        BrokenDevice{{"--data-before-page"}, false}, BrokenDevice{{"--trailing", "77"}, true}));

struct SheetFailure {
  std::vector<std::string> sim;  // the fault, after the first sheet of three
  SANE_Status status;
};

void PrintTo(const SheetFailure &c, std::ostream *os) {
  for (const std::string &o : c.sim) *os << o << " ";
}

class FailureAfterTheFirstSheet : public Job, public ::testing::WithParamInterface<SheetFailure> {};

// A quick scanner sends the whole first sheet and fails right after it, well within one poll of
// the start: the start still answers with the page, the page is read whole, and the next start
// of the batch reports the failure, not an empty feeder.
TEST_P(FailureAfterTheFirstSheet, ComesAfterThePageAtTheNextStart) {
  std::vector<std::string> options = {"--pages", "3", "--paper", "3"};
  options.insert(options.end(), GetParam().sim.begin(), GetParam().sim.end());
  Simulator sim(options);
  ScanDevice *dev = open_device();
  gray_window(75, 60, 60, "Automatic Document Feeder");
  ASSERT_EQ(sane_xelu_printer_start(handle_), SANE_STATUS_GOOD);
  Bytes page;
  EXPECT_EQ(read_page(&page), SANE_STATUS_EOF);
  EXPECT_EQ(static_cast<int>(page.size()), dev->para.bytes_per_line * dev->para.lines);
  // The end of the page waited for the job's end: a read of the next page says how it ended.
  SANE_Byte b[16];
  SANE_Int len = -1;
  EXPECT_EQ(sane_xelu_printer_read(handle_, b, sizeof b, &len), GetParam().status);
  EXPECT_EQ(len, 0);
  EXPECT_EQ(sane_xelu_printer_start(handle_), GetParam().status);
  EXPECT_EQ(dev->scanning, 0);
  EXPECT_EQ(dev->reading, 0);
  sane_xelu_printer_cancel(handle_);
  EXPECT_EQ(dev->reader_tid, pthread_t{});
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FailureAfterTheFirstSheet,
    ::testing::Values(SheetFailure{{"--abort-page", "2,6"}, SANE_STATUS_JAMMED},
                      SheetFailure{{"--abort-page", "2,7"}, SANE_STATUS_JAMMED},
                      SheetFailure{{"--abort-page", "2,8"}, SANE_STATUS_COVER_OPEN},
                      SheetFailure{{"--abort-page", "2,4"}, SANE_STATUS_INVAL},
                      // The scanner's own end of the job with paper left still means no more.
                      SheetFailure{{"--abort-page", "2,5"}, SANE_STATUS_NO_DOCS},
                      SheetFailure{{"--pages", "1"}, SANE_STATUS_NO_DOCS}));

// The connection drops halfway through the second sheet: the first page is still read whole,
// the second page's read ends with the failure, and so does every read and start after it.
TEST_F(Job, SheetCutShortFailsItsReadAndWhatFollows) {
  Simulator sim({"--pages", "3", "--paper", "3", "--drop-page", "2", "--rows-per-block", "10"});
  ScanDevice *dev = open_device();
  gray_window(75, 60, 60, "Automatic Document Feeder");
  ASSERT_EQ(sane_xelu_printer_start(handle_), SANE_STATUS_GOOD);
  Bytes first;
  EXPECT_EQ(read_page(&first), SANE_STATUS_EOF);
  EXPECT_EQ(static_cast<int>(first.size()), dev->para.bytes_per_line * dev->para.lines);
  ASSERT_EQ(sane_xelu_printer_start(handle_), SANE_STATUS_GOOD);  // the second page began
  Bytes second;
  EXPECT_EQ(read_page(&second), SANE_STATUS_INVAL);
  SANE_Byte b[16];
  SANE_Int len = -1;
  EXPECT_EQ(sane_xelu_printer_read(handle_, b, sizeof b, &len), SANE_STATUS_INVAL);
  EXPECT_EQ(len, 0);
  EXPECT_EQ(sane_xelu_printer_start(handle_), SANE_STATUS_INVAL);
  sane_xelu_printer_cancel(handle_);
  EXPECT_EQ(dev->reader_tid, pthread_t{});
}

// The job lines (those with a result) written so far, with their syslog head.
std::vector<std::string> job_lines(audit_test::AuditLog &log) {
  std::vector<std::string> lines;
  for (const audit_test::AuditLine &line : log.drain())
    if (line.raw.find("扫描结果=") != std::string::npos) lines.push_back(line.raw);
  return lines;
}

struct AuditCase {
  std::vector<std::string> sim;
  int lines;           // job lines expected
  const char *result;  // the result word of the line
};

class SecureJob : public Job, public ::testing::WithParamInterface<AuditCase> {};

TEST_P(SecureJob, WritesOneAuditLinePerJobThatRan) {
  audit_test::AuditLog log;
  ASSERT_TRUE(log.ready());
  const AuditCase &c = GetParam();
  Simulator sim(c.sim);
  ASSERT_EQ(sane_xelu_printer_open("tcp 127.0.0.2 9200-TV8850", &handle_), SANE_STATUS_GOOD);
  small_gray();
  if (sane_xelu_printer_start(handle_) == SANE_STATUS_GOOD) {
    Bytes page;
    read_page(&page);
  }
  sane_xelu_printer_cancel(handle_);
  EXPECT_EQ(static_cast<ScanDevice *>(handle_)->secure_mode, 1);
  auto lines = job_lines(log);
  ASSERT_EQ(static_cast<int>(lines.size()), c.lines);
  if (c.lines == 0) return;
  const std::string &line = lines[0];
  EXPECT_EQ(line.rfind("<134>", 0), 0u) << line;  // LOG_LOCAL0 | LOG_INFO
  EXPECT_NE(line.find(" kibrel: [scan_log] ["), std::string::npos) << line;
  EXPECT_NE(line.find("]:扫描仪=XELU_TV8850(tcp 127.0.0.2 9200-TV8850), 用户名="),
            std::string::npos)
      << line;
  EXPECT_NE(line.find(", 扫描单次作业页数=1, 扫描结果=" + std::string(c.result)), std::string::npos)
      << line;
}

INSTANTIATE_TEST_SUITE_P(Audit, SecureJob,
                         ::testing::Values(AuditCase{{}, 1, "成功"},
                                           AuditCase{
                                               {"--abort-page", "2,7", "--pages", "2"}, 1, "失败"},
                                           AuditCase{{"--lock", "6"}, 0, ""}));

TEST(UnlockGuard, WaitsOutTheRestOfFiveSecondsAfterAnotherProcessUnlocked) {
  struct Case {
    bool file;
    int64_t age;  // seconds between the recorded unlock and now
    uint32_t wait;
  } cases[] = {{false, 0, 0}, {true, 2, 3}, {true, 0, 5},
               {true, 5, 0},  {true, 9, 0}, {true, -30, 0}};
  const int64_t now = 1700000000;
  for (const Case &c : cases) {
    g_unlockTick = 0;
    unlink(kUnlockTickPath);
    if (c.file) {
      int64_t tick = now - c.age;
      int fd = open(kUnlockTickPath, O_CREAT | O_WRONLY | O_TRUNC, 0600);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(write(fd, &tick, sizeof tick), 8);
      close(fd);
    }
    EXPECT_EQ(unlock_guard_wait(now), c.wait) << c.age;
    if (c.file) {
      EXPECT_EQ(g_unlockTick, now - c.age);
    }
  }
  // Once this process knows an unlock, the file is not read again.
  g_unlockTick = now;
  EXPECT_EQ(unlock_guard_wait(now), 0u);
  g_unlockTick = 0;
  unlink(kUnlockTickPath);
}

TEST(UnlockGuard, OnlyARegularFileAtTheTickPathCounts) {
  // Anyone may plant something at the fixed name in /tmp; none of it may hold up or steer a job.
  const int64_t now = 1700000000;
  const int64_t two_seconds_ago = now - 2;
  const char *const target = "/tmp/unlock-tick-target";
  int fd = open(target, O_CREAT | O_WRONLY | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, &two_seconds_ago, sizeof two_seconds_ago), 8);
  close(fd);
  struct Case {
    const char *what;
    int (*plant)(const char *path);
  } cases[] = {
      {"fifo without a writer", [](const char *path) { return mkfifo(path, 0666); }},
      {"directory", [](const char *path) { return mkdir(path, 0777); }},
      {"link to a tick file",
       [](const char *path) { return symlink("/tmp/unlock-tick-target", path); }},
  };
  for (const Case &c : cases) {
    unlink(kUnlockTickPath);
    rmdir(kUnlockTickPath);
    ASSERT_EQ(c.plant(kUnlockTickPath), 0) << c.what;
    // In a child, so that a guard that blocks fails the case instead of hanging the test.
    const test_support::ChildResult r = test_support::run_in_child([now](int out) {
      alarm(10);
      g_unlockTick = 0;
      const uint32_t wait = unlock_guard_wait(now);
      dprintf(out, "%u %lld", wait, static_cast<long long>(g_unlockTick));
      return 0;
    });
    EXPECT_EQ(r.exit_code, 0) << c.what << ": the guard blocked";
    EXPECT_EQ(r.output, "0 0") << c.what;
  }
  unlink(kUnlockTickPath);
  rmdir(kUnlockTickPath);
  unlink(target);
}

TEST(AuditLine, NamesModelUserPagesAndResult) {
  char line[1024];
  format_job_audit_line(line, sizeof line, "2027-01-01 04:00:00", "host", "XELU_TV8850(x)", "alice",
                        3, true);
  EXPECT_STREQ(line,
               "[scan_log] [2027-01-01 04:00:00 host]:扫描仪=XELU_TV8850(x), 用户名=alice, "
               "扫描单次作业页数=3, 扫描结果=成功");
  format_job_audit_line(line, sizeof line, "d", "h", "m", " ", 0, false);
  EXPECT_NE(strstr(line, "扫描结果=失败"), nullptr);
  const std::string long_model(2000, 'M');
  format_job_audit_line(line, sizeof line, "d", "h", long_model.c_str(), "u", 1, true);
  EXPECT_EQ(strlen(line), 1023u);
}

}  // namespace
