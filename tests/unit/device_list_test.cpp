// The device list: configuration lines, attaching, the cached array, open by exact name, close.
// The transports are replaced by a recording double, so that devices need no hardware or network.
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/core/api.h"
#include "backend/devices/device_list.h"
#include "backend/startup.h"
#include "transport/transport.h"

namespace {

// Drives the printer backend's listing, open and close calls against two fake transports and
// checks both the results and what the transports were asked to do. A global record holds what the
// fakes will answer and counts their opens, closes and configuration lines. The device list and
// its cached array are globals of the code under test, so the fixture frees them around each test
// and writes a fresh two-device configuration. A test adjusts the configuration or the fake
// answers first and calls the backend afterwards, because a list once built is returned unchanged
// until it is freed.
constexpr const char kConfigDir[] = "/tmp/device-list-test";
constexpr const char kConfigPath[] = "/tmp/device-list-test/xelu_printer.conf";

// Holds the answers the fakes give (present, failure, discovered) and the record of calls they
// received. The two-element arrays are indexed by kUsbTransport and kTcpTransport; closes are
// counted per name only, whichever transport was used.
struct FakeTransports {
  std::set<std::string> present;  // names whose open succeeds
  SANE_Status failure = SANE_STATUS_IO_ERROR;
  std::map<std::string, int> opens[2];  // by transport index
  std::map<std::string, int> closes;
  std::vector<std::string> lines[2];    // configuration lines each transport received
  std::vector<std::string> discovered;  // names the "tcp" line attaches
};
FakeTransports fake;

// Fails unconditionally, yet listing and opening are expected to succeed below, so neither may
// come to depend on a request being answered.
SANE_Status fake_request(ScanDevice *, const void *, size_t, void *, size_t *) {
  return SANE_STATUS_IO_ERROR;
}
SANE_Status open_with(int transport, ScanDevice *dev) {
  // Counted before the outcome is known, so failed attempts show up in opens too.
  ++fake.opens[transport][dev->sane.name];
  // A record whose handle is not -1 counts as open already and succeeds even if its name has left
  // the present set.
  if (dev->handle != -1) return SANE_STATUS_GOOD;
  if (fake.present.count(dev->sane.name) == 0) return fake.failure;
  dev->handle = 7;
  return SANE_STATUS_GOOD;
}
SANE_Status fake_usb_open(ScanDevice *dev) { return open_with(kUsbTransport, dev); }
SANE_Status fake_tcp_open(ScanDevice *dev) { return open_with(kTcpTransport, dev); }
// A null record is ignored and not counted. Closing a record that is already closed still counts,
// which is how the double close below becomes visible.
void fake_close(ScanDevice *dev) {
  if (dev == nullptr) return;
  ++fake.closes[dev->sane.name];
  dev->handle = -1;
}
int fake_conn_state(ScanDevice *) { return 0; }
// Hands the line on unchanged as a device name. A line such as "option x 1" is therefore probed
// like a device and fails because it is not in present.
int fake_usb_configure(const char *line, DeviceAttachFn attach) {
  fake.lines[kUsbTransport].emplace_back(line);
  attach(line);
  return 0;
}
// Ignores the text of the line and attaches the discovered names instead, as a network search
// would.
int fake_tcp_configure(const char *line, DeviceAttachFn attach) {
  fake.lines[kTcpTransport].emplace_back(line);
  for (const std::string &name : fake.discovered) attach(name.c_str());
  return 0;
}

}  // namespace

// Defined outside the unnamed namespace and with C linkage so that the device list code links
// against this table. The entries must stay in the order of the transport indexes, since tests
// compare a record's transport pointer with the address of an entry.
extern "C" const DeviceTransport available_transports[2] = {
    {"usb", fake_request, fake_usb_open, fake_close, fake_conn_state, fake_usb_configure},
    {"tcp", fake_request, fake_tcp_open, fake_close, fake_conn_state, fake_tcp_configure},
};

