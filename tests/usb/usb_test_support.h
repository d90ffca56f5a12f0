// Shared helpers of the USB layer tests: stderr capture, the attach recorder and a fixture that
// checks, after every test, that the layer gave back everything it took from libusb.
#ifndef TESTS_USB_USB_TEST_SUPPORT_H
#define TESTS_USB_USB_TEST_SUPPORT_H

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_libusb.h"
#include "support/debug.h"
#include "support/usb.h"

namespace usb_test {

// Runs fn with standard error redirected to a file and returns what was written.
inline std::string capture_stderr(const std::function<void()> &fn) {
  fflush(stderr);
  FILE *file = tmpfile();
  if (file == nullptr) {
    ADD_FAILURE() << "tmpfile failed";
    fn();
    return {};
  }
  const int saved = dup(2);
  dup2(fileno(file), 2);
  fn();
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  std::string text;
  rewind(file);
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), file)) > 0) text.append(buffer, n);
  fclose(file);
  return text;
}

inline std::vector<std::string> &attached() {
  static std::vector<std::string> names;
  return names;
}

extern "C" inline SANE_Status record_attach(const char *name) {
  attached().push_back(name);
  return SANE_STATUS_GOOD;
}

// Sets the layer's debug level for the following calls (as its init would from the environment).
inline void set_usb_level(int level) {
  sanei_debug_sanei_usb = level;
  usb_debug_level = level;
}

class UsbFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_usb::reset();
    attached().clear();
    setenv("SANE_DEBUG_SANEI_USB", "0", 1);
    com_kibrel_sanei_usb_set_timeout(30000);
  }

  void TearDown() override {
    while (usb_use_count > 0) com_kibrel_sanei_usb_exit();
    EXPECT_EQ(usb_device_count, 0);
    EXPECT_EQ(usb_context, nullptr);
    EXPECT_EQ(fake_usb::contexts(), 0);
    EXPECT_EQ(fake_usb::device_lists(), 0);
    EXPECT_EQ(fake_usb::library_references(), 0);
    EXPECT_EQ(fake_usb::open_handles(), 0);
    EXPECT_EQ(fake_usb::config_descriptors(), 0);
    EXPECT_FALSE(fake_usb::reference_underflow());
    set_usb_level(0);
    fake_usb::reset();
  }

  // Initialises the layer at a debug level and returns what it wrote.
  std::string init_at(int level) {
    setenv("SANE_DEBUG_SANEI_USB", std::to_string(level).c_str(), 1);
    return capture_stderr([] { com_kibrel_sanei_usb_init(); });
  }

  // Opens the device of that name, expecting success.
  SANE_Int open_ok(const char *name) {
    SANE_Int dn = -1;
    EXPECT_EQ(com_kibrel_sanei_usb_open(name, &dn), SANE_STATUS_GOOD) << name;
    return dn;
  }
};

}  // namespace usb_test

#endif
