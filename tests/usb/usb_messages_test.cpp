// Progress and detail lines of the USB layer and transport whose text is their only effect: each is
// written at its level and not one level below.
#include <stdlib.h>

#include <functional>
#include <string>

#include "backend/core/scan_device.h"
#include "transport/usb_transport.h"
#include "usb_test_support.h"

namespace {

using fake_usb::Device;
using fake_usb::Transfer;
using usb_test::capture_stderr;

enum Module { kUsb, kBackend };

struct MessageCase {
  // Searched for as a substring behind the module prefix. The texts ending in "0x" stop there
  // because the value that follows is not checked.
  const char *message;
  int level;
  // Picks both the level variable that run() raises and the prefix the line must carry; the other
  // module stays at 0.
  Module module;
  std::function<void(Device &)> prepare;  // runs silently before the measured part
  std::function<void()> act;
};

// Initialisation takes its level from the environment, so the variable must be "0" before the
// call, or the setup would run at the level left by an earlier case.
void init_silently() {
  setenv("SANE_DEBUG_SANEI_USB", "0", 1);
  com_kibrel_sanei_usb_init();
}

// Silent only while the level is 0, as it is during prepare. Several cases also use it as act, and
// there its output is what gets measured. The result stays -1 if the open stores no number.
SANE_Int open_silently() {
  SANE_Int dn = -1;
  com_kibrel_sanei_usb_open("libusb:001:005", &dn);
  return dn;
}

// One static object serves all cases, because prepare and act both have to reach the same handle.
// Its zeroed handle would read as device 0, a valid number, which is why run() sets it to -1
// first.
ScanDevice *scan_device() {
  static ScanDevice dev{};
  dev.sane.name = "libusb:001:005";
  return &dev;
}

unsigned char g_buffer[64];
// Passed by pointer to the transfer calls, so an act sets it again right before its call instead
// of relying on what an earlier case left.
size_t g_size;

class UsbMessages : public usb_test::UsbFixture {
 protected:
  // Runs one case from a fresh layer at the given level and returns what was written.
  std::string run(const MessageCase &c, int level) {
    while (usb_use_count > 0) com_kibrel_sanei_usb_exit();
    fake_usb::reset();
    usb_test::set_usb_level(0);
    sanei_debug_xelu_printer = 0;
    scan_device()->handle = -1;
    Device &device = fake_usb::plug(fake_usb::scanner());
    c.prepare(device);
    const int usb_level = c.module == kUsb ? level : 0;
    // The level is set in two places because act may itself be the initialisation, which reads the
    // environment, while other acts depend on the variable set on the next line.
    setenv("SANE_DEBUG_SANEI_USB", std::to_string(usb_level).c_str(), 1);
    usb_test::set_usb_level(usb_level);
    sanei_debug_xelu_printer = c.module == kBackend ? level : 0;
    const std::string log = capture_stderr(c.act);
    // Both levels drop to 0 before the clean-up below, and the log is already taken, so closing
    // cannot add lines to the result.
    sanei_debug_xelu_printer = 0;
    usb_test::set_usb_level(0);
    // Only transport cases leave a handle here. Closing it now, while the layer is still
    // initialised, keeps the next run from exiting under an open transport.
    if (scan_device()->handle != -1) usb_dev_close(scan_device());
    return log;
  }
};

TEST_F(UsbMessages, EachLineAtItsLevel) {
  // For cases whose act is the initialisation itself, which must find no earlier use.
  auto nothing = [](Device &) {};
  auto initialised = [](Device &) { init_silently(); };
  // Opens device 0 and then queues one three-byte transfer per input endpoint, so a read that asks
  // for 8 bytes reports 3.
  auto opened = [](Device &d) {
    init_silently();
    open_silently();
    d.bulk_in = {Transfer{0, {1, 2, 3}}};
    d.int_in = {Transfer{0, {1, 2, 3}}};
  };
  auto transport_open = [](Device &) {
    init_silently();
    usb_dev_open(scan_device());
  };
  // One call writes several lines, so the same act appears in many rows, each row checking one of
  // those lines in runs of its own.
  const MessageCase cases[] = {
      {"com_kibrel_sanei_usb_init: initializing libusb-1.0\n", 4, kUsb, nothing,
       com_kibrel_sanei_usb_init},
      {"com_kibrel_sanei_usb_scan_devices: marking existing devices\n", 4, kUsb, nothing,
       com_kibrel_sanei_usb_init},
      {"com_kibrel_libusb_scan_devices: Looking for libusb-1.0 devices\n", 4, kUsb, nothing,
       com_kibrel_sanei_usb_init},
      {"com_kibrel_libusb_scan_devices: found libusb-1.0 device (0x1234/0x5678) interface 0 at "
       "libusb:001:005\n",
       4, kUsb, nothing, com_kibrel_sanei_usb_init},
      {"store_device: add dn 0 with libusb:001:005\n", 3, kUsb, nothing, com_kibrel_sanei_usb_init},
      {"store_device: not storing device libusb:001:005\n", 3, kUsb, initialised,
       com_kibrel_sanei_usb_scan_devices},
      {"com_kibrel_sanei_usb_scan_devices: device 00 is libusb:001:005\n", 6, kUsb, initialised,
       com_kibrel_sanei_usb_scan_devices},
      // Counted only when the level is above 5, though written at 5.
      {"com_kibrel_sanei_usb_scan_devices: found 1 devices\n", 6, kUsb, initialised,
       com_kibrel_sanei_usb_scan_devices},
      {"com_kibrel_libusb_scan_devices: device 0x1234/0x0000 at 001:005 looks like a root hub\n", 5,
       kUsb, [](Device &d) { d.product = 0; }, com_kibrel_sanei_usb_init},
      {"com_kibrel_libusb_scan_devices: device 0x1234/0x5678, interface 0 doesn't look like a "
       "scanner (7/255)\n",
       5, kUsb, [](Device &d) { d.device_class = 7; }, com_kibrel_sanei_usb_init},
      {"com_kibrel_libusb_scan_devices: device 0x1234/0x5678 at 001:005: no suitable interfaces\n",
       5, kUsb, [](Device &d) { d.device_class = 7; }, com_kibrel_sanei_usb_init},
      {"com_kibrel_sanei_usb_exit: not freeing resources since use count is 1\n", 4, kUsb,
       [](Device &) {
         // Two initialisations bring the use count to 2; the exit in act lowers it to 1, the
         // number in the expected line.
         init_silently();
         init_silently();
       },
       com_kibrel_sanei_usb_exit},
      {"com_kibrel_sanei_usb_exit: freeing resources\n", 4, kUsb, initialised,
       com_kibrel_sanei_usb_exit},
      {"com_kibrel_sanei_usb_exit: freeing device 00\n", 5, kUsb, initialised,
       com_kibrel_sanei_usb_exit},
      {"com_kibrel_sanei_usb_find_devices: vendor=0x1234, product=0x5678\n", 3, kUsb, initialised,
       [] { com_kibrel_sanei_usb_find_devices(0x1234, 0x5678, usb_test::record_attach); }},
      {"device name: libusb:001:005\n", 4, kUsb, initialised,
       [] { com_kibrel_sanei_usb_find_devices(0x1234, 0x5678, usb_test::record_attach); }},
      {"com_kibrel_sanei_usb_get_vendor_product: device 0: vendorID: 0x1234, productID: 0x5678\n",
       3, kUsb, initialised, [] { com_kibrel_sanei_usb_get_vendor_product(0, nullptr, nullptr); }},
      {"com_kibrel_sanei_usb_open: trying to open device `libusb:001:005'\n", 5, kUsb, initialised,
       [] { open_silently(); }},
      {"com_kibrel_sanei_usb_open: opened usb device `libusb:001:005' (*dn=0)\n", 3, kUsb,
       initialised, [] { open_silently(); }},
      {"com_kibrel_sanei_usb_open: found bulk-out endpoint (address 0x02)\n", 5, kUsb, initialised,
       [] { open_silently(); }},
      {"com_kibrel_sanei_usb_open: found interrupt-in endpoint (address 0x03)\n", 5, kUsb,
       initialised, [] { open_silently(); }},
      {"Maybe the kernel scanner driver or usblp claims the interface? Ignoring this error...\n", 3,
       kUsb,
       [](Device &d) {
         init_silently();
         // Set after the initialisation, so that the device is already in the table and only the
         // open in act meets the error.
         d.set_configuration_error = LIBUSB_ERROR_BUSY;
       },
       [] { open_silently(); }},
      {"com_kibrel_sanei_usb_open: can't find device `libusb:001:009' in list\n", 1, kUsb,
       initialised,
       [] {
         SANE_Int dn;
         com_kibrel_sanei_usb_open("libusb:001:009", &dn);
       }},
      {"com_kibrel_sanei_usb_close: closing device 0\n", 5, kUsb, opened,
       [] { com_kibrel_sanei_usb_close(0); }},
      {"com_kibrel_sanei_usb_close: device 0 already closed or never opened\n", 1, kUsb,
       initialised, [] { com_kibrel_sanei_usb_close(0); }},
      {"com_kibrel_sanei_usb_read_bulk: trying to read 8 bytes\n", 5, kUsb, opened,
       [] {
         g_size = 8;
         com_kibrel_sanei_usb_read_bulk(0, g_buffer, &g_size);
       }},
      {"com_kibrel_sanei_usb_read_bulk: wanted 8 bytes, got 3 bytes\n", 5, kUsb, opened,
       [] {
         g_size = 8;
         com_kibrel_sanei_usb_read_bulk(0, g_buffer, &g_size);
       }},
      {"com_kibrel_sanei_usb_read_bulk: read returned EOF\n", 3, kUsb,
       [](Device &d) {
         init_silently();
         open_silently();
         // A transfer that succeeds with no bytes is what the layer reports as EOF; a failed one
         // gives the "read failed" line instead.
         d.bulk_in = {Transfer{0, {}}};
       },
       [] {
         g_size = 8;
         com_kibrel_sanei_usb_read_bulk(0, g_buffer, &g_size);
       }},
      {"com_kibrel_sanei_usb_read_bulk: read failed: Operation timed out\n", 1, kUsb,
       [](Device &) {
         init_silently();
         open_silently();
       },
       [] {
         g_size = 8;
         com_kibrel_sanei_usb_read_bulk(0, g_buffer, &g_size);
       }},
      {"com_kibrel_sanei_usb_write_bulk: trying to write 4 bytes\n", 5, kUsb, opened,
       [] {
         g_size = 4;
         com_kibrel_sanei_usb_write_bulk(0, g_buffer, &g_size);
       }},
      {"com_kibrel_sanei_usb_write_bulk: wanted 4 bytes, wrote 4 bytes\n", 5, kUsb, opened,
       [] {
         g_size = 4;
         com_kibrel_sanei_usb_write_bulk(0, g_buffer, &g_size);
       }},
      {"com_kibrel_sanei_usb_read_int: trying to read 8 bytes\n", 5, kUsb, opened,
       [] {
         g_size = 8;
         com_kibrel_sanei_usb_read_int(0, g_buffer, &g_size);
       }},
      {"com_kibrel_sanei_usb_read_int: wanted 8 bytes, got 3 bytes\n", 5, kUsb, opened,
       [] {
         g_size = 8;
         com_kibrel_sanei_usb_read_int(0, g_buffer, &g_size);
       }},
      {"com_kibrel_sanei_usb_control_msg: rtype = 0x40, req = 1, value = 2, index = 3, len = 0\n",
       5, kUsb, opened, [] { com_kibrel_sanei_usb_control_msg(0, 0x40, 1, 2, 3, 0, g_buffer); }},
      {"com_kibrel_sanei_usb_get_descriptor\n", 5, kUsb, initialised,
       [] {
         SaneiUsbDescriptor d;
         com_kibrel_sanei_usb_get_descriptor(0, &d);
       }},
      {"com_kibrel_sanei_usb_claim_interface: interface_number = 0\n", 5, kUsb, opened,
       [] { com_kibrel_sanei_usb_claim_interface(0, 0); }},
      {"com_kibrel_sanei_usb_release_interface: interface_number = 0\n", 5, kUsb, opened,
       [] { com_kibrel_sanei_usb_release_interface(0, 0); }},
      {"usb_dev_request, com_kibrel_sanei_usb_write_bulk\n", 4, kBackend, transport_open,
       [] { usb_dev_request(scan_device(), g_buffer, 4, nullptr, nullptr); }},
      {"usb_dev_request, com_kibrel_sanei_usb_read_bulk\n", 4, kBackend,
       [](Device &d) {
         init_silently();
         // Opened through the transport, not with open_silently(), because usb_dev_request() works
         // on the handle kept in the ScanDevice.
         usb_dev_open(scan_device());
         d.bulk_in = {Transfer{0, {1}}};
       },
       [] {
         g_size = 8;
         // A null command of length 0 leaves only the read half of the request to run.
         usb_dev_request(scan_device(), nullptr, 0, g_buffer, &g_size);
       }},
      {"usb_dev_request: com_kibrel_sanei_usb_read_bulk: End of file reached\n", 1, kBackend,
       [](Device &d) {
         init_silently();
         usb_dev_open(scan_device());
         d.bulk_in = {Transfer{0, {}}};
       },
       [] {
         g_size = 8;
         usb_dev_request(scan_device(), nullptr, 0, g_buffer, &g_size);
       }},
      {"usb_dev_open: open 0x", 3, kBackend, initialised, [] { usb_dev_open(scan_device()); }},
      {"usb_dev_open: has been opened 0x", 3, kBackend, transport_open,
       [] { usb_dev_open(scan_device()); }},
      {"usb_dev_close: closing dev 0x", 3, kBackend, transport_open,
       [] { usb_dev_close(scan_device()); }},
      {"usb_dev_conn_state, dev->sane.name = libusb:001:005\n", 4, kBackend, initialised,
       [] { usb_dev_conn_state(scan_device()); }},
  };
  for (const MessageCase &c : cases) {
    SCOPED_TRACE(c.message);
    // The prefix ties the text to its module, so the same words written by the other one would not
    // count.
    const std::string line =
        std::string(c.module == kUsb ? "[sanei_usb] " : "[xelu_printer] ") + c.message;
    EXPECT_NE(run(c, c.level).find(line), std::string::npos) << "not written at level " << c.level;
    // The lowest level in the table is 1, so this run goes down to 0 at the least. For a row at 6
    // it proves the line is absent at 5.
    EXPECT_EQ(run(c, c.level - 1).find(line), std::string::npos)
        << "written at level " << c.level - 1;
  }
}

TEST_F(UsbMessages, OpenNamesTheDeviceAsTheCallerDid) {
  // The table's entry is "libusb:001:005"; the caller's name adds a product name and matches it.
  const std::string name = "libusb:001:005-Scanner";
  struct Case {
    const char *what;
    // Runs after the initialisation, when the device is already stored; an error set earlier could
    // keep it out of the table and the open would never reach the check under test.
    std::function<void(Device &)> spoil;
    std::string message;  // after "com_kibrel_sanei_usb_open: "
  };
  const Case cases[] = {
      {"opened", [](Device &) {}, "opened usb device `" + name + "' (*dn=0)\n"},
      {"already open", [](Device &) { open_silently(); }, "device `" + name + "' already open\n"},
      {"configuration unreadable", [](Device &d) { d.get_configuration_error = LIBUSB_ERROR_IO; },
       "could not get configuration for device `" + name + "' (err -1)\n"},
      {"unconfigured", [](Device &d) { d.active_configuration = 0; },
       "device `" + name + "' not configured?\n"},
      {"descriptor", [](Device &d) { d.descriptor_error = LIBUSB_ERROR_IO; },
       "could not get device descriptor for device `" + name + "' (err -1)\n"},
      {"config[0]", [](Device &d) { d.configs[0].descriptor_error = LIBUSB_ERROR_IO; },
       "could not get config[0] descriptor for device `" + name + "' (err -1)\n"},
      {"config[1] in the endpoint search",
       [](Device &d) {
         // The added configuration is second in the list and not the active one. Configuration 0
         // stays readable, so the open passes its earlier checks and fails only when the endpoint
         // search reaches index 1.
         d.configs.push_back(fake_usb::Config{2, {}, LIBUSB_ERROR_IO});
       },
       "could not get config[1] descriptor for device `" + name + "' (err -1)\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // The message is left empty because run() reads only the module, prepare and act, and takes
    // the level as its own argument.
    const MessageCase open_case{"", 5, kUsb,
                                [&](Device &d) {
                                  init_silently();
                                  c.spoil(d);
                                },
                                [&] {
                                  SANE_Int dn = -1;
                                  com_kibrel_sanei_usb_open(name.c_str(), &dn);
                                }};
    const std::string log = run(open_case, 5);
    EXPECT_NE(log.find("[sanei_usb] com_kibrel_sanei_usb_open: " + c.message), std::string::npos)
        << log;
    // The bare table name in quotes must not show up. The "already open" case does open the device
    // by that name, but in prepare at level 0, so its line is not in this log.
    EXPECT_EQ(log.find("`libusb:001:005'"), std::string::npos) << log;
  }
}

}  // namespace
