// The fixture of the in-process job tests: the backend started for each test, one simulated
// network device opened, options set through the SANE calls, pages read to their end, and after
// each test the backend shut down with no temporary file of a job left in /tmp.
#ifndef TESTS_JOB_JOB_FIXTURE_H
#define TESTS_JOB_JOB_FIXTURE_H

#include <unistd.h>

#include <vector>

#include <gtest/gtest.h>

#include "backend/core/api.h"
#include "backend/core/front_end.h"
#include "backend/core/scan_device.h"
#include "backend/core/temp_names.h"
#include "backend/protocol/protocol.h"
#include "common/backend_temp_files.h"
#include "common/simulator.h"

class JobFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    unlink(kUnlockTickPath);
    g_unlockTick = 0;
    ASSERT_EQ(sane_xelu_printer_init(nullptr, nullptr), SANE_STATUS_GOOD);
    g_front_end = FRONT_END_OTHERS;
  }
  void TearDown() override {
    if (!exited_) {
      if (handle_ != nullptr) {
        sane_xelu_printer_cancel(handle_);
        sane_xelu_printer_close(handle_);
      }
      sane_xelu_printer_exit();
    }
    EXPECT_TRUE(temp_files::backend_temp_files().empty());
  }

  ScanDevice *open_device(const char *name = sim_run::kDevice) {
    EXPECT_EQ(sane_xelu_printer_open(name, &handle_), SANE_STATUS_GOOD);
    return static_cast<ScanDevice *>(handle_);
  }
  void set_string(int option, const char *value) {
    ASSERT_EQ(sane_xelu_printer_control_option(handle_, option, SANE_ACTION_SET_VALUE,
                                               const_cast<char *>(value), nullptr),
              SANE_STATUS_GOOD);
  }
  void set_word(int option, SANE_Word value) {
    ASSERT_EQ(
        sane_xelu_printer_control_option(handle_, option, SANE_ACTION_SET_VALUE, &value, nullptr),
        SANE_STATUS_GOOD);
  }
  // A gray window from the top left corner (mm), on a source when one is named.
  void gray_window(int resolution, double width_mm, double height_mm,
                   const char *source = nullptr) {
    if (source != nullptr) set_string(OPT_SOURCE, source);
    set_string(OPT_MODE, "Gray");
    set_word(OPT_RESOLUTION, resolution);
    set_word(OPT_BR_X, SANE_FIX(width_mm));
    set_word(OPT_BR_Y, SANE_FIX(height_mm));
  }

  // Reads the current page until a status other than GOOD (the one returned): the bytes of every
  // good read are kept, and a read that is not good delivers nothing.
  SANE_Status read_page(sim_run::Bytes *page, int chunk = 32768) {
    std::vector<SANE_Byte> buf(static_cast<size_t>(chunk));
    for (;;) {
      SANE_Int len = -1;
      SANE_Status st = sane_xelu_printer_read(handle_, buf.data(), chunk, &len);
      if (st != SANE_STATUS_GOOD) {
        EXPECT_EQ(len, 0) << "a read that is not good delivers nothing";
        return st;
      }
      page->insert(page->end(), buf.begin(), buf.begin() + len);
    }
  }

  std::vector<uint32_t> sent_codes(const sim_run::Simulator &sim) {
    return sim_run::codes(sim_run::commands(sim.received()));
  }

  // Shuts the backend down within the test (the records are gone after it).
  void exit_backend() {
    sane_xelu_printer_exit();
    exited_ = true;
  }

  SANE_Handle handle_ = nullptr;
  bool exited_ = false;
};

#endif
