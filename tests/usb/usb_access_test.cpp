// Access to one table entry: open and its status mapping, endpoint discovery, close, the bulk read
// with its retries and halt clearing, the other transfers and calls, and the index and size checks.
#include <string.h>

#include <functional>
#include <string>

#include "usb_test_support.h"

namespace {

using fake_usb::AltSetting;
using fake_usb::Config;
using fake_usb::Device;
using fake_usb::Interface;
using fake_usb::Transfer;
using usb_test::capture_stderr;
using usb_test::set_usb_level;

constexpr const char *kName = "libusb:001:005";

class UsbAccess : public usb_test::UsbFixture {
 protected:
  // Plugs one device, enumerates it and returns its script.
  Device &plug_and_init(const Device &d = fake_usb::scanner()) {
    Device &device = fake_usb::plug(d);
    init_at(0);
    // The tests use index 0 directly, which is right only while exactly one device was enumerated.
    EXPECT_EQ(usb_device_count, 1);
    return device;
  }
};

TEST_F(UsbAccess, OpenMapsEachFailureToItsStatusAndLeavesTheEntryClosed) {
  struct Case {
    const char *what;
    // A plain function pointer is enough because the lambdas in the table capture nothing; they
    // get the device as their argument.
    void (*spoil)(Device &);
    SANE_Status status;
    // Pieces that must all occur somewhere in the log. They are not the whole log, so further
    // lines from the same open do not fail the case.
    std::vector<const char *> messages;
  };
  // The cases break open at successive steps: opening the handle, reading the configuration and
  // descriptors, setting the configuration, claiming the interface. Access errors become
  // ACCESS_DENIED, busy ones DEVICE_BUSY and lack of memory NO_MEM, while the rest become INVAL. A
  // busy set-configuration is not listed because it does not fail the open;
  // OpenGoesOnWhenSetConfigurationIsBusy covers it.
  const Case cases[] = {
      {"access denied",
       [](Device &d) { d.open_errors = {LIBUSB_ERROR_ACCESS}; },
       SANE_STATUS_ACCESS_DENIED,
       {"com_kibrel_sanei_usb_open: can't open device `libusb:001:005': Access denied "
        "(insufficient permissions)\n",
        "Make sure you run as root or set appropriate permissions\n"}},
      {"busy",
       [](Device &d) { d.open_errors = {LIBUSB_ERROR_BUSY}; },
       SANE_STATUS_DEVICE_BUSY,
       {"Maybe the kernel scanner driver claims the scanner's interface?\n"}},
      {"no memory",
       [](Device &d) { d.open_errors = {LIBUSB_ERROR_NO_MEM}; },
       SANE_STATUS_NO_MEM,
       {"Insufficient memory\n"}},
      {"vanished",
       [](Device &d) { fake_usb::unplug(d); },
       SANE_STATUS_INVAL,
       {"No such device (it may have been disconnected)\n"}},
      {"configuration unreadable",
       [](Device &d) { d.get_configuration_error = LIBUSB_ERROR_IO; },
       SANE_STATUS_INVAL,
       {"com_kibrel_sanei_usb_open: could not get configuration for device `libusb:001:005' (err "
        "-1)\n"}},
      {"unconfigured",
       [](Device &d) { d.active_configuration = 0; },
       SANE_STATUS_INVAL,
       {"com_kibrel_sanei_usb_open: device `libusb:001:005' not configured?\n"}},
      {"descriptor",
       [](Device &d) { d.descriptor_error = LIBUSB_ERROR_IO; },
       SANE_STATUS_INVAL,
       {"com_kibrel_sanei_usb_open: could not get device descriptor for device `libusb:001:005' "
        "(err -1)\n"}},
      {"config[0]",
       [](Device &d) { d.configs[0].descriptor_error = LIBUSB_ERROR_IO; },
       SANE_STATUS_INVAL,
       {"com_kibrel_sanei_usb_open: could not get config[0] descriptor for device "
        "`libusb:001:005' (err -1)\n"}},
      {"set configuration denied",
       [](Device &d) { d.set_configuration_error = LIBUSB_ERROR_ACCESS; },
       SANE_STATUS_ACCESS_DENIED,
       {"com_kibrel_sanei_usb_open: libusb complained: Access denied (insufficient "
        "permissions)\n",
        "Make sure you run as root or set appropriate permissions\n"}},
      {"set configuration fails",
       [](Device &d) { d.set_configuration_error = LIBUSB_ERROR_IO; },
       SANE_STATUS_INVAL,
       {"com_kibrel_sanei_usb_open: libusb complained: Input/output error\n"}},
      {"claim busy",
       [](Device &d) { d.claim_error = LIBUSB_ERROR_BUSY; },
       SANE_STATUS_DEVICE_BUSY,
       {"com_kibrel_sanei_usb_open: libusb complained: Resource busy\n",
        "Maybe the kernel scanner driver claims the scanner's interface?\n"}},
      {"claim denied",
       [](Device &d) { d.claim_error = LIBUSB_ERROR_ACCESS; },
       SANE_STATUS_ACCESS_DENIED,
       {"Make sure you run as root or set appropriate permissions\n"}},
      {"claim fails",
       [](Device &d) { d.claim_error = LIBUSB_ERROR_NOT_FOUND; },
       SANE_STATUS_INVAL,
       {"com_kibrel_sanei_usb_open: libusb complained: Entity not found\n"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // plug_and_init expects a count of one, so the device of the previous round has to go first.
    fake_usb::reset();
    Device &d = plug_and_init();
    // The device is spoiled only after enumeration, which talks to it as well. Spoiled earlier, it
    // might not get into the table, and the failure would not be that of open.
    c.spoil(d);
    set_usb_level(1);
    // An arbitrary value that is no valid index here; finding it unchanged afterwards shows that a
    // failed open does not write to dn.
    SANE_Int dn = 77;
    const std::string log =
        capture_stderr([&] { EXPECT_EQ(com_kibrel_sanei_usb_open(kName, &dn), c.status); });
    for (const char *m : c.messages) EXPECT_NE(log.find(m), std::string::npos) << m << "\n" << log;
    EXPECT_EQ(dn, 77);
    EXPECT_EQ(usb_device_table[0].is_open, 0);
    // The late cases, such as a refused claim, fail when libusb has already handed out a handle
    // and a config descriptor. The error path must give both back and clear the pointer in the
    // entry, or the counts below stay above zero.
    EXPECT_EQ(usb_device_table[0].libusb_handle, nullptr);
    EXPECT_EQ(fake_usb::open_handles(), 0);
    EXPECT_EQ(fake_usb::config_descriptors(), 0);
    com_kibrel_sanei_usb_exit();
  }
}

TEST_F(UsbAccess, OpenFindsPresentEntriesByEitherNameForm) {
  Device &d = plug_and_init();
  // The entry owns its name as malloc'ed memory, so the old one is freed and the new one comes
  // from strdup; a literal here could not be freed later.
  free(usb_device_table[0].device_name);
  usb_device_table[0].device_name = strdup("libusb:001:005-ABC");

  // The stored name now ends in "-ABC". The libusb names tried are that name without its suffix,
  // the name itself, and the name with more characters after it. So a match does not need equal
  // lengths, whereas libusb:001:006 below differs within the common part and is refused.
  for (const char *name : {"libusb:001:005", "libusb:001:005-ABC", "libusb:001:005-ABCDEF", ""}) {
    SCOPED_TRACE(name);
    SANE_Int dn = open_ok(name);
    EXPECT_EQ(dn, 0);
    EXPECT_EQ(usb_device_table[0].is_open, 1);
    com_kibrel_sanei_usb_close(dn);
  }
  // Four rounds give four entries in each list: every open sets configuration 1 and claims
  // interface 0 again, and every close releases it once.
  EXPECT_EQ(d.configurations_set, (std::vector<int>{1, 1, 1, 1}));
  EXPECT_EQ(d.claimed, (std::vector<int>{0, 0, 0, 0}));
  EXPECT_EQ(d.released, (std::vector<int>{0, 0, 0, 0}));

  set_usb_level(1);
  SANE_Int dn = -1;
  // The message has to repeat all 10000 characters, so a name cut to some fixed buffer size would
  // fail the comparison.
  const std::string long_name(10000, 'z');
  // The pair holds only a pointer into long_name, which therefore has to outlive this array.
  const std::pair<const char *, std::string> refused[] = {
      {"libusb:001:006",
       "[sanei_usb] com_kibrel_sanei_usb_open: can't find device `libusb:001:006' in list\n"},
      {long_name.c_str(),
       "[sanei_usb] com_kibrel_sanei_usb_open: can't find device `" + long_name + "' in list\n"},
      {nullptr, "[sanei_usb] com_kibrel_sanei_usb_open: can't find device `(null)' in list\n"},
  };
  for (const auto &r : refused) {
    EXPECT_EQ(capture_stderr(
                  [&] { EXPECT_EQ(com_kibrel_sanei_usb_open(r.first, &dn), SANE_STATUS_INVAL); }),
              r.second);
  }
  EXPECT_EQ(capture_stderr(
                [] { EXPECT_EQ(com_kibrel_sanei_usb_open(kName, nullptr), SANE_STATUS_INVAL); }),
            "[sanei_usb] com_kibrel_sanei_usb_open: can't open `libusb:001:005': dn == NULL\n");

  // A second open is refused and the first stays intact.
  dn = open_ok(kName);
  // As with a failed first open, the caller's index must stay as it was: 55 goes in and 55 is
  // expected back.
  SANE_Int second = 55;
  EXPECT_EQ(capture_stderr(
                [&] { EXPECT_EQ(com_kibrel_sanei_usb_open(kName, &second), SANE_STATUS_INVAL); }),
            "[sanei_usb] com_kibrel_sanei_usb_open: device `libusb:001:005' already open\n");
  EXPECT_EQ(second, 55);
  EXPECT_EQ(usb_device_table[0].is_open, 1);
  // Still one handle: the refused open must neither open another nor close the one in use.
  EXPECT_EQ(fake_usb::open_handles(), 1);
  com_kibrel_sanei_usb_close(dn);

  // A missing entry is invisible.
  usb_device_table[0].missing = 1;
  // The entry is skipped by the search itself, so the answer is the same "can't find" as for an
  // unknown name, although its name still matches.
  EXPECT_NE(capture_stderr([&] {
              EXPECT_EQ(com_kibrel_sanei_usb_open(kName, &dn), SANE_STATUS_INVAL);
            }).find("can't find device `libusb:001:005' in list"),
            std::string::npos);
}

TEST_F(UsbAccess, OpenGoesOnWhenSetConfigurationIsBusy) {
  Device scanner = fake_usb::scanner();
  // Set before plugging, unlike in the failure table, so enumeration too has to accept a device
  // that answers busy here.
  scanner.set_configuration_error = LIBUSB_ERROR_BUSY;
  plug_and_init(scanner);
  // Level 3 is enough to show both the ignored error and the final success line.
  set_usb_level(3);
  SANE_Int dn = -1;
  const std::string log =
      capture_stderr([&] { EXPECT_EQ(com_kibrel_sanei_usb_open(kName, &dn), SANE_STATUS_GOOD); });
  EXPECT_NE(log.find("[sanei_usb] Maybe the kernel scanner driver or usblp claims the interface? "
                     "Ignoring this error...\n"),
            std::string::npos);
  EXPECT_NE(log.find("[sanei_usb] com_kibrel_sanei_usb_open: opened usb device `libusb:001:005' "
                     "(*dn=0)\n"),
            std::string::npos);
  EXPECT_EQ(dn, 0);
  com_kibrel_sanei_usb_close(dn);
}

TEST_F(UsbAccess, EndpointDiscoveryKeepsTheFirstOfEachKind) {
  Device d = fake_usb::scanner();
  // Class 0 at device level means that the class is given per interface, so enumeration has to
  // look at the interfaces to find the scanner.
  d.device_class = 0;
  // Configuration 0: interface 0 is a printer (not chosen, ignored), interface 1 is the scanner
  // with two alternate settings.
  d.configs[0].interfaces = {
      Interface{{AltSetting{7, {{0x8f, LIBUSB_TRANSFER_TYPE_BULK}}}}},
      Interface{{AltSetting{255,
                            {{0x81, LIBUSB_TRANSFER_TYPE_BULK},
                             {0x84, LIBUSB_TRANSFER_TYPE_BULK},
                             {0x02, LIBUSB_TRANSFER_TYPE_BULK}}},
                 AltSetting{255,
                            {{0x83, LIBUSB_TRANSFER_TYPE_INTERRUPT},
                             {0x05, LIBUSB_TRANSFER_TYPE_ISOCHRONOUS}}}}},
  };
  // Configuration 1 fills what is still empty; configuration 2 cannot be read.
  Config second;
  // The value differs from the index: this is config[1] with value 2. Open must still select value
  // 1, that of config[0], as configurations_set shows below.
  second.value = 2;
  // Bit 7 of an address is the direction, so 0x86 is an input and 0x07 an output. This is the
  // first interface of its configuration, not the chosen number 1, yet its endpoints are expected
  // to be taken: the chosen number filters configuration 0 but not this one. 0x8a is a further
  // bulk-in and must lose to 0x81.
  second.interfaces = {Interface{{AltSetting{3,
                                             {{0x86, LIBUSB_TRANSFER_TYPE_ISOCHRONOUS},
                                              {0x07, LIBUSB_TRANSFER_TYPE_INTERRUPT},
                                              {0x88, LIBUSB_TRANSFER_TYPE_CONTROL},
                                              {0x09, LIBUSB_TRANSFER_TYPE_CONTROL},
                                              {0x8a, LIBUSB_TRANSFER_TYPE_BULK}}}}}};
  // An unreadable descriptor is fatal for config[0], as the failure table shows, but for a later
  // configuration it is only logged and the open goes on.
  Config broken;
  broken.descriptor_error = LIBUSB_ERROR_IO;
  // push_back copies, so both configurations have to be complete by now; their order makes them
  // config[1] and config[2], the index the log message names.
  d.configs.push_back(second);
  d.configs.push_back(broken);
  Device &device = plug_and_init(d);
  // The endpoints expected below depend on interface 1 being chosen, so the test stops here if
  // enumeration chose another.
  ASSERT_EQ(usb_device_table[0].interface_nr, 1);

  set_usb_level(5);
  SANE_Int dn = -1;
  const std::string log =
      capture_stderr([&] { EXPECT_EQ(com_kibrel_sanei_usb_open(kName, &dn), SANE_STATUS_GOOD); });
  const UsbDeviceEntry &e = usb_device_table[0];
  // 0x81 comes before 0x84 in the same setting and before 0x8a in the next configuration, so it
  // stays. The interrupt and isochronous outputs come from the second alternate setting and the
  // following ones from configuration 1: the search runs through all settings before it moves on.
  EXPECT_EQ(e.bulk_in_ep, 0x81);
  EXPECT_EQ(e.bulk_out_ep, 0x02);
  EXPECT_EQ(e.int_in_ep, 0x83);
  EXPECT_EQ(e.iso_out_ep, 0x05);
  EXPECT_EQ(e.iso_in_ep, 0x86);
  EXPECT_EQ(e.int_out_ep, 0x07);
  EXPECT_EQ(e.control_in_ep, 0x88);
  EXPECT_EQ(e.control_out_ep, 0x09);
  EXPECT_EQ(device.configurations_set, std::vector<int>{1});
  EXPECT_EQ(device.claimed, std::vector<int>{1});
  // A "found" line prints only the endpoint number, without the direction bit, so 0x81 appears as
  // 0x01 and 0x88 as 0x08. The "already have" line prints the stored address in full, 0x81.
  for (
      const char *m : {
          "com_kibrel_sanei_usb_open: more than one configuration (3), choosing first config (1)\n",
          "com_kibrel_sanei_usb_open: interface 0 not detected as a scanner by "
          "com_kibrel_sanei_usb_init, ignoring.\n",
          "com_kibrel_sanei_usb_open: found bulk-in endpoint (address 0x01)\n",
          "com_kibrel_sanei_usb_open: we already have a bulk-in endpoint (address: 0x81), ignoring "
          "the new one\n",
          "com_kibrel_sanei_usb_open: found interrupt-in endpoint (address 0x03)\n",
          "com_kibrel_sanei_usb_open: found isochronous-out endpoint (address 0x05)\n",
          "com_kibrel_sanei_usb_open: found control-in endpoint (address 0x08)\n",
          "com_kibrel_sanei_usb_open: found control-out endpoint (address 0x09)\n",
          "com_kibrel_sanei_usb_open: could not get config[2] descriptor for device "
          "`libusb:001:005' (err -1)\n",
      })
    EXPECT_NE(log.find(m), std::string::npos) << m;
  // The printer's endpoint is 0x8f, which a "found" line would show as 0x0f.
  EXPECT_EQ(log.find("found bulk-in endpoint (address 0x0f)"), std::string::npos)
      << "the printer interface was examined";
  com_kibrel_sanei_usb_close(dn);

  // Endpoints persist; a second bulk-in found on reopening is logged at level 3, not below.
  set_usb_level(2);
  EXPECT_EQ(capture_stderr([&] { com_kibrel_sanei_usb_open(kName, &dn); }).find("already have"),
            std::string::npos);
  EXPECT_EQ(usb_device_table[0].bulk_in_ep, 0x81);
  com_kibrel_sanei_usb_close(dn);
  set_usb_level(3);
  EXPECT_NE(capture_stderr([&] {
              com_kibrel_sanei_usb_open(kName, &dn);
            }).find("we already have a bulk-in endpoint (address: 0x81)"),
            std::string::npos);
  com_kibrel_sanei_usb_close(dn);
}

TEST_F(UsbAccess, DescriptorsWithoutInterfacesOrSettingsOpenWithoutEndpoints) {
  Device d = fake_usb::scanner();
  // Three kinds of emptiness are walked: a setting without endpoints here, then an interface
  // without settings, then a configuration without interfaces. Code that takes the first element
  // of any of these lists unchecked would read past its end.
  d.configs[0].interfaces = {Interface{{AltSetting{255, {}}}}};
  Config empty;
  empty.interfaces = {Interface{}};
  Config none;
  d.configs.push_back(empty);
  d.configs.push_back(none);
  plug_and_init(d);
  SANE_Int dn = open_ok(kName);
  // Zero in an endpoint field means that none was found, and the transfer calls below test for it
  // before they reach libusb.
  EXPECT_EQ(usb_device_table[0].bulk_in_ep, 0);
  EXPECT_EQ(usb_device_table[0].bulk_out_ep, 0);
  set_usb_level(1);
  size_t size = 4;
  unsigned char buffer[4];
  EXPECT_EQ(capture_stderr([&] {
              EXPECT_EQ(com_kibrel_sanei_usb_read_bulk(dn, buffer, &size), SANE_STATUS_INVAL);
            }),
            "[sanei_usb] com_kibrel_sanei_usb_read_bulk: can't read without a bulk-in endpoint\n");
  EXPECT_EQ(
      capture_stderr([&] {
        EXPECT_EQ(com_kibrel_sanei_usb_write_bulk(dn, buffer, &size), SANE_STATUS_INVAL);
      }),
      "[sanei_usb] com_kibrel_sanei_usb_write_bulk: can't write without a bulk-out endpoint\n");
  EXPECT_EQ(capture_stderr([&] {
              EXPECT_EQ(com_kibrel_sanei_usb_read_int(dn, buffer, &size), SANE_STATUS_INVAL);
            }),
            "[sanei_usb] com_kibrel_sanei_usb_read_int: can't read without an int endpoint\n");
  // Checked once for the three calls together: a refusal for want of an endpoint leaves the
  // caller's size alone, unlike a failed transfer, which sets it to 0.
  EXPECT_EQ(size, 4u);
  com_kibrel_sanei_usb_close(dn);
}

TEST_F(UsbAccess, CloseReleasesOnceAndReportsASecondClose) {
  Device &d = plug_and_init();
  SANE_Int dn = open_ok(kName);
  set_usb_level(5);
  EXPECT_EQ(capture_stderr([&] { com_kibrel_sanei_usb_close(dn); }),
            "[sanei_usb] com_kibrel_sanei_usb_close: closing device 0\n");
  EXPECT_EQ(fake_usb::open_handles(), 0);
  // The "closing" line is written before any check, so it appears even for a close that does
  // nothing, and below even for index -1.
  EXPECT_EQ(capture_stderr([&] { com_kibrel_sanei_usb_close(dn); }),
            "[sanei_usb] com_kibrel_sanei_usb_close: closing device 0\n"
            "[sanei_usb] com_kibrel_sanei_usb_close: device 0 already closed or never opened\n");
  // One release after two closes: the second must stop before it reaches the handle that the first
  // gave back.
  EXPECT_EQ(d.released, std::vector<int>{0});
  EXPECT_EQ(capture_stderr([] { com_kibrel_sanei_usb_close(-1); }),
            "[sanei_usb] com_kibrel_sanei_usb_close: closing device -1\n"
            "[sanei_usb] com_kibrel_sanei_usb_close: dn >= device number || dn < 0\n");
  // A closed entry opens again.
  dn = open_ok(kName);
  com_kibrel_sanei_usb_close(dn);
}

TEST_F(UsbAccess, BulkReadRetriesSixTimesThenClearsTheHalt) {
  struct Case {
    const char *what;
    std::vector<Transfer> script;
    size_t wanted;
    SANE_Status status;
    size_t size;
    // Bulk-in requests that must reach libusb: 6 is the limit when each one fails, and a success
    // or an empty read ends the loop at once.
    size_t attempts;
    bool halt_cleared;
    const char *message;
  };
  const Transfer timeout{LIBUSB_ERROR_TIMEOUT, {}};
  // Three bytes arrive along with the time-out. They belong to a failed attempt and must not be
  // counted or left in front of the data of a later success.
  const Transfer partial_timeout{LIBUSB_ERROR_TIMEOUT, {9, 9, 9}};
  const Transfer stall{LIBUSB_ERROR_PIPE, {}};
  const Transfer seven{0, {1, 2, 3, 4, 5, 6, 7}};
  // clang-format off
  const Case cases[] = {
      {"six time-outs", {}, 32, SANE_STATUS_IO_ERROR, 0, 6, true,
       "com_kibrel_sanei_usb_read_bulk: read failed: Operation timed out\n"},
      {"six failures, the last a stall",
       {timeout, partial_timeout, timeout, timeout, timeout, stall}, 32, SANE_STATUS_IO_ERROR, 0, 6,
       true, "read failed: Pipe error\n"},
      {"fourth attempt succeeds", {timeout, partial_timeout, stall, seven}, 32, SANE_STATUS_GOOD, 7,
       4, false, "com_kibrel_sanei_usb_read_bulk: wanted 32 bytes, got 7 bytes\n"},
      {"short read", {seven}, 32, SANE_STATUS_GOOD, 7, 1, false, "wanted 32 bytes, got 7 bytes\n"},
      {"more offered than wanted", {seven}, 5, SANE_STATUS_GOOD, 5, 1, false,
       "wanted 5 bytes, got 5 bytes\n"},
      {"empty read", {Transfer{0, {}}}, 32, SANE_STATUS_EOF, 0, 1, false,
       "com_kibrel_sanei_usb_read_bulk: read returned EOF\n"},
  };
  // clang-format on
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    fake_usb::reset();
    Device &d = plug_and_init();
    SANE_Int dn = open_ok(kName);
    // Queued after the open, so that the script starts with the read under test.
    d.bulk_in.assign(c.script.begin(), c.script.end());
    com_kibrel_sanei_usb_set_timeout(1234);
    set_usb_level(5);
    unsigned char buffer[32] = {};
    size_t size = c.wanted;
    const std::string log = capture_stderr(
        [&] { EXPECT_EQ(com_kibrel_sanei_usb_read_bulk(dn, buffer, &size), c.status); });
    EXPECT_NE(log.find(c.message), std::string::npos) << log;
    EXPECT_NE(log.find("trying to read " + std::to_string(c.wanted) + " bytes\n"),
              std::string::npos);
    EXPECT_EQ(size, c.size);
    // One entry is recorded per attempt, so this checks both the number of attempts and that each
    // uses the timeout set above.
    EXPECT_EQ(d.bulk_in_timeouts, std::vector<unsigned>(c.attempts, 1234u));
    // The pause of 10000 microseconds lies between attempts and does not follow the last: six
    // attempts give five pauses, and a single attempt gives none.
    EXPECT_EQ(fake_usb::usleeps(), std::vector<unsigned>(c.attempts - 1, 10000u));
    // The halt is cleared once, after the last attempt has failed, whether that was a time-out or
    // a stall. In the case that succeeds at the fourth attempt, the stall in the third is simply
    // retried and nothing is cleared.
    EXPECT_EQ(d.halts_cleared, c.halt_cleared ? std::vector<int>{0x81} : std::vector<int>{});
    if (c.status == SANE_STATUS_GOOD) {
      // Successful scripts deliver 1, 2, 3 and so on, so a 9 left over from the partial time-out
      // would show here.
      for (size_t i = 0; i < c.size; ++i) EXPECT_EQ(buffer[i], i + 1);
    }
    com_kibrel_sanei_usb_close(dn);
    com_kibrel_sanei_usb_exit();
  }
}

TEST_F(UsbAccess, BulkWriteTakesOneAttempt) {
  Device &d = plug_and_init();
  SANE_Int dn = open_ok(kName);
  const unsigned char command[32] = {0x1b, 'A'};
  set_usb_level(5);

  // size goes in as the length wanted and comes out as the length done. The device takes 16 of 32
  // bytes, which counts as success, so a caller has to look at size to notice a short write.
  size_t size = 32;
  d.bulk_out = {Transfer{0, {}, 16}};
  std::string log = capture_stderr(
      [&] { EXPECT_EQ(com_kibrel_sanei_usb_write_bulk(dn, command, &size), SANE_STATUS_GOOD); });
  EXPECT_EQ(size, 16u);
  EXPECT_NE(log.find("com_kibrel_sanei_usb_write_bulk: trying to write 32 bytes\n"),
            std::string::npos);
  EXPECT_NE(log.find("com_kibrel_sanei_usb_write_bulk: wanted 32 bytes, wrote 16 bytes\n"),
            std::string::npos);
  // Stops the test before written[0] is read from an empty list.
  ASSERT_EQ(d.written.size(), 1u);
  EXPECT_EQ(d.written[0], std::vector<uint8_t>(command, command + 16));

  size = 32;
  // Eight bytes are taken before the time-out, but a failed write reports a size of 0, so the
  // caller cannot learn how much went out.
  d.bulk_out = {Transfer{LIBUSB_ERROR_TIMEOUT, {}, 8}};
  log = capture_stderr([&] {
    EXPECT_EQ(com_kibrel_sanei_usb_write_bulk(dn, command, &size), SANE_STATUS_IO_ERROR);
  });
  EXPECT_EQ(size, 0u);
  EXPECT_NE(log.find("com_kibrel_sanei_usb_write_bulk: write failed: Operation timed out\n"),
            std::string::npos);
  // A failed write clears the halt on the bulk-out endpoint, here after a time-out. Unlike a read
  // it is not repeated, since the list below grows by one entry only and no pause is recorded.
  EXPECT_EQ(d.halts_cleared, std::vector<int>{0x02});
  EXPECT_EQ(d.written.size(), 2u);
  EXPECT_TRUE(fake_usb::usleeps().empty());

  // Hex dumps of what is sent and received appear above level 10 only.
  set_usb_level(11);
  size = 2;
  log = capture_stderr([&] { com_kibrel_sanei_usb_write_bulk(dn, command, &size); });
  // A row holds the offset, up to 16 bytes in hex and then the same bytes as text. With two bytes
  // the 14 unused places are filled with three blanks each, 42 in all, so that the text column
  // stays aligned; 0x1b is not printable and becomes a dot.
  EXPECT_NE(log.find("[sanei_usb] 000 1B 41 " + std::string(14 * 3, ' ') + ".A"), std::string::npos)
      << log;
  d.bulk_in = {Transfer{0, {'O', 'K'}}};
  unsigned char reply[2];
  size = 2;
  log = capture_stderr([&] { com_kibrel_sanei_usb_read_bulk(dn, reply, &size); });
  EXPECT_NE(log.find("[sanei_usb] 000 4F 4B "), std::string::npos) << log;
  set_usb_level(10);
  size = 2;
  EXPECT_EQ(
      capture_stderr([&] { com_kibrel_sanei_usb_write_bulk(dn, command, &size); }).find("000 1B"),
      std::string::npos);
  com_kibrel_sanei_usb_close(dn);
}

TEST_F(UsbAccess, BulkReadEndsWhenTheEntryIsClosedDuringAWait) {
  Device &d = plug_and_init();
  SANE_Int dn = open_ok(kName);
  d.bulk_in = {Transfer{LIBUSB_ERROR_TIMEOUT, {}}, Transfer{0, {1, 2}}};
  // The front end's thread closes the entry while the read waits before its second attempt.
  fake_usb::on_usleep = [dn] { usb_device_table[dn].is_open = 0; };
  unsigned char buffer[8];
  size_t size = 8;
  // The entry has to be looked at again after each pause: the handle may have been released in the
  // meantime, so the second attempt must not be made.
  EXPECT_EQ(com_kibrel_sanei_usb_read_bulk(dn, buffer, &size), SANE_STATUS_INVAL);
  // The size keeps its 8 here, whereas giving up after failed attempts sets it to 0.
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(d.bulk_in_timeouts.size(), 1u);
  // Clearing the halt would use the handle too, so this way out has to skip it.
  EXPECT_EQ(d.halts_cleared.size(), 0u);
  fake_usb::on_usleep = nullptr;
  // The hook changed only the flag, and the handle is in fact still open. Without setting the flag
  // back, the close would take the entry for closed and leave the handle behind.
  usb_device_table[dn].is_open = 1;
  com_kibrel_sanei_usb_close(dn);
}

TEST_F(UsbAccess, InterruptControlAndDeviceCalls) {
  Device &d = plug_and_init();
  SANE_Int dn = open_ok(kName);
  unsigned char buffer[16];
  size_t size = 16;

  // One result for each of the four reads below: data, a stall, another error, and an empty read.
  // None is retried, so each call takes exactly one from the queue.
  d.int_in = {Transfer{0, {1, 2, 3}}, Transfer{LIBUSB_ERROR_PIPE, {}},
              Transfer{LIBUSB_ERROR_IO, {}}, Transfer{0, {}}};
  EXPECT_EQ(com_kibrel_sanei_usb_read_int(dn, buffer, &size), SANE_STATUS_GOOD);
  EXPECT_EQ(size, 3u);
  size = 16;
  EXPECT_EQ(com_kibrel_sanei_usb_read_int(dn, buffer, &size), SANE_STATUS_IO_ERROR);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(d.halts_cleared, std::vector<int>{0x83});
  size = 16;
  EXPECT_EQ(com_kibrel_sanei_usb_read_int(dn, buffer, &size), SANE_STATUS_IO_ERROR);
  EXPECT_EQ(d.halts_cleared, std::vector<int>{0x83}) << "only a stall clears the halt";
  size = 16;
  set_usb_level(3);
  EXPECT_EQ(capture_stderr([&] {
              EXPECT_EQ(com_kibrel_sanei_usb_read_int(dn, buffer, &size), SANE_STATUS_EOF);
            }),
            "[sanei_usb] com_kibrel_sanei_usb_read_int: read returned EOF\n");
  EXPECT_EQ(size, 0u);

  unsigned char out[3] = {7, 8, 9};
  // Bit 7 of the request type gives the direction: 0x40 sends the buffer to the device, and 0xc0
  // below fills it from the device.
  EXPECT_EQ(com_kibrel_sanei_usb_control_msg(dn, 0x40, 1, 2, 3, 3, out), SANE_STATUS_GOOD);
  EXPECT_EQ(d.control_sent, std::vector<uint8_t>({7, 8, 9}));
  d.control_reply = {0xaa, 0xbb};
  unsigned char in[2] = {};
  EXPECT_EQ(com_kibrel_sanei_usb_control_msg(dn, 0xc0, 1, 2, 3, 2, in), SANE_STATUS_GOOD);
  EXPECT_EQ(in[1], 0xbb);
  d.control_result = LIBUSB_ERROR_PIPE;
  set_usb_level(1);
  EXPECT_EQ(capture_stderr([&] {
              // A failed control transfer gives INVAL, not the IO_ERROR of the bulk and interrupt
              // calls.
              EXPECT_EQ(com_kibrel_sanei_usb_control_msg(dn, 0xc0, 1, 2, 3, 2, in),
                        SANE_STATUS_INVAL);
            }),
            "[sanei_usb] com_kibrel_sanei_usb_control_msg: libusb complained: Pipe error\n");

  // The results are taken one per endpoint, bulk-in before bulk-out. The first call uses 0 and 0
  // and succeeds; the second meets -9 on bulk-in and returns at once; the third uses 0 and then
  // fails with -1 on bulk-out.
  d.clear_halt_results = {0, 0, -9, 0, -1};
  // The interrupt read above left 0x83 in this list, which would spoil the comparison below.
  d.halts_cleared.clear();
  EXPECT_EQ(com_kibrel_sanei_usb_clear_halt(dn), SANE_STATUS_GOOD);
  EXPECT_EQ(
      capture_stderr([&] { EXPECT_EQ(com_kibrel_sanei_usb_clear_halt(dn), SANE_STATUS_INVAL); }),
      "[sanei_usb] com_kibrel_sanei_usb_clear_halt: BULK_IN ret=-9\n");
  EXPECT_EQ(d.halts_cleared, std::vector<int>({0x81, 0x02, 0x81}))
      << "out untouched after in fails";
  EXPECT_EQ(
      capture_stderr([&] { EXPECT_EQ(com_kibrel_sanei_usb_clear_halt(dn), SANE_STATUS_INVAL); }),
      "[sanei_usb] com_kibrel_sanei_usb_clear_halt: BULK_OUT ret=-1\n");

  EXPECT_EQ(com_kibrel_sanei_usb_reset(dn), SANE_STATUS_GOOD);
  d.reset_result = LIBUSB_ERROR_NOT_FOUND;
  EXPECT_EQ(capture_stderr([&] { EXPECT_EQ(com_kibrel_sanei_usb_reset(dn), SANE_STATUS_INVAL); }),
            "[sanei_usb] com_kibrel_sanei_usb_reset: ret=-5\n");

  set_usb_level(5);
  EXPECT_EQ(capture_stderr(
                [&] { EXPECT_EQ(com_kibrel_sanei_usb_set_altinterface(dn, 2), SANE_STATUS_GOOD); }),
            "[sanei_usb] com_kibrel_sanei_usb_set_altinterface: alternate = 2\n");
  // The caller passes only the alternate setting; the interface number 0 comes from the table
  // entry.
  EXPECT_EQ(d.alt_settings_set, (std::vector<std::pair<int, int>>{{0, 2}}));
  EXPECT_EQ(com_kibrel_sanei_usb_claim_interface(dn, 3), SANE_STATUS_GOOD);
  EXPECT_EQ(com_kibrel_sanei_usb_release_interface(dn, 3), SANE_STATUS_GOOD);
  // Only the last element is compared, because the open has already claimed interface 0.
  EXPECT_EQ(d.claimed.back(), 3);
  EXPECT_EQ(d.released.back(), 3);
  EXPECT_EQ(capture_stderr([&] {
              EXPECT_EQ(com_kibrel_sanei_usb_set_configuration(dn, 2), SANE_STATUS_GOOD);
            }),
            "[sanei_usb] com_kibrel_sanei_usb_set_configuration: configuration = 2\n");
  // Called directly, a busy device is an error here, although open ignores the same result when it
  // sets the configuration. A busy claim likewise gives INVAL here, where open turns it into
  // DEVICE_BUSY.
  d.set_configuration_error = LIBUSB_ERROR_BUSY;
  d.claim_error = LIBUSB_ERROR_BUSY;
  set_usb_level(1);
  EXPECT_EQ(
      capture_stderr(
          [&] { EXPECT_EQ(com_kibrel_sanei_usb_set_configuration(dn, 1), SANE_STATUS_INVAL); }),
      "[sanei_usb] com_kibrel_sanei_usb_set_configuration: libusb complained: Resource busy\n");
  EXPECT_EQ(capture_stderr(
                [&] { EXPECT_EQ(com_kibrel_sanei_usb_claim_interface(dn, 0), SANE_STATUS_INVAL); }),
            "[sanei_usb] com_kibrel_sanei_usb_claim_interface: libusb complained: Resource busy\n");
  usb_device_table[dn].missing = 1;
  EXPECT_EQ(capture_stderr(
                [&] { EXPECT_EQ(com_kibrel_sanei_usb_claim_interface(dn, 0), SANE_STATUS_INVAL); }),
            "[sanei_usb] com_kibrel_sanei_usb_claim_interface: device dn=0 is missing\n");
  EXPECT_EQ(capture_stderr([&] {
              EXPECT_EQ(com_kibrel_sanei_usb_release_interface(dn, 0), SANE_STATUS_INVAL);
            }),
            "[sanei_usb] com_kibrel_sanei_usb_release_interface: device dn=0 is missing\n");
  usb_device_table[dn].missing = 0;

  SaneiUsbDescriptor desc{};
  EXPECT_EQ(com_kibrel_sanei_usb_get_descriptor(dn, &desc), SANE_STATUS_GOOD);
  EXPECT_EQ(desc.descriptor_type, LIBUSB_DT_DEVICE);
  // Both releases are binary-coded decimals: 0x0200 is USB 2.0 and 0x0105 is device release 1.05.
  EXPECT_EQ(desc.usb_release, 0x0200u);
  EXPECT_EQ(desc.device_release, 0x0105u);
  EXPECT_EQ(desc.device_class, 255);
  EXPECT_EQ(desc.device_subclass, 2);
  EXPECT_EQ(desc.device_protocol, 3);
  EXPECT_EQ(desc.max_packet_size, 64);
  EXPECT_EQ(com_kibrel_sanei_usb_get_descriptor(dn, nullptr), SANE_STATUS_INVAL);
  d.descriptor_error = LIBUSB_ERROR_IO;
  EXPECT_EQ(capture_stderr([&] {
              EXPECT_EQ(com_kibrel_sanei_usb_get_descriptor(dn, &desc), SANE_STATUS_INVAL);
            }),
            "[sanei_usb] com_kibrel_sanei_usb_get_descriptor: libusb error: Input/output error\n");

  // A code is the direction bit plus the USB transfer type: 0 control, 1 isochronous, 2 bulk, 3
  // interrupt. So 0x82 is bulk-in and 0x03 interrupt-out. The fields array below has to list its
  // members in the same order.
  const int codes[] = {0x82, 0x02, 0x81, 0x01, 0x83, 0x03, 0x80, 0x00};
  // Each code gets its own value, so two exchanged fields would be noticed: 0x83 at position 4,
  // for example, must put 0x14 into int_in_ep.
  for (int i = 0; i < 8; ++i) com_kibrel_sanei_usb_set_endpoint(dn, codes[i], 0x10 + i);
  const UsbDeviceEntry &e = usb_device_table[dn];
  const int fields[] = {e.bulk_in_ep, e.bulk_out_ep, e.iso_in_ep,     e.iso_out_ep,
                        e.int_in_ep,  e.int_out_ep,  e.control_in_ep, e.control_out_ep};
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(fields[i], 0x10 + i) << codes[i];
    EXPECT_EQ(com_kibrel_sanei_usb_get_endpoint(dn, codes[i]), 0x10 + i);
  }
  // 4 is not a transfer type, so the setter has no field for this code and the getter answers 0
  // instead of 0x55.
  com_kibrel_sanei_usb_set_endpoint(dn, 0x84, 0x55);
  EXPECT_EQ(com_kibrel_sanei_usb_get_endpoint(dn, 0x84), 0);
  set_usb_level(5);
  EXPECT_EQ(
      capture_stderr([&] { com_kibrel_sanei_usb_set_endpoint(dn, 0x82, 0x81); }),
      "[sanei_usb] com_kibrel_sanei_usb_set_endpoint: Setting endpoint of type 0x82 to 0x81\n");
  com_kibrel_sanei_usb_close(dn);

  // On a closed entry the handle-using calls refuse instead of touching a released handle.
  size = 16;
  EXPECT_EQ(com_kibrel_sanei_usb_write_bulk(dn, out, &size), SANE_STATUS_INVAL);
  EXPECT_EQ(com_kibrel_sanei_usb_read_bulk(dn, buffer, &size), SANE_STATUS_INVAL);
  EXPECT_EQ(com_kibrel_sanei_usb_read_int(dn, buffer, &size), SANE_STATUS_INVAL);
  EXPECT_EQ(com_kibrel_sanei_usb_control_msg(dn, 0x40, 1, 2, 3, 3, out), SANE_STATUS_INVAL);
  EXPECT_EQ(com_kibrel_sanei_usb_clear_halt(dn), SANE_STATUS_INVAL);
  EXPECT_EQ(com_kibrel_sanei_usb_reset(dn), SANE_STATUS_INVAL);
  EXPECT_EQ(com_kibrel_sanei_usb_set_altinterface(dn, 0), SANE_STATUS_INVAL);
  // None of the three refused transfers above may have changed the size.
  EXPECT_EQ(size, 16u);
}

TEST_F(UsbAccess, EveryOperationChecksItsIndexAndSizePointer) {
  plug_and_init();
  set_usb_level(1);
  unsigned char buffer[4];
  size_t size = 4;
  // With one device the only valid index is 0. The list holds its two neighbours, -1 and 1, the
  // latter being equal to the count, and two values far outside the table.
  for (int dn : {-1, 1, 100, -100000}) {
    SCOPED_TRACE(dn);
    const std::string d = std::to_string(dn);
    struct Case {
      // The calls capture dn by reference, so the table is built anew inside the loop for each
      // index.
      std::function<SANE_Status()> call;
      std::string message;
    };
    const Case cases[] = {
        {[&] { return com_kibrel_sanei_usb_read_bulk(dn, buffer, &size); },
         "com_kibrel_sanei_usb_read_bulk: dn >= device number || dn < 0\n"},
        {[&] { return com_kibrel_sanei_usb_write_bulk(dn, buffer, &size); },
         "com_kibrel_sanei_usb_write_bulk: dn >= device number || dn < 0\n"},
        {[&] { return com_kibrel_sanei_usb_read_int(dn, buffer, &size); },
         "com_kibrel_sanei_usb_read_int: dn >= device number || dn < 0\n"},
        {[&] { return com_kibrel_sanei_usb_clear_halt(dn); },
         "com_kibrel_sanei_usb_clear_halt: dn >= device number || dn < 0\n"},
        {[&] { return com_kibrel_sanei_usb_control_msg(dn, 0, 0, 0, 0, 0, buffer); },
         "com_kibrel_sanei_usb_control_msg: dn >= device number || dn < 0, dn=" + d + "\n"},
        {[&] { return com_kibrel_sanei_usb_set_configuration(dn, 1); },
         "com_kibrel_sanei_usb_set_configuration: dn >= device number || dn < 0, dn=" + d + "\n"},
        {[&] { return com_kibrel_sanei_usb_claim_interface(dn, 0); },
         "com_kibrel_sanei_usb_claim_interface: dn >= device number || dn < 0, dn=" + d + "\n"},
        {[&] { return com_kibrel_sanei_usb_release_interface(dn, 0); },
         "com_kibrel_sanei_usb_release_interface: dn >= device number || dn < 0, dn=" + d + "\n"},
        {[&] { return com_kibrel_sanei_usb_set_altinterface(dn, 0); },
         "com_kibrel_sanei_usb_set_altinterface: dn >= device number || dn < 0, dn=" + d + "\n"},
        {[&] {
           // Left unset on purpose of the case: the index is refused before anything is filled in,
           // and its contents are not looked at.
           SaneiUsbDescriptor desc;
           return com_kibrel_sanei_usb_get_descriptor(dn, &desc);
         },
         "com_kibrel_sanei_usb_get_descriptor: dn >= device number || dn < 0, dn=" + d + "\n"},
        {[&] { return com_kibrel_sanei_usb_reset(dn); }, ""},
    };
    for (const Case &c : cases) {
      const std::string log = capture_stderr([&] { EXPECT_EQ(c.call(), SANE_STATUS_INVAL); });
      // The whole log is compared, so a case without a message has to refuse silently, and the
      // others may write nothing beyond their one line.
      EXPECT_EQ(log, c.message.empty() ? "" : "[sanei_usb] " + c.message);
    }
    EXPECT_EQ(size, 4u);
    // The getter has no status to return, so a bad index yields 0, the same answer as for an
    // endpoint that was not found; only the log tells them apart.
    EXPECT_EQ(capture_stderr([&] { EXPECT_EQ(com_kibrel_sanei_usb_get_endpoint(dn, 0x82), 0); }),
              "[sanei_usb] com_kibrel_sanei_usb_get_endpoint: dn >= device number || dn < 0\n");
    EXPECT_EQ(capture_stderr([&] { com_kibrel_sanei_usb_set_endpoint(dn, 0x82, 1); }),
              "[sanei_usb] com_kibrel_sanei_usb_set_endpoint: dn >= device number || dn < 0\n");
  }
  // The write case passes a bad index together with the null size and still expects the message
  // about the size, which fixes the order of the checks there: the size pointer first, then the
  // index.
  for (const auto &c : std::vector<std::pair<std::function<SANE_Status()>, std::string>>{
           {[&] { return com_kibrel_sanei_usb_read_bulk(0, buffer, nullptr); },
            "[sanei_usb] com_kibrel_sanei_usb_read_bulk: size == NULL\n"},
           {[&] { return com_kibrel_sanei_usb_write_bulk(-1, buffer, nullptr); },
            "[sanei_usb] com_kibrel_sanei_usb_write_bulk: size == NULL\n"},
           {[&] { return com_kibrel_sanei_usb_read_int(0, buffer, nullptr); },
            "[sanei_usb] com_kibrel_sanei_usb_read_int: size == NULL\n"},
       }) {
    EXPECT_EQ(capture_stderr([&] { EXPECT_EQ(c.first(), SANE_STATUS_INVAL); }), c.second);
  }
}

}  // namespace