namespace {

// A null list and a list holding just the terminator both give an empty vector, so tests that care
// about the difference check the pointer separately.
std::vector<std::string> names(const SANE_Device **list) {
  std::vector<std::string> out;
  for (int i = 0; list != nullptr && list[i] != nullptr; ++i) out.emplace_back(list[i]->name);
  return out;
}

// Walks the linked records, not the returned array, so it also works after an open that was given
// no array to fill.
std::vector<std::string> listed() {
  std::vector<std::string> out;
  for (ScanDevice *dev = g_first_dev; dev != nullptr; dev = dev->next)
    out.emplace_back(dev->sane.name);
  return out;
}

ScanDevice *record(const std::string &name) {
  for (ScanDevice *dev = g_first_dev; dev != nullptr; dev = dev->next)
    if (name == dev->sane.name) return dev;
  return nullptr;
}

constexpr const char kA[] = "libusb:001:004-QTRX7700ADN";
constexpr const char kB[] = "libusb:001:005-QTRX8100ADN";
// Can be probed and listed like the others, but its model has no row in the model table.
constexpr const char kNoRow[] = "libusb:001:007-Mystery";
constexpr const char kNet[] = "tcp 10.1.1.1 9200-QTRX7707ADN";

class DeviceList : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The search list is made once per process, at the first configuration read.
    mkdir(kConfigDir, 0700);
    // The last argument replaces a value inherited from the environment, which keeps a real
    // configuration out of the tests.
    setenv("SANE_CONFIG_DIR", kConfigDir, 1);
  }
  void SetUp() override {
    // Without this, a list cached by an earlier test would be returned and the new configuration
    // not read.
    free_devices();
    fake = FakeTransports{};
    fake.present = {kA, kB, kNoRow, kNet};
    fake.discovered = {kNet};
    // Set back here because one test switches to another front end.
    g_front_end = FRONT_END_OTHERS;
    write_config({kA, kB});
  }
  void TearDown() override {
    free_devices();
    unlink(kConfigPath);
  }
  static void write_config(const std::vector<std::string> &lines) {
    FILE *file = fopen(kConfigPath, "w");
    // A failed assertion leaves only this helper; the calling test carries on.
    ASSERT_NE(file, nullptr);
    for (const std::string &line : lines) fprintf(file, "%s\n", line.c_str());
    fclose(file);
  }
};

// Attaching runs kA, kB, then kNet through the "tcp" line, and new records go to the head, which
// gives kNet, kB, kA. The comment line reaches no transport, blanks around a name are stripped,
// and upper-case "TCP" goes to USB.
TEST_F(DeviceList, ConfigurationLinesAttachEachNameOnceNewestFirst) {
  write_config({"# a comment", std::string("  ") + kA + "\t", kB, kA, "gone-QTRX7700ADN", "tcp",
                "option x 1", "TCP 10.9.9.9"});
  const SANE_Device **list = nullptr;
  ASSERT_EQ(sane_xelu_printer_get_devices(&list, SANE_FALSE), SANE_STATUS_GOOD);
  EXPECT_EQ(names(list), (std::vector<std::string>{kNet, kB, kA}));
  EXPECT_EQ(list, g_devlist);
  // The array points into the records themselves, so its entries last no longer than the list
  // does.
  EXPECT_EQ(list[0], &record(kNet)->sane);
  EXPECT_EQ(fake.lines[kUsbTransport], (std::vector<std::string>{kA, kB, kA, "gone-QTRX7700ADN",
                                                                 "option x 1", "TCP 10.9.9.9"}));
  EXPECT_EQ(fake.lines[kTcpTransport], (std::vector<std::string>{"tcp"}));
  // Each listed device was probed once and is closed again; a name already listed is not probed.
  for (const char *name : {kA, kB}) {
    EXPECT_EQ(fake.opens[kUsbTransport][name], 1) << name;
    EXPECT_EQ(fake.closes[name], 1) << name;
    EXPECT_EQ(record(name)->handle, -1);
    EXPECT_EQ(record(name)->transport, &available_transports[kUsbTransport]);
  }
  EXPECT_EQ(fake.opens[kTcpTransport][kNet], 1);
  EXPECT_EQ(record(kNet)->transport, &available_transports[kTcpTransport]);
  EXPECT_EQ(fake.opens[kUsbTransport]["gone-QTRX7700ADN"], 1);
  EXPECT_EQ(fake.closes.count("gone-QTRX7700ADN"), 0u);
}

