// The USB device table: enumeration and interface choice, slot rules, use count, lookups, name
// extension, "usb" lines, error texts and the hex dump, on the scripted libusb stand-in.
#include <string.h>

#include <algorithm>
#include <string>

#include "common/failing_new.h"
#include "usb_test_support.h"

namespace {

using fake_usb::AltSetting;
using fake_usb::Config;
using fake_usb::Device;
using fake_usb::Interface;
using usb_test::attached;
using usb_test::capture_stderr;
using usb_test::record_attach;
using usb_test::set_usb_level;

class UsbTable : public usb_test::UsbFixture {};

// Changes configuration 0 of the standard scanner and nothing else, so a case differs from a
// storable device only in its classes.
Device with_interfaces(uint8_t device_class, std::vector<Interface> interfaces) {
  Device d = fake_usb::scanner();
  d.device_class = device_class;
  d.configs[0].interfaces = std::move(interfaces);
  return d;
}

// One alternate setting without endpoints is enough, because enumeration judges an interface by
// its class and leaves endpoints to the open.
Interface of_class(uint8_t interface_class) { return Interface{{AltSetting{interface_class, {}}}}; }

struct EnumerationCase {
  const char *what;
  Device device;
  int interface_nr;  // -1: not stored
  // Any part of the log at level 5. It need not concern the chosen interface: the case with
  // classes 7 and 255 checks the line rejecting position 0 while position 1 is stored.
  const char *message;
};

// Device class 255 takes position 0 unseen, class 0 leaves the decision to the interface classes
// in order, and a class such as 9 is refused even with an interface class that would pass under 0.
TEST_F(UsbTable, EnumerationStoresOnlyScannerLikeDevicesAndChoosesTheInterface) {
  Device root_hub = fake_usb::scanner();
  // A zero in either id alone is enough to be taken for a root hub, hence the separate device with
  // product 0 below.
  root_hub.vendor = 0;
  Device no_product = fake_usb::scanner();
  no_product.product = 0;
  Device unopenable = fake_usb::scanner();
  unopenable.open_errors = {LIBUSB_ERROR_ACCESS};
  Device no_config_value = fake_usb::scanner();
  // A failed query and a successful answer of 0, set on the next device, are different cases with
  // different messages.
  no_config_value.get_configuration_error = LIBUSB_ERROR_IO;
  Device unconfigured = fake_usb::scanner();
  unconfigured.active_configuration = 0;
  Device bad_descriptor = fake_usb::scanner();
  bad_descriptor.descriptor_error = LIBUSB_ERROR_IO;
  Device bad_config = fake_usb::scanner();
  // Not the IO error used above: the expected "err -5" shows that the code returned by the call is
  // what gets printed.
  bad_config.configs[0].descriptor_error = LIBUSB_ERROR_NOT_FOUND;

  // In the "doesn't look like a scanner (a/b)" lines the first number is the device class and the
  // second the interface class, with -1 when there is no alternate setting to read one from.
  const EnumerationCase cases[] = {
      {"vendor class takes position 0 whatever its class",
       with_interfaces(255, {of_class(3), of_class(6)}), 0,
       "found libusb-1.0 device (0x1234/0x5678) interface 0 at libusb:001:005\n"},
      {"class 0: 7 is passed over, 255 taken", with_interfaces(0, {of_class(7), of_class(255)}), 1,
       "interface 0 doesn't look like a scanner (0/7)\n"},
      {"class 0: still image", with_interfaces(0, {of_class(6)}), 0,
       "interface 0 at libusb:001:005"},
      {"class 0: 14 and 16 accepted", with_interfaces(0, {of_class(14)}), 0, "interface 0 at"},
      {"class 0: 16 accepted", with_interfaces(0, {of_class(16)}), 0, "interface 0 at"},
      {"class 0: 0 accepted", with_interfaces(0, {of_class(0)}), 0, "interface 0 at"},
      {"class 0: an interface without alternate settings is passed over",
       with_interfaces(0, {Interface{}, of_class(6)}), 1,
       "device 0x1234/0x5678 doesn't have an altsetting for interface 0\n"},
      {"class 0: 10 is not a scanner", with_interfaces(0, {of_class(10)}), -1,
       "device 0x1234/0x5678 at 001:005: no suitable interfaces\n"},
      {"class 9 is never stored", with_interfaces(9, {of_class(6)}), -1,
       "interface 0 doesn't look like a scanner (9/6)\n"},
      {"class 9 without alternate settings reports -1", with_interfaces(9, {Interface{}}), -1,
       "interface 0 doesn't look like a scanner (9/-1)\n"},
      {"no interfaces at all", with_interfaces(255, {}), -1, "no suitable interfaces\n"},
      {"root hub", root_hub, -1, "device 0x0000/0x5678 at 001:005 looks like a root hub\n"},
      {"product 0", no_product, -1, "device 0x1234/0x0000 at 001:005 looks like a root hub\n"},
      {"cannot open", unopenable, -1,
       "skipping device 0x1234/0x5678 at 001:005: cannot open: Access denied (insufficient "
       "permissions)\n"},
      {"configuration unreadable", no_config_value, -1,
       "could not get configuration for device 0x1234/0x5678 at 001:005 (err -1)\n"},
      {"unconfigured", unconfigured, -1, "device 0x1234/0x5678 at 001:005 is not configured\n"},
      {"device descriptor unreadable", bad_descriptor, -1,
       "could not get device descriptor for device at 001:005 (err -1)\n"},
      {"config[0] unreadable", bad_config, -1,
       "could not get config[0] descriptor for device 0x1234/0x5678 at 001:005 (err -5)\n"},
  };
  for (const EnumerationCase &c : cases) {
    SCOPED_TRACE(c.what);
    fake_usb::reset();
    fake_usb::plug(c.device);
    // Level 5 is needed for the lines about rejected interfaces and root hubs.
    const std::string log = init_at(5);
    EXPECT_NE(log.find(c.message), std::string::npos) << log;
    if (c.interface_nr < 0) {
      EXPECT_EQ(usb_device_count, 0);
    } else {
      ASSERT_EQ(usb_device_count, 1);
      const UsbDeviceEntry &e = usb_device_table[0];
      EXPECT_EQ(e.interface_nr, c.interface_nr);
      EXPECT_STREQ(e.device_name, "libusb:001:005");
      EXPECT_EQ(e.vendor, 0x1234);
      EXPECT_EQ(e.product, 0x5678);
      EXPECT_EQ(e.method, USB_METHOD_LIBUSB);
      EXPECT_EQ(e.is_open, 0);
      EXPECT_EQ(e.missing, 0);
      // Endpoints are still 0 and the handle null: enumeration opens the device to inspect it but
      // closes it again, and only a real open fills these fields.
      EXPECT_EQ(e.bulk_in_ep, 0);
      EXPECT_EQ(e.libusb_handle, nullptr);
    }
    com_kibrel_sanei_usb_exit();
    // Checked for refused devices too, so an early way out, such as an unreadable config[0] after
    // the device was opened, must also give back its handle and descriptors.
    EXPECT_EQ(fake_usb::library_references(), 0);
    EXPECT_EQ(fake_usb::open_handles(), 0);
    EXPECT_EQ(fake_usb::config_descriptors(), 0);
  }
}

// The missing field counts the passes in a row that did not see a device. At 1 the slot is hidden
// from lookups but kept; from 2 on a new device may take it.
TEST_F(UsbTable, PassesMarkMissingDevicesAndReuseTwiceMissingSlots) {
  // Slots follow the plug order, so 001:002, 001:003 and 001:004 get 0, 1 and 2. The references
  // are kept for unplugging.
  Device &a = fake_usb::plug(fake_usb::scanner(1, 2));
  Device &b = fake_usb::plug(fake_usb::scanner(1, 3));
  Device &c = fake_usb::plug(fake_usb::scanner(1, 4));
  init_at(0);
  ASSERT_EQ(usb_device_count, 3);

  // The per-device listing and the "found" line appear only above level 5.
  set_usb_level(6);
  std::string log = capture_stderr(com_kibrel_sanei_usb_scan_devices);
  EXPECT_NE(log.find("store_device: not storing device libusb:001:002\n"), std::string::npos);
  EXPECT_NE(log.find("store_device: not storing device libusb:001:004\n"), std::string::npos);
  EXPECT_NE(log.find("com_kibrel_sanei_usb_scan_devices: device 01 is libusb:001:003\n"),
            std::string::npos);
  EXPECT_NE(log.find("com_kibrel_sanei_usb_scan_devices: found 3 devices\n"), std::string::npos);
  EXPECT_EQ(usb_device_count, 3);

  fake_usb::unplug(a);
  fake_usb::unplug(b);
  com_kibrel_sanei_usb_scan_devices();
  EXPECT_EQ(usb_device_table[0].missing, 1);
  EXPECT_EQ(usb_device_table[1].missing, 1);
  // One missed pass is enough for the name to stop resolving, although the entry is still in the
  // table.
  EXPECT_EQ(com_kibrel_sanei_usb_get_vendor_product_byname("libusb:001:002", nullptr, nullptr),
            SANE_STATUS_INVAL);

  // In the second pass that misses them, a new device takes the highest such slot.
  fake_usb::plug(fake_usb::scanner(2, 7));
  // The counts rise before the new device is stored, so slots 0 and 1 both stand at 2 in this very
  // pass. The higher one is taken and the number of devices stays 3.
  log = capture_stderr(com_kibrel_sanei_usb_scan_devices);
  EXPECT_NE(log.find("store_device: overwrite dn 1 with libusb:002:007\n"), std::string::npos);
  ASSERT_EQ(usb_device_count, 3);
  EXPECT_STREQ(usb_device_table[1].device_name, "libusb:002:007");
  EXPECT_EQ(usb_device_table[1].missing, 0);
  EXPECT_EQ(usb_device_table[0].missing, 2);

  // The device of slot 0 comes back under its name and ids: it gets its old slot.
  fake_usb::plug(fake_usb::scanner(1, 2));
  // Matching a known name comes before looking for a free slot, so the returning device is "not
  // stored" again, and its count falls from 2 to 0.
  log = capture_stderr(com_kibrel_sanei_usb_scan_devices);
  EXPECT_NE(log.find("store_device: not storing device libusb:001:002\n"), std::string::npos);
  EXPECT_EQ(usb_device_table[0].missing, 0);
  EXPECT_EQ(com_kibrel_sanei_usb_get_vendor_product_byname("libusb:001:002", nullptr, nullptr),
            SANE_STATUS_GOOD);

  // No slot missing twice: a new device is added at the end.
  fake_usb::plug(fake_usb::scanner(3, 1));
  // Slots 0 to 2 were all seen again in this pass, so the device goes to index 3 and the count
  // becomes 4.
  log = capture_stderr(com_kibrel_sanei_usb_scan_devices);
  EXPECT_NE(log.find("store_device: add dn 3 with libusb:003:001\n"), std::string::npos);
  EXPECT_EQ(usb_device_count, 4);
  (void)c;
}

// The index is what a caller holds after an open, so reusing that slot would silently point the
// caller at another device.
TEST_F(UsbTable, AnOpenSlotIsNeverTakenByAnotherDevice) {
  Device &closed = fake_usb::plug(fake_usb::scanner(1, 2));
  Device &held = fake_usb::plug(fake_usb::scanner(1, 3));
  init_at(0);
  ASSERT_EQ(usb_device_count, 2);
  ASSERT_EQ(open_ok("libusb:001:003"), 1);
  // Kept to prove later that the entry still holds this same handle and not a new one.
  libusb_device_handle *const handle = usb_device_table[1].libusb_handle;
  ASSERT_NE(handle, nullptr);

  // Both devices go; in the second pass that misses them the open slot is the last candidate.
  fake_usb::unplug(closed);
  fake_usb::unplug(held);
  // First pass without the two devices: both counts become 1, which is still too low for reuse.
  com_kibrel_sanei_usb_scan_devices();
  fake_usb::plug(fake_usb::scanner(2, 7));
  set_usb_level(3);
  // Both counts now reach 2. By the highest-slot rule slot 1 would be chosen, but it is open, so
  // the new device goes to slot 0.
  std::string log = capture_stderr(com_kibrel_sanei_usb_scan_devices);
  EXPECT_NE(log.find("store_device: overwrite dn 0 with libusb:002:007\n"), std::string::npos)
      << log;
  EXPECT_STREQ(usb_device_table[0].device_name, "libusb:002:007");

  // With no closed slot to take, the next new device is added rather than put in the open one.
  fake_usb::plug(fake_usb::scanner(2, 8));
  // Slot 0 now belongs to a device that is present and slot 1 is still open, so the table grows to
  // index 2.
  log = capture_stderr(com_kibrel_sanei_usb_scan_devices);
  EXPECT_NE(log.find("store_device: add dn 2 with libusb:002:008\n"), std::string::npos) << log;
  EXPECT_EQ(usb_device_count, 3);

  const UsbDeviceEntry &open_entry = usb_device_table[1];
  EXPECT_EQ(open_entry.is_open, 1);
  EXPECT_EQ(open_entry.libusb_handle, handle);
  EXPECT_STREQ(open_entry.device_name, "libusb:001:003");
  // No interface was released, so the passes did not close the missing device behind its user.
  EXPECT_TRUE(held.released.empty());

  // The front end's index still names the device it opened, and closing it gives everything back.
  com_kibrel_sanei_usb_close(1);
  // The interface claimed at the open is released by the close even though the device has long
  // been unplugged.
  EXPECT_EQ(held.released, std::vector<int>{0});
  EXPECT_EQ(fake_usb::open_handles(), 0);
}

TEST_F(UsbTable, AFullTableDropsNewDevicesWithoutLeaking) {
  // Gives each device its own address, 50 to a bus: i = 49 is 001:050 and i = 50 is 002:001. Index
  // 408 would be 009:009, so the table size must not exceed 408 or the extra device below would
  // not be new.
  for (int i = 0; i < kUsbMaxDevices; ++i)
    fake_usb::plug(
        fake_usb::scanner(static_cast<uint8_t>(1 + i / 50), static_cast<uint8_t>(1 + i % 50)));
  init_at(0);
  ASSERT_EQ(usb_device_count, kUsbMaxDevices);
  fake_usb::plug(fake_usb::scanner(9, 9));
  set_usb_level(3);
  // All slots hold devices that are present, so none can be reused and the new one is dropped with
  // a line at level 3.
  const std::string log = capture_stderr(com_kibrel_sanei_usb_scan_devices);
  EXPECT_NE(log.find("store_device: no room for libusb:009:009\n"), std::string::npos);
  EXPECT_EQ(usb_device_count, kUsbMaxDevices);
  // The device is still plugged in and is refused again in this pass, now without a line.
  set_usb_level(2);
  EXPECT_EQ(capture_stderr(com_kibrel_sanei_usb_scan_devices).find("no room"), std::string::npos);
}

TEST_F(UsbTable, UseCountKeepsTheTableUntilTheLastExit) {
  fake_usb::plug(fake_usb::scanner());
  set_usb_level(1);
  // The whole output is compared, so an exit without initialisation may do nothing but complain,
  // and the use count must not drop below 0.
  EXPECT_EQ(capture_stderr(com_kibrel_sanei_usb_exit),
            "[sanei_usb] com_kibrel_sanei_usb_exit: sanei_usb in not initialized!\n");
  EXPECT_EQ(capture_stderr(com_kibrel_sanei_usb_scan_devices),
            "[sanei_usb] com_kibrel_sanei_usb_scan_devices: sanei_usb is not initialized!\n");

  // A failed start must not count as a use. Otherwise the next initialisation would only raise the
  // count and the table would be left without a context.
  fake_usb::init_error = LIBUSB_ERROR_NO_MEM;
  std::string log = init_at(1);
  EXPECT_NE(log.find("com_kibrel_sanei_usb_init: failed to initialize libusb-1.0, error -11\n"),
            std::string::npos);
  EXPECT_EQ(usb_use_count, 0);
  EXPECT_EQ(usb_device_count, 0);
  fake_usb::init_error = 0;

  log = init_at(4);
  EXPECT_NE(log.find("[sanei_debug] Setting debug level of sanei_usb to 4.\n"), std::string::npos);
  EXPECT_NE(log.find("com_kibrel_sanei_usb_init: initializing libusb-1.0\n"), std::string::npos);
  // The second initialisation only adds a use: the count is 2 but there is still a single libusb
  // context.
  init_at(0);
  EXPECT_EQ(usb_use_count, 2);
  EXPECT_EQ(fake_usb::contexts(), 1);

  set_usb_level(4);
  // Takes the count from 2 to 1; the table and the context have to survive for the remaining user.
  log = capture_stderr(com_kibrel_sanei_usb_exit);
  EXPECT_NE(log.find("com_kibrel_sanei_usb_exit: not freeing resources since use count is 1\n"),
            std::string::npos);
  EXPECT_EQ(usb_device_count, 1);
  EXPECT_NE(usb_context, nullptr);

  // The "freeing device" line is written at 5, one level above "freeing resources".
  set_usb_level(5);
  log = capture_stderr(com_kibrel_sanei_usb_exit);
  EXPECT_NE(log.find("com_kibrel_sanei_usb_exit: freeing resources\n"), std::string::npos);
  EXPECT_NE(log.find("com_kibrel_sanei_usb_exit: freeing device 00\n"), std::string::npos);
  EXPECT_EQ(usb_device_count, 0);
  EXPECT_EQ(fake_usb::contexts(), 0);
}

// The last exit has to release the claimed interface and close the handle itself when a user never
// called close.
TEST_F(UsbTable, ExitGivesBackAHandleLeftOpen) {
  fake_usb::Device &d = fake_usb::plug(fake_usb::scanner());
  init_at(0);
  open_ok("libusb:001:005");
  EXPECT_EQ(fake_usb::open_handles(), 1);
  com_kibrel_sanei_usb_exit();
  EXPECT_EQ(fake_usb::open_handles(), 0);
  EXPECT_EQ(d.released, std::vector<int>{0});
}

TEST_F(UsbTable, LookupsByNameAndNumber) {
  fake_usb::plug(fake_usb::scanner(1, 5));
  fake_usb::Device other = fake_usb::scanner(1, 6);
  other.vendor = 0x04f9;
  other.product = 0x0001;
  fake_usb::plug(other);
  init_at(0);
  // The entry owns its name as malloc memory, so the replacement comes from strdup and can be
  // freed in the same way. The longer name stands in for one that find_devices has extended.
  free(usb_device_table[0].device_name);
  usb_device_table[0].device_name = strdup("libusb:001:005-ABC");

  struct NameCase {
    std::string name;
    SANE_Status status;
    int vendor;
  };
  // Names match when one is the beginning of the other, compared with case. The bare
  // "libusb:001:005" and the longer "libusb:001:005-ABC-and-more" therefore both reach slot 0,
  // while "libusb:001:007" differs within the common length.
  const NameCase cases[] = {
      {"libusb:001:005", SANE_STATUS_GOOD, 0x1234},
      {"libusb:001:005-ABC", SANE_STATUS_GOOD, 0x1234},
      {"libusb:001:005-ABC-and-more", SANE_STATUS_GOOD, 0x1234},
      {"", SANE_STATUS_GOOD, 0x1234},
      {"libusb:001:006", SANE_STATUS_GOOD, 0x04f9},
      {"libusb:001:007", SANE_STATUS_INVAL, -1},
      {"LIBUSB:001:005", SANE_STATUS_INVAL, -1},
      {std::string(5000, 'x'), SANE_STATUS_INVAL, -1},
  };
  for (const NameCase &c : cases) {
    SCOPED_TRACE(c.name.substr(0, 40));
    // The start value -1 is also what failing cases expect, so a failed lookup must leave the
    // caller's variables alone.
    int vendor = -1;
    int product = -1;
    EXPECT_EQ(com_kibrel_sanei_usb_get_vendor_product_byname(c.name.c_str(), &vendor, &product),
              c.status);
    EXPECT_EQ(vendor, c.vendor);
  }
  EXPECT_EQ(com_kibrel_sanei_usb_get_vendor_product_byname(nullptr, nullptr, nullptr),
            SANE_STATUS_INVAL);
  // Both output pointers may be null; the status alone then tells whether the device is known.
  EXPECT_EQ(com_kibrel_sanei_usb_get_vendor_product_byname("libusb:001:006", nullptr, nullptr),
            SANE_STATUS_GOOD);

  set_usb_level(1);
  EXPECT_EQ(capture_stderr([] {
              com_kibrel_sanei_usb_get_vendor_product_byname("nothing", nullptr, nullptr);
            }),
            "[sanei_usb] com_kibrel_sanei_usb_get_vendor_product_byname: can't find device "
            "`nothing' in list\n");

  // Zero ids (a slot the enumeration would never make) are unsupported.
  usb_device_table[1].vendor = 0;
  usb_device_table[1].product = 0;
  EXPECT_EQ(capture_stderr([] {
              com_kibrel_sanei_usb_get_vendor_product_byname("libusb:001:006", nullptr, nullptr);
            }),
            "[sanei_usb] com_kibrel_sanei_usb_get_vendor_product_byname: not support for this "
            "method\n");
  int vendor = -1;
  // The ids are stored before they are judged: vendor goes from -1 to 0 although the call reports
  // that it is unsupported.
  EXPECT_EQ(com_kibrel_sanei_usb_get_vendor_product(1, &vendor, nullptr), SANE_STATUS_UNSUPPORTED);
  EXPECT_EQ(vendor, 0);

  set_usb_level(3);
  int product = 0;
  std::string log = capture_stderr([&] {
    EXPECT_EQ(com_kibrel_sanei_usb_get_vendor_product(0, &vendor, &product), SANE_STATUS_GOOD);
  });
  EXPECT_EQ(vendor, 0x1234);
  EXPECT_EQ(product, 0x5678);
  EXPECT_EQ(log,
            "[sanei_usb] com_kibrel_sanei_usb_get_vendor_product: device 0: vendorID: 0x1234, "
            "productID: 0x5678\n");
  // With two devices in the table, 2 is the first number past the end and -1 the last one below
  // the start.
  for (int dn : {-1, 2, 1000}) {
    log = capture_stderr([&] {
      EXPECT_EQ(com_kibrel_sanei_usb_get_vendor_product(dn, nullptr, nullptr), SANE_STATUS_INVAL);
    });
    EXPECT_EQ(
        log,
        "[sanei_usb] com_kibrel_sanei_usb_get_vendor_product: dn >= device number || dn < 0\n");
  }
  // A single missed pass hides the slot from the lookup by number as well as from the one by name.
  usb_device_table[0].missing = 1;
  log = capture_stderr([] { com_kibrel_sanei_usb_get_vendor_product(0, nullptr, nullptr); });
  EXPECT_EQ(log, "[sanei_usb] com_kibrel_sanei_usb_get_vendor_product: dn=0 is missing!\n");
  EXPECT_EQ(com_kibrel_sanei_usb_get_vendor_product_byname("libusb:001:005", nullptr, nullptr),
            SANE_STATUS_INVAL);
}

TEST_F(UsbTable, FindDevicesExtendsNamesWithTheProductString) {
  struct Case {
    const char *what;
    uint8_t product_index;
    std::string product_string;
    int string_error;
    std::string expected;
  };
  // The bare name with its dash has 15 characters, so with 255 more it would be 270 long. The cut
  // at 127 leaves 112 of the P characters.
  const std::string long_product(255, 'P');
  const Case cases[] = {
      {"product string", 2, "ABC", 0, "libusb:001:005-ABC"},
      {"no product string index", 0, "ABC", 0, "libusb:001:005"},
      {"string read fails", 2, "ABC", LIBUSB_ERROR_PIPE, "libusb:001:005"},
      {"cut to 127", 2, long_product, 0, ("libusb:001:005-" + long_product).substr(0, 127)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    fake_usb::reset();
    attached().clear();
    Device d = fake_usb::scanner();
    d.product_index = c.product_index;
    d.product_string = c.product_string;
    d.string_error = c.string_error;
    fake_usb::plug(d);
    init_at(0);
    set_usb_level(4);
    const std::string log = capture_stderr([] {
      EXPECT_EQ(com_kibrel_sanei_usb_find_devices(0x1234, 0x5678, record_attach), SANE_STATUS_GOOD);
    });
    ASSERT_EQ(attached().size(), 1u);
    EXPECT_EQ(attached()[0], c.expected);
    EXPECT_STREQ(usb_device_table[0].device_name, c.expected.c_str());
    EXPECT_NE(log.find("[sanei_usb] device name: " + c.expected + "\n"), std::string::npos);
    // Reading the product string needs an open device, and that handle must be closed again by the
    // end of the search.
    EXPECT_EQ(fake_usb::open_handles(), 0);
    // A second search attaches the same name again.
    com_kibrel_sanei_usb_find_devices(0x1234, 0x5678, record_attach);
    ASSERT_EQ(attached().size(), 2u);
    // The name is not extended twice; that would give "libusb:001:005-ABC-ABC".
    EXPECT_EQ(attached()[1], c.expected);
    // Later passes keep the extended name.
    com_kibrel_sanei_usb_scan_devices();
    // The pass sees the device as plain "libusb:001:005", which matches the beginning of the
    // stored name, so the slot is kept with its longer name.
    EXPECT_STREQ(usb_device_table[0].device_name, c.expected.c_str());
    com_kibrel_sanei_usb_exit();
  }
}

// The failure is reported as a status instead of leaving as an exception, and the device is not
// attached under a half-made name.
TEST_F(UsbTable, NoMemoryForTheExtendedNameEndsTheSearchWithNoMem) {
  fake_usb::reset();
  attached().clear();
  Device d = fake_usb::scanner();
  d.product_index = 2;
  d.product_string = "ABC";
  fake_usb::plug(d);
  init_at(0);
  SANE_Status status = SANE_STATUS_GOOD;
  {
    // Allocation fails only inside this block. The status is carried out of it so that the checks,
    // which may allocate themselves, run after the scope has ended.
    failing_new::Scope no_memory;
    status = com_kibrel_sanei_usb_find_devices(0x1234, 0x5678, record_attach);
  }
  EXPECT_EQ(status, SANE_STATUS_NO_MEM);
  EXPECT_TRUE(attached().empty());
  // The old name is still in place, so the new one has to be complete before the entry is touched.
  EXPECT_STREQ(usb_device_table[0].device_name, "libusb:001:005");
  EXPECT_EQ(fake_usb::open_handles(), 0);  // the handle's owner closed it on the way out
  com_kibrel_sanei_usb_exit();
}

// A device that fails ends the whole search, yet the status is still good; a caller learns of it
// only from the log and from the missing attach calls.
TEST_F(UsbTable, FindDevicesStopsAtTheFirstDeviceThatFails) {
  struct Case {
    const char *what;
    void (*spoil)(Device &);
    const char *message;
  };
  const Case cases[] = {
      {"descriptor", [](Device &d) { d.descriptor_error = LIBUSB_ERROR_IO; },
       "Fail to get device descriptor\n"},
      {"open", [](Device &d) { d.open_errors = {LIBUSB_ERROR_NO_DEVICE}; },
       "Fail to open device\n"},
      {"configuration", [](Device &d) { d.get_configuration_error = LIBUSB_ERROR_IO; },
       "Fail to open device configuration\n"},
      {"configuration 0", [](Device &d) { d.active_configuration = 0; },
       "device configuration is NULL\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    fake_usb::reset();
    attached().clear();
    Device &first = fake_usb::plug(fake_usb::scanner(1, 5));
    fake_usb::plug(fake_usb::scanner(1, 6));
    // Shares everything but the product id, to show in the last part that both ids have to match.
    fake_usb::Device wrong_ids = fake_usb::scanner(1, 7);
    wrong_ids.product = 0x9999;
    fake_usb::plug(wrong_ids);
    init_at(0);
    ASSERT_EQ(usb_device_count, 3);
    // Done after the initialisation, since the same errors during enumeration would have kept the
    // device out of the table.
    c.spoil(first);
    set_usb_level(4);
    const std::string log = capture_stderr([] {
      EXPECT_EQ(com_kibrel_sanei_usb_find_devices(0x1234, 0x5678, record_attach), SANE_STATUS_GOOD);
    });
    // Compared as a whole: a "device name" line, also written at level 4, would mean that the
    // search went on to the second matching device.
    EXPECT_EQ(log, std::string("[sanei_usb] com_kibrel_sanei_usb_find_devices: vendor=0x1234, "
                               "product=0x5678\n[sanei_usb] ") +
                       c.message);
    EXPECT_TRUE(attached().empty());
    EXPECT_EQ(fake_usb::open_handles(), 0);
    com_kibrel_sanei_usb_exit();
  }
  // Without failures both matching devices are attached, the other ids are not, and a missing
  // attach function attaches nothing.
  fake_usb::reset();
  attached().clear();
  fake_usb::plug(fake_usb::scanner(1, 5));
  fake_usb::plug(fake_usb::scanner(1, 6));
  init_at(0);
  // Runs before the recorded search, so any name it attached would show up as an extra entry in
  // the comparison below.
  com_kibrel_sanei_usb_find_devices(0x1234, 0x5678, nullptr);
  com_kibrel_sanei_usb_find_devices(0x1234, 0x5678, record_attach);
  EXPECT_EQ(attached(), (std::vector<std::string>{"libusb:001:005", "libusb:001:006"}));
}

TEST_F(UsbTable, UsbLinesBecomeSearchesAndOtherLinesAttachUnchanged) {
  fake_usb::plug(fake_usb::scanner());
  init_at(0);
  struct Case {
    const char *line;
    std::vector<std::string> attached;
  };
  const std::vector<std::string> found = {"libusb:001:005"};
  // Ids are read as C integer literals: 0x1234, 011064 and 4660 are the same number, as are
  // 0x5678, 053170 and 22136. Text after the digits is ignored, and no blank is needed after
  // "usb". A line that begins with "usb" but lacks an id or a closing quote attaches nothing,
  // while "USB" in capitals counts as an ordinary device name and is passed on.
  const Case cases[] = {
      {"usb 0x1234 0x5678", found},
      {"usb 011064 053170", found},
      {"usb 4660 22136", found},
      {"usb\t0x1234   0x5678 trailing words", found},
      {"usb0x1234 0x5678", found},
      {"usb \"0x1234\" 0x5678", found},
      {"usb 0x1234zz 0x5678", found},
      {"usb", {}},
      {"usb 0x1234", {}},
      {"usb 0x1234 ", {}},
      {"usb 0x1234 0x5679", {}},
      {"usb \"0x1234", {}},
      {"USB 0x1234 0x5678", {"USB 0x1234 0x5678"}},
      {"libusb:001:005", {"libusb:001:005"}},
      {"", {""}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    attached().clear();
    com_kibrel_sanei_usb_attach_matching_devices(c.line, record_attach);
    EXPECT_EQ(attached(), c.attached);
  }
  // Neither a null line nor a null attach function may crash; there is no result to compare, so
  // returning is the whole check.
  com_kibrel_sanei_usb_attach_matching_devices(nullptr, record_attach);
  com_kibrel_sanei_usb_attach_matching_devices("usb 0x1234 0x5678", nullptr);
}

// The codes run without a gap from 0 to -12, then jump to -99. So -13 and the positive 1 test both
// sides of the known range.
TEST(UsbTexts, ErrorTexts) {
  const std::pair<int, const char *> cases[] = {
      {0, "Success (no error)"},
      {-1, "Input/output error"},
      {-2, "Invalid parameter"},
      {-3, "Access denied (insufficient permissions)"},
      {-4, "No such device (it may have been disconnected)"},
      {-5, "Entity not found"},
      {-6, "Resource busy"},
      {-7, "Operation timed out"},
      {-8, "Overflow"},
      {-9, "Pipe error"},
      {-10, "System call interrupted (perhaps due to signal)"},
      {-11, "Insufficient memory"},
      {-12, "Operation not supported or unimplemented on this platform"},
      {-99, "Other error"},
      {-13, "Unknown libusb-1.0 error code"},
      {1, "Unknown libusb-1.0 error code"},
  };
  for (const auto &c : cases) EXPECT_STREQ(sanei_usb_error_text(c.first), c.second) << c.first;
}

TEST(UsbTexts, HexDumpLines) {
  unsigned char bytes[20];
  // Byte i is 0x3e + i, so index 2 is 0x40, "@", and index 16 is 0x4e, "N", the first byte of the
  // second line. The first two are overwritten with 0x00 and 0x7f, which have no printable form
  // and show as dots.
  for (int i = 0; i < 20; ++i) bytes[i] = static_cast<unsigned char>(0x3e + i);
  bytes[0] = 0x00;
  bytes[1] = 0x7f;
  set_usb_level(11);
  std::string log = capture_stderr([&] { sanei_usb_hex_dump(bytes, 20); });
  // The offset is in hex, so the second line starts at 010. Its 4 bytes leave 12 places empty,
  // padded with three columns each in the hex part and one each in the text part, which keeps the
  // columns aligned.
  EXPECT_EQ(log,
            "[sanei_usb] 000 00 7F 40 41 42 43 44 45 46 47 48 49 4A 4B 4C 4D ..@ABCDEFGHIJKLM\n"
            "[sanei_usb] 010 4E 4F 50 51 " +
                std::string(12 * 3, ' ') + "NOPQ" + std::string(12, ' ') + "\n");
  // With no bytes there is not even a line with an offset.
  log = capture_stderr([&] { sanei_usb_hex_dump(bytes, 0); });
  EXPECT_EQ(log, "");

  // An offset of four hex digits fills the whole field.
  std::vector<unsigned char> big(0x1001, 'a');
  log = capture_stderr([&] { sanei_usb_hex_dump(big.data(), static_cast<int>(big.size())); });
  // 0x1001 bytes make 0x100 full lines of 16 and one line for the last byte, 0x101 in all.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 0x101);
  // Three-digit offsets are followed by a blank, but 1000 uses up that column, so the hex "61"
  // follows it directly.
  EXPECT_NE(log.find("\n[sanei_usb] 1000"
                     "61 " +
                     std::string(15 * 3, ' ') + "a" + std::string(15, ' ') + "\n"),
            std::string::npos);
  // The dump needs level 11; at 10 the same bytes write nothing.
  set_usb_level(10);
  EXPECT_EQ(capture_stderr([&] { sanei_usb_hex_dump(bytes, 20); }), "");
  // The level is global and this test has no fixture to restore it, so it is set back here for
  // whatever runs next.
  set_usb_level(0);
}

}  // namespace
