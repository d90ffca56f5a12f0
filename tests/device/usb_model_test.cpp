// The model of a USB device named without one: its product string, read through a libusb context
// of the inquiry's own (here the scripted libusb stand-in), or "Scanner" on every failure, with
// every libusb object given back.
#include <stdlib.h>

#include <string>

#include <gtest/gtest.h>

#include "backend/core/model_table.h"
#include "backend/devices/inquiry.h"
#include "common/test_device.h"
#include "support/debug.h"
#include "usb/usb_test_support.h"

namespace {

using test_device::DevicePtr;
using test_device::FrontEndScope;
using test_device::inquire;

// The log text up to the error code, its odd closing quote included. The checks append the code
// and a newline, so a failed open has to end in "-3".
constexpr const char kFallback[] =
    "failed to get modelName. You have to fix it later when you see this log here.\" ";

// Zero cannot serve as this marker, because several cases expect a logged 0.
constexpr int kNoFallback = 1;  // libusb codes are never positive

// One scripted lookup: the name asked for, the fault or product string put in place, and the model
// and log line that must result.
struct Case {
  const char *label;
  const char *name;
  // A plain function pointer, so the lambdas capture nothing; faults that belong to no single
  // device are set through the fake_usb globals instead.
  void (*script)(fake_usb::Device &device);
  // Null stands for the truncated text, which is computed in the loop.
  const char *model;
  int error_in_log;  // code in the fallback line (0 or a libusb error), kNoFallback for none
};

void plain(fake_usb::Device &) {}

TEST(UsbModelLookup, ProductStringOrScanner) {
  const Case cases[] = {
      {"product string", "libusb:001:004", plain, "QTRX7700ADN", kNoFallback},
      {"blanks kept", "libusb:001:004",
       [](fake_usb::Device &d) { d.product_string = "kavrel 5501MF"; }, "kavrel 5501MF",
       kNoFallback},
      {"cut to 63", "libusb:001:004",
       [](fake_usb::Device &d) { d.product_string = "QTRX8100ADN" + std::string(100, 'z'); },
       nullptr, kNoFallback},
      {"other address", "libusb:001:005", plain, "Scanner", 0},
      {"address written otherwise", "libusb:1:4", plain, "Scanner", 0},
      {"no product string", "libusb:001:004", [](fake_usb::Device &d) { d.product_index = 0; },
       "Scanner", 0},
      {"string read fails", "libusb:001:004",
       [](fake_usb::Device &d) { d.string_error = LIBUSB_ERROR_PIPE; }, "Scanner", 0},
      {"descriptor fails", "libusb:001:004",
       [](fake_usb::Device &d) { d.descriptor_error = LIBUSB_ERROR_IO; }, "Scanner",
       LIBUSB_ERROR_IO},
      {"open fails", "libusb:001:004",
       [](fake_usb::Device &d) { d.open_errors = {LIBUSB_ERROR_ACCESS}; }, "Scanner",
       LIBUSB_ERROR_ACCESS},
      {"init fails", "libusb:001:004",
       [](fake_usb::Device &) { fake_usb::init_error = LIBUSB_ERROR_NO_MEM; }, "Scanner",
       LIBUSB_ERROR_NO_MEM},
      {"list fails", "libusb:001:004",
       [](fake_usb::Device &) { fake_usb::list_error = LIBUSB_ERROR_NO_MEM; }, "Scanner", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    fake_usb::reset();
    // An earlier case may have set either error, so both are cleared before this case's script
    // runs.
    fake_usb::init_error = 0;
    fake_usb::list_error = 0;
    // A neighbour on the same bus, plugged in first, gives the lookup a device whose address must
    // not match.
    fake_usb::plug(fake_usb::scanner(1, 3));
    fake_usb::Device device = fake_usb::scanner(1, 4);
    device.product_index = 2;
    device.product_string = "QTRX7700ADN";
    // Runs after the defaults, so it overrides only what its case needs, and before the device is
    // plugged in.
    c.script(device);
    fake_usb::plug(device);

    char *model = nullptr;
    // Debug output is on just for this call, since the log checks below read what it writes to
    // stderr.
    sanei_debug_xelu_printer = 1;
    const std::string log =
        usb_test::capture_stderr([&] { model = get_model_name_with_libusb_address(c.name); });
    sanei_debug_xelu_printer = 0;
    // Stops here on null, which the string comparison below could not take.
    ASSERT_NE(model, nullptr);
    // The 11 characters of the name plus 52 of the 100 'z' make 63.
    const std::string expected =
        c.model != nullptr ? c.model : "QTRX8100ADN" + std::string(63 - 11, 'z');
    EXPECT_EQ(model, expected);
    // The returned string belongs to the caller.
    free(model);

    // Expected in every case, even when libusb fails to initialise, so the target must be logged
    // before that step can end the lookup.
    EXPECT_NE(log.find(std::string("get_model_name_with_libusb_address: HAVE_LIBUSB_1_0, target ") +
                       c.name + "\n"),
              std::string::npos)
        << log;
    const size_t fallback = log.find(kFallback);
    if (c.error_in_log == kNoFallback) {
      EXPECT_EQ(fallback, std::string::npos) << log;
    } else {
      // The newline pins the whole number: without it, an expected -1 would also be found in -11.
      EXPECT_NE(log.find(kFallback + std::to_string(c.error_in_log) + "\n"), std::string::npos)
          << log;
    }
    // Every context, list, reference and handle is given back.
    EXPECT_EQ(fake_usb::contexts(), 0);
    EXPECT_EQ(fake_usb::device_lists(), 0);
    EXPECT_EQ(fake_usb::open_handles(), 0);
    EXPECT_EQ(fake_usb::library_references(), 0);
    EXPECT_FALSE(fake_usb::reference_underflow());
  }
  // The last case leaves list_error set, and the next test does not assign these globals itself.
  fake_usb::init_error = 0;
  fake_usb::list_error = 0;
  fake_usb::reset();
}

// Follows a looked-up model through dev_inquiry into the record's model text, its source
// capability and its row in the model table.
TEST(UsbModelLookup, TheLookedUpModelDecidesCapabilityAndRow) {
  struct Row {
    int32_t front_end;
    const char *product;
    const char *sane_model;
    int source_cap;
    int row;
  } rows[] = {
      {FRONT_END_OTHERS, "QTRX8100ADN", "XELU_QTRX8100ADN(libusb:002:007)", 2, 34},
      // Blanks are kept for a looked-up model, so the flatbed series and the row match.
      {FRONT_END_XSANE, "kavrel 5501MF", "kavrel 5501MF", 0, 36},
      {FRONT_END_SIMPLE_SCAN, "", "XELU_(libusb:002:007)", 1, -1},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.product);
    fake_usb::reset();
    fake_usb::Device device = fake_usb::scanner(2, 7);
    device.product_index = 1;
    device.product_string = r.product;
    fake_usb::plug(device);
    // Must precede the inquiry, which runs under these globals; being declared first, it also
    // restores them only after the record is freed.
    FrontEndScope scope(r.front_end, false);
    DevicePtr dev = inquire("libusb:002:007");
    EXPECT_STREQ(dev->sane.model, r.sane_model);
    EXPECT_EQ(dev->source_cap, r.source_cap);
    // The search gets the full model text, so row 34 must be found despite the prefix and the
    // address in parentheses.
    EXPECT_EQ(find_model_index(dev->sane.model), r.row);
    // Checked while the record is still alive, so the inquiry itself must have closed its context
    // rather than leaving that to dev_free.
    EXPECT_EQ(fake_usb::contexts(), 0);
  }
  fake_usb::reset();
}

}  // namespace