TEST_F(DeviceList, LocalOnlySkipsTcpLinesAndTheListIsBuiltOnce) {
  write_config({"tcp", kA});
  const SANE_Device **first = nullptr;
  ASSERT_EQ(sane_xelu_printer_get_devices(&first, SANE_TRUE), SANE_STATUS_GOOD);
  EXPECT_TRUE(g_local_only);
  EXPECT_EQ(names(first), (std::vector<std::string>{kA}));
  EXPECT_TRUE(fake.lines[kTcpTransport].empty());

  const SANE_Device **second = nullptr;
  ASSERT_EQ(sane_xelu_printer_get_devices(&second, SANE_FALSE), SANE_STATUS_GOOD);
  EXPECT_EQ(second, first);
  EXPECT_FALSE(g_local_only);
  EXPECT_TRUE(fake.lines[kTcpTransport].empty());  // no discovery for the cached list
  EXPECT_EQ(fake.opens[kUsbTransport][kA], 1);
  // A null result pointer is accepted; later tests use this just to build the list.
  EXPECT_EQ(sane_xelu_printer_get_devices(nullptr, SANE_FALSE), SANE_STATUS_GOOD);

  // Released (as at exit), the next call builds it again.
  free_devices();
  EXPECT_EQ(g_devlist, nullptr);
  EXPECT_EQ(g_first_dev, nullptr);
  const SANE_Device **third = nullptr;
  ASSERT_EQ(sane_xelu_printer_get_devices(&third, SANE_FALSE), SANE_STATUS_GOOD);
  // The "tcp" line comes first in the file, so kNet is attached before kA and ends up behind it.
  EXPECT_EQ(names(third), (std::vector<std::string>{kA, kNet}));
}

// The front end overrides the caller's request: SANE_TRUE is passed, yet g_local_only ends up
// false and the "tcp" line is used.
TEST_F(DeviceList, EFileAppUsesTcpLinesEvenForLocalOnly) {
  write_config({"tcp"});
  g_front_end = FRONT_END_EFILEAPP;
  const SANE_Device **list = nullptr;
  ASSERT_EQ(sane_xelu_printer_get_devices(&list, SANE_TRUE), SANE_STATUS_GOOD);
  EXPECT_FALSE(g_local_only);
  EXPECT_EQ(fake.lines[kTcpTransport], (std::vector<std::string>{"tcp"}));
  EXPECT_EQ(names(list), (std::vector<std::string>{kNet}));
}

// A missing file is not an error; the caller gets a valid array that holds only the terminator.
TEST_F(DeviceList, NoConfigurationFileGivesOneNullPointer) {
  unlink(kConfigPath);
  const SANE_Device **list = nullptr;
  ASSERT_EQ(sane_xelu_printer_get_devices(&list, SANE_FALSE), SANE_STATUS_GOOD);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list[0], nullptr);
}

// The comparison is case-sensitive and looks at the very start: "tcpx" still counts as TCP, while
// "TCP" or a leading blank means USB.
TEST_F(DeviceList, AttachChoosesTheTransportByTheFirstThreeCharacters) {
  struct Case {
    const char *name;
    int transport;
  } cases[] = {
      {"tcp 10.0.0.5 9200-QTRX7700ADN", kTcpTransport},
      {"tcpx-QTRX7700ADN", kTcpTransport},
      {"TCP 10.0.0.5 9200-QTRX7700ADN", kUsbTransport},
      {" tcp 10.0.0.5 9200-QTRX7700ADN", kUsbTransport},
      {"libusb:003:002-QTRX7700ADN", kUsbTransport},
  };
  for (const Case &c : cases) {
    fake.present.insert(c.name);
    EXPECT_EQ(list_one_device(c.name), SANE_STATUS_GOOD) << c.name;
    ASSERT_NE(record(c.name), nullptr) << c.name;
    EXPECT_EQ(record(c.name)->transport, &available_transports[c.transport]) << c.name;
    EXPECT_EQ(fake.opens[c.transport][c.name], 1) << c.name;
  }
  // A probe that fails: not listed, the transport's status goes back.
  fake.failure = SANE_STATUS_DEVICE_BUSY;
  EXPECT_EQ(list_one_device("libusb:003:009-QTRX7700ADN"), SANE_STATUS_DEVICE_BUSY);
  EXPECT_EQ(record("libusb:003:009-QTRX7700ADN"), nullptr);
  // Five cases were listed; the sixth name failed its probe and added nothing.
  EXPECT_EQ(listed().size(), 5u);
}

