// A test fixture for the scan-data handlers: the job state starts simplex and cleared, and every
// temporary file and queued page buffer a test leaves is released after it.
#ifndef TESTS_UNIT_SCAN_DATA_FIXTURE_H
#define TESTS_UNIT_SCAN_DATA_FIXTURE_H

#include <gtest/gtest.h>

#include "backend/data/job_files.h"
#include "backend/data/jpeg_page.h"
#include "backend/data/page_bounds.h"
#include "backend/data/scan_data.h"
#include "backend/data/sheet.h"
#include "backend/pages/temp_file.h"
#include "common/scan_data_script.h"

namespace script {

class ScanDataFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    g_duplex = 0;
    g_duplex_first = 0;
    g_jpeg_duplex = 0;
    duplexScanParam = 0;
  }
  void TearDown() override {
    if (dev_) {
      release_scan_data_files(dev_.get());
      drain(dev_.get());
    }
    g_duplex = 0;
  }
  DevicePtr dev_;
};

}  // namespace script

#endif