TEST_F(DeviceList, OneNamedDevice) {
  const SANE_Device **list = nullptr;
  ASSERT_EQ(kibrel_get_devices(&list, kNet), SANE_STATUS_GOOD);
  EXPECT_EQ(names(list), (std::vector<std::string>{kNet}));
  const SANE_Device **again = nullptr;
  ASSERT_EQ(kibrel_get_devices(&again, kA), SANE_STATUS_GOOD);
  EXPECT_EQ(again, list);  // cached: the second name is not attached
  EXPECT_EQ(fake.opens[kUsbTransport].count(kA), 0u);

  free_devices();
  // An unreachable device still yields a good status, with an empty list.
  ASSERT_EQ(kibrel_get_devices(&list, "tcp 10.2.2.2 9200-QTRX7700ADN"), SANE_STATUS_GOOD);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list[0], nullptr);  // did not answer the probe
}

TEST_F(DeviceList, OpenOfATcpNameFirstAttachesOnlyThatDevice) {
  fake.present.insert("tcp 10.3.3.3 9200-QTRX7700ADN");
  SANE_Handle handle = nullptr;
  ASSERT_EQ(sane_xelu_printer_open("tcp 10.3.3.3 9200-QTRX7700ADN", &handle), SANE_STATUS_GOOD);
  EXPECT_EQ(listed(), (std::vector<std::string>{"tcp 10.3.3.3 9200-QTRX7700ADN"}));
  EXPECT_EQ(handle, g_first_dev);
  // The configuration file was not read, and the list stays that one device.
  EXPECT_TRUE(fake.lines[kUsbTransport].empty());
  // kA is in the configuration and would answer, but a list already exists, so the file is not
  // read for it.
  ASSERT_EQ(sane_xelu_printer_open(kA, &handle), SANE_STATUS_INVAL);
  EXPECT_EQ(listed().size(), 1u);
}

// The "tcp" line is skipped because an open of a non-TCP name builds the list as local only.
TEST_F(DeviceList, OpenOfAnyOtherNameFirstBuildsTheLocalList) {
  write_config({"tcp", kA});
  SANE_Handle handle = nullptr;
  ASSERT_EQ(sane_xelu_printer_open(kA, &handle), SANE_STATUS_GOOD);
  EXPECT_TRUE(fake.lines[kTcpTransport].empty());
  EXPECT_EQ(listed(), (std::vector<std::string>{kA}));
}

// Tries a bare prefix, another letter case, one extra character and an unrelated name; none may
// match, and the caller's handle stays untouched.
TEST_F(DeviceList, OpenMatchesNamesExactly) {
  ASSERT_EQ(sane_xelu_printer_get_devices(nullptr, SANE_FALSE), SANE_STATUS_GOOD);
  for (const char *name :
       {"libusb:001:004", "libusb:001:004-qtrx7700adn", "libusb:001:004-QTRX7700ADNx", "nothing"}) {
    SANE_Handle handle = nullptr;
    EXPECT_EQ(sane_xelu_printer_open(name, &handle), SANE_STATUS_INVAL) << name;
    EXPECT_EQ(handle, nullptr) << name;
  }
  EXPECT_EQ(sane_xelu_printer_open(kA, nullptr), SANE_STATUS_INVAL);
}

TEST_F(DeviceList, OpenResetsTheJobFieldsProbesAndFindsTheModelRow) {
  ASSERT_EQ(sane_xelu_printer_get_devices(nullptr, SANE_FALSE), SANE_STATUS_GOOD);
  ScanDevice *dev = record(kB);
  dev->read_page_no = 9;
  dev->reading = 1;
  dev->scanning = 1;
  dev->cancel_started = 1;
  dev->cancel_ended = 1;
  SANE_Handle handle = nullptr;
  ASSERT_EQ(sane_xelu_printer_open(kB, &handle), SANE_STATUS_GOOD);
  EXPECT_EQ(handle, dev);
  EXPECT_EQ(dev->read_page_no, 1);
  EXPECT_EQ(dev->reading, 0);
  EXPECT_EQ(dev->scanning, 0);
  EXPECT_EQ(dev->cancel_started, 0);
  EXPECT_EQ(dev->cancel_ended, 0);
  // The row number of this model in the model table, so reordering that table changes the value
  // expected here.
  EXPECT_EQ(dev->model_index, 34);
  // One probe came from listing and one from opening. Both were closed again, so an opened device
  // does not hold its transport.
  EXPECT_EQ(fake.opens[kUsbTransport][kB], 2);
  EXPECT_EQ(fake.closes[kB], 2);
  EXPECT_EQ(dev->handle, -1);

  // Switched off since it was listed: the transport's status, with the handle stored.
  fake.present.erase(kB);
  fake.failure = SANE_STATUS_IO_ERROR;
  // Spoiled on purpose: finding 34 again below shows that the row is looked up even when the probe
  // fails.
  dev->model_index = 0;
  handle = nullptr;
  EXPECT_EQ(sane_xelu_printer_open(kB, &handle), SANE_STATUS_IO_ERROR);
  EXPECT_EQ(handle, dev);
  EXPECT_EQ(dev->model_index, 34);
  EXPECT_EQ(fake.closes[kB], 2);  // a failed probe is not closed

  // Closing twice closes the transport twice; the record stays listed.
  sane_xelu_printer_close(dev);
  sane_xelu_printer_close(dev);
  sane_xelu_printer_close(nullptr);
  // Two closes from the probes plus the two calls above; the null handle adds none.
  EXPECT_EQ(fake.closes[kB], 4);
  EXPECT_EQ(record(kB), dev);
}

TEST_F(DeviceList, OpenOfAModelWithoutRowFails) {
  write_config({kA, kNoRow});
  ASSERT_EQ(sane_xelu_printer_get_devices(nullptr, SANE_FALSE), SANE_STATUS_GOOD);
  SANE_Handle handle = nullptr;
  EXPECT_EQ(sane_xelu_printer_open(kNoRow, &handle), SANE_STATUS_INVAL);
  EXPECT_EQ(handle, record(kNoRow));  // stored before the row was looked up
  EXPECT_EQ(record(kNoRow)->model_index, -1);
}

// kNoRow heads the list and answers its probe, but has no model row, so the open moves on to kA.
TEST_F(DeviceList, EmptyNameOpensTheFirstDeviceThatOpens) {
  write_config({kA, kNoRow});  // listed newest first: kNoRow, then kA
  SANE_Handle handle = nullptr;
  ASSERT_EQ(sane_xelu_printer_open("", &handle), SANE_STATUS_GOOD);
  EXPECT_EQ(handle, record(kA));
  handle = nullptr;
  ASSERT_EQ(sane_xelu_printer_open(nullptr, &handle), SANE_STATUS_GOOD);
  EXPECT_EQ(handle, record(kA));

  fake.present.clear();
  // A marker that is only compared. With an empty name the handle is left alone when nothing
  // opens, unlike an open by name, which stores it before failing.
  SANE_Handle kept = reinterpret_cast<SANE_Handle>(0x1);
  handle = kept;
  EXPECT_EQ(sane_xelu_printer_open("", &handle), SANE_STATUS_INVAL);
  EXPECT_EQ(handle, kept);
}

}  // namespace
