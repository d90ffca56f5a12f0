// The USB layer and transport through the real libusb-1.0 against an emulated device: umockdev's
// testbed provides the sysfs tree and device node, and a handler in this process answers the
// usbdevfs ioctls that libusb issues (configuration, interface, control and bulk URBs). Runs
// under umockdev-wrapper, which preloads umockdev's interposer.
#include <errno.h>
#include <linux/usbdevice_fs.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <umockdev.h>

#include "backend/core/scan_device.h"
#include "support/usb.h"
#include "transport/usb_transport.h"

namespace {

// The node is bus 1, device 5. It has to agree with DEVNAME, BUSNUM and DEVNUM in
// testbed_description(), and the tests expect the layer to name the device libusb:001:005 from it.
constexpr const char *kDevNode = "/dev/bus/usb/001/005";
constexpr const char *kProduct = "XELU Scanner";

// The emulated scanner's side of the ioctls; called on umockdev's handler thread.
struct EmulatedScanner {
  // One scripted answer; each bulk-in URB takes one from the queue, whether it carries data or an
  // error.
  struct Reply {
    int status;  // URB status: 0 or a negative errno
    std::vector<uint8_t> data;
  };

  // Guards the fields below, which umockdev's handler thread and the test thread both use. It is
  // not recursive, and a test must not call into libusb while holding it: the ioctl would wait for
  // handle(), which waits for this lock.
  std::mutex lock;
  std::deque<Reply> replies;  // bulk-in answers in order; none left: an empty packet
  std::vector<std::vector<uint8_t>> received;  // bulk-out data
  std::vector<unsigned long> requests;         // every ioctl request
  std::vector<unsigned> halts_cleared;
  std::vector<std::pair<unsigned, unsigned>> interfaces_set;
  // Each entry holds a reference on the URB's data, taken in submit() and dropped in reap(), and
  // the URB's address as the caller knows it.
  std::deque<std::pair<UMockdevIoctlData *, gulong>> completed;  // URBs waiting to be reaped

  // Knows index 0, the language list, and index 2, the product name. Other indexes give an empty
  // vector, which submit() reports as a successful transfer of 0 bytes.
  static std::vector<uint8_t> string_descriptor(int index, int max) {
    std::vector<uint8_t> d;
    if (index == 0) {
      d = {4, LIBUSB_DT_STRING, 0x09, 0x04};
    } else if (index == 2) {
      // The length byte counts the two header bytes and two bytes per character: the 12 characters
      // of kProduct give 2 + 24 = 26.
      d = {static_cast<uint8_t>(2 + 2 * strlen(kProduct)), LIBUSB_DT_STRING};
      // String descriptors are UTF-16LE, so each ASCII character is followed by a zero byte.
      for (const char *p = kProduct; *p; ++p) d.insert(d.end(), {static_cast<uint8_t>(*p), 0});
    }
    // The caller's buffer has room for max bytes after the setup packet, so a longer copy would
    // overrun it. The length byte still tells the full size: with max 2 the result is 26, 3.
    if (static_cast<int>(d.size()) > max) d.resize(static_cast<size_t>(max));
    return d;
  }

  // Finishes the transfer at once but reports it in two steps, as usbdevfs does: this ioctl says
  // that the URB was accepted, and its outcome waits in completed until reap() hands it over. Runs
  // with the lock held by handle().
  void submit(UMockdevIoctlClient *client, UMockdevIoctlData *arg) {
    GError *error = nullptr;
    UMockdevIoctlData *urb_data = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), &error);
    auto *urb = reinterpret_cast<usbdevfs_urb *>(urb_data->data);
    UMockdevIoctlData *buffer = umockdev_ioctl_data_resolve(
        urb_data, offsetof(usbdevfs_urb, buffer), static_cast<gsize>(urb->buffer_length), &error);
    // These defaults are also the answer for a bulk-in with no reply queued: success with 0 bytes.
    urb->status = 0;
    urb->actual_length = 0;
    if (urb->type == USBDEVFS_URB_TYPE_CONTROL) {
      // A control buffer starts with the 8-byte setup packet, whose 16-bit fields are
      // little-endian. Bytes 2 and 3 hold the descriptor type and index: 0x0302 asks for type 3
      // (string), index 2. Bytes 6 and 7 hold the length wanted.
      const uint8_t *setup = buffer->data;
      const int value = setup[2] | (setup[3] << 8);
      const int length = setup[6] | (setup[7] << 8);
      if (setup[1] == LIBUSB_REQUEST_GET_DESCRIPTOR && (value >> 8) == LIBUSB_DT_STRING) {
        const std::vector<uint8_t> d = string_descriptor(value & 0xff, length);
        // The data stage follows the setup packet in the same buffer, and actual_length leaves
        // those 8 bytes out.
        if (!d.empty()) memcpy(buffer->data + 8, d.data(), d.size());
        urb->actual_length = static_cast<int>(d.size());
      } else {
        // A stall is a result of the transfer, so it goes into the URB's status while the ioctl
        // itself succeeds.
        urb->status = -EPIPE;
      }
    } else if (urb->endpoint & 0x80) {
      if (!replies.empty()) {
        Reply r = replies.front();
        replies.pop_front();
        // A reply longer than the buffer is cut, and the rest is lost because the entry has
        // already left the queue.
        const size_t n = std::min(r.data.size(), static_cast<size_t>(urb->buffer_length));
        if (n > 0) memcpy(buffer->data, r.data.data(), n);
        urb->actual_length = static_cast<int>(n);
        urb->status = r.status;
      }
    } else {
      received.emplace_back(buffer->data, buffer->data + urb->buffer_length);
      urb->actual_length = urb->buffer_length;
    }
    // The extra reference keeps the URB's data alive after this ioctl is completed.
    completed.emplace_back(umockdev_ioctl_data_ref(urb_data), urb_data->client_addr);
    umockdev_ioctl_client_complete(client, 0, 0);
  }

  // Hands back finished URBs in the order of submission. Both reap requests come here, so the
  // blocking one does not wait either: with nothing finished it gets EAGAIN.
  void reap(UMockdevIoctlClient *client, UMockdevIoctlData *arg) {
    if (completed.empty()) {
      umockdev_ioctl_client_complete(client, -1, EAGAIN);
      return;
    }
    auto [urb_data, address] = completed.front();
    completed.pop_front();
    GError *error = nullptr;
    UMockdevIoctlData *slot = umockdev_ioctl_data_resolve(arg, 0, sizeof(void *), &error);
    // The caller receives the address of its own URB, not of the local copy, since libusb finds
    // its transfer through that pointer.
    umockdev_ioctl_data_update(slot, 0, reinterpret_cast<guint8 *>(&address), sizeof(address));
    umockdev_ioctl_data_unref(urb_data);
    umockdev_ioctl_client_complete(client, 0, 0);
  }

  static unsigned read_u32(UMockdevIoctlData *arg) {
    GError *error = nullptr;
    UMockdevIoctlData *value = umockdev_ioctl_data_resolve(arg, 0, sizeof(unsigned), &error);
    unsigned v = 0;
    if (value != nullptr) memcpy(&v, value->data, sizeof(v));
    return v;
  }

  // Each path below completes the client exactly once; a new case must do so too, or the calling
  // thread stays blocked in its ioctl. Requests are recorded before the switch, so count()
  // includes refused ones.
  void handle(UMockdevIoctlClient *client) {
    std::lock_guard<std::mutex> guard(lock);
    const unsigned long request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData *arg = umockdev_ioctl_client_get_arg(client);
    requests.push_back(request);
    switch (request) {
      case USBDEVFS_SUBMITURB: submit(client, arg); return;
      case USBDEVFS_REAPURB:
      case USBDEVFS_REAPURBNDELAY: reap(client, arg); return;
      case USBDEVFS_GET_CAPABILITIES: {
        GError *error = nullptr;
        UMockdevIoctlData *caps = umockdev_ioctl_data_resolve(arg, 0, sizeof(guint32), &error);
        // No optional capability is announced, so libusb keeps to plain URBs.
        guint32 none = 0;
        umockdev_ioctl_data_update(caps, 0, reinterpret_cast<guint8 *>(&none), sizeof(none));
        umockdev_ioctl_client_complete(client, 0, 0);
        return;
      }
      case USBDEVFS_CLEAR_HALT:
        halts_cleared.push_back(read_u32(arg));
        umockdev_ioctl_client_complete(client, 0, 0);
        return;
      case USBDEVFS_SETINTERFACE: {
        GError *error = nullptr;
        UMockdevIoctlData *s =
            umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_setinterface), &error);
        const auto *setting = reinterpret_cast<const usbdevfs_setinterface *>(s->data);
        interfaces_set.emplace_back(setting->interface, setting->altsetting);
        umockdev_ioctl_client_complete(client, 0, 0);
        return;
      }
      // submit() leaves no URB in flight, so there is nothing to discard; EINVAL is the kernel's
      // answer in that case.
      case USBDEVFS_DISCARDURB: umockdev_ioctl_client_complete(client, -1, EINVAL); return;
      default:  // configuration, claim, release, connect info: accepted
        umockdev_ioctl_client_complete(client, 0, 0);
        return;
    }
  }

  static gboolean on_ioctl(UMockdevIoctlBase *base, UMockdevIoctlClient *client, gpointer self) {
    // Stops the signal here, so that no further handler answers the same ioctl.
    g_signal_stop_emission_by_name(base, "handle-ioctl");
    static_cast<EmulatedScanner *>(self)->handle(client);
    return TRUE;
  }

  // Takes the lock itself, so the caller must not hold it. The count runs from the start of the
  // test, not from the last call.
  size_t count(unsigned long request) {
    std::lock_guard<std::mutex> guard(lock);
    return static_cast<size_t>(std::count(requests.begin(), requests.end(), request));
  }
};

std::string hex(const std::vector<uint8_t> &bytes) {
  std::string s;
  char b[3];
  for (uint8_t v : bytes) {
    snprintf(b, sizeof(b), "%02X", v);
    s += b;
  }
  return s;
}

// A vendor-class scanner at 1-5 (interface 0: bulk-in 0x81, bulk-out 0x02) and its root hub.
std::string testbed_description() {
  // Must agree with the text attributes below: 0x34, 0x12 is vendor 0x1234 and 0x05, 0x01 is
  // release 0x0105. The bytes 1, 2, 3 are the manufacturer, product and serial string indexes, of
  // which string_descriptor() answers the product's.
  const std::vector<uint8_t> device = {18,   1,    0x00, 0x02, 0xff, 0, 0, 64, 0x34,
                                       0x12, 0x78, 0x56, 0x05, 0x01, 1, 2, 3,  1};
  // The total length 32 is 9 (configuration) + 9 (interface) + 2 × 7 (endpoints) and has to change
  // with any descriptor added. Each endpoint takes packets of 0x0200 = 512 bytes.
  const std::vector<uint8_t> config = {9,    2,    32, 0,    1, 1,    0, 0x80, 50,   9,    4,
                                       0,    0,    2,  0xff, 0, 0,    0, 7,    5,    0x81, 2,
                                       0x00, 0x02, 0,  7,    5, 0x02, 2, 0x00, 0x02, 0};
  std::vector<uint8_t> descriptors = device;
  descriptors.insert(descriptors.end(), config.begin(), config.end());
  const std::vector<uint8_t> hub = {18,   1,    0x00, 0x02, 9, 0,    1, 64, 0x6b, 0x1d, 0x02,
                                    0x00, 0x15, 0x05, 3,    2, 1,    1, 9,  2,    25,   0,
                                    1,    1,    0,    0xe0, 0, 9,    4, 0,  0,    1,    9,
                                    0,    0,    0,    7,    5, 0x81, 3, 4,  0,    12};
  // A blank line ends each device's record. The minor number follows from the address, (bus - 1) ×
  // 128 + (device - 1): 4 for the scanner, 0 for the hub.
  return "P: /devices/pci0000:00/0000:00:14.0/usb1/1-1\n"
         "N: bus/usb/001/005\n"
         "E: DEVNAME=/dev/bus/usb/001/005\nE: DEVTYPE=usb_device\nE: DRIVER=usb\n"
         "E: PRODUCT=1234/5678/105\nE: TYPE=255/0/0\nE: BUSNUM=001\nE: DEVNUM=005\n"
         "E: MAJOR=189\nE: MINOR=4\nE: SUBSYSTEM=usb\n"
         "A: busnum=1\nA: devnum=5\nA: idVendor=1234\nA: idProduct=5678\n"
         "A: bConfigurationValue=1\nA: bNumConfigurations=1\nA: bDeviceClass=ff\nA: speed=480\n"
         "H: descriptors=" +
         hex(descriptors) +
         "\n\n"
         "P: /devices/pci0000:00/0000:00:14.0/usb1\n"
         "N: bus/usb/001/001\n"
         "E: DEVNAME=/dev/bus/usb/001/001\nE: DEVTYPE=usb_device\nE: DRIVER=usb\n"
         "E: PRODUCT=1d6b/2/515\nE: TYPE=9/0/1\nE: BUSNUM=001\nE: DEVNUM=001\n"
         "E: MAJOR=189\nE: MINOR=0\nE: SUBSYSTEM=usb\n"
         "A: busnum=1\nA: devnum=1\nA: idVendor=1d6b\nA: idProduct=0002\n"
         "A: bConfigurationValue=1\nA: bNumConfigurations=1\nA: bDeviceClass=09\nA: speed=480\n"
         "H: descriptors=" +
         hex(hub) + "\n";
}

// Global because the attach callback gets nothing but the name. dev.sane.name points into its
// first string, so the vector must not change while that name is in use.
std::vector<std::string> g_attached;

extern "C" SANE_Status remember(const char *name) {
  g_attached.push_back(name);
  return SANE_STATUS_GOOD;
}

class UsbThroughLibusb : public ::testing::Test {
 protected:
  void SetUp() override {
    const char *preload = getenv("LD_PRELOAD");
    // Without the interposer the calls would go to the host's own USB devices. This check comes
    // before the testbed exists, which is why TearDown() accepts a null one.
    ASSERT_TRUE(preload != nullptr && strstr(preload, "libumockdev-preload") != nullptr)
        << "run under umockdev-wrapper";
    testbed = umockdev_testbed_new();
    GError *error = nullptr;
    ASSERT_TRUE(umockdev_testbed_add_from_string(testbed, testbed_description().c_str(), &error))
        << (error ? error->message : "");
    handler = umockdev_ioctl_base_new();
    g_signal_connect(handler, "handle-ioctl", G_CALLBACK(EmulatedScanner::on_ioctl), &scanner);
    ASSERT_TRUE(umockdev_testbed_attach_ioctl(testbed, kDevNode, handler, &error))
        << (error ? error->message : "");
    g_attached.clear();
    dev.handle = -1;
  }

  void TearDown() override {
    while (usb_use_count > 0) com_kibrel_sanei_usb_exit();
    if (testbed == nullptr) return;
    EXPECT_EQ(usb_context, nullptr);
    EXPECT_EQ(usb_device_count, 0);
    GError *error = nullptr;
    // Detached after the layer has shut down, so its closing ioctls still find the handler.
    umockdev_testbed_detach_ioctl(testbed, kDevNode, &error);
    if (error != nullptr) g_error_free(error);
    if (handler != nullptr) g_object_unref(handler);
    g_object_unref(testbed);
  }

  // Enumerates, attaches through the transport's configuration line and opens the device.
  void attach_and_open() {
    com_kibrel_sanei_usb_init();
    ASSERT_EQ(usb_configure_device("usb 0x1234 0x5678", remember), 0);
    ASSERT_EQ(g_attached.size(), 1u);
    dev.sane.name = g_attached[0].c_str();
    ASSERT_EQ(usb_dev_open(&dev), SANE_STATUS_GOOD);
  }

  UMockdevTestbed *testbed = nullptr;
  UMockdevIoctlBase *handler = nullptr;
  EmulatedScanner scanner;
  ScanDevice dev{};
};

TEST_F(UsbThroughLibusb, EnumeratesNamesAndOpensTheEmulatedScanner) {
  com_kibrel_sanei_usb_init();
  // The root hub (class 9) is not stored; the scanner is, with interface 0.
  ASSERT_EQ(usb_device_count, 1);
  EXPECT_STREQ(usb_device_table[0].device_name, "libusb:001:005");
  EXPECT_EQ(usb_device_table[0].interface_nr, 0);
  int vendor = 0;
  int product = 0;
  EXPECT_EQ(com_kibrel_sanei_usb_get_vendor_product(0, &vendor, &product), SANE_STATUS_GOOD);
  EXPECT_EQ(vendor, 0x1234);
  EXPECT_EQ(product, 0x5678);

  EXPECT_EQ(usb_configure_device("usb 0x1234 0x5678", remember), 0);
  // The suffix is the product string, read from the emulated device through control URBs; the
  // table entry itself keeps the short name.
  EXPECT_EQ(g_attached, std::vector<std::string>{"libusb:001:005-XELU Scanner"});
  EXPECT_EQ(usb_transfer_timeout_ms, 30000);

  dev.sane.name = g_attached[0].c_str();
  EXPECT_EQ(usb_dev_conn_state(&dev), 1);
  ASSERT_EQ(usb_dev_open(&dev), SANE_STATUS_GOOD);
  EXPECT_EQ(dev.handle, 0);
  EXPECT_EQ(usb_device_table[0].bulk_in_ep, 0x81);
  EXPECT_EQ(usb_device_table[0].bulk_out_ep, 0x02);
  // The count covers attaching as well as opening, so the configuration was set once in all.
  EXPECT_EQ(scanner.count(USBDEVFS_SETCONFIGURATION), 1u);
  EXPECT_EQ(scanner.count(USBDEVFS_CLAIMINTERFACE), 1u);

  usb_dev_close(&dev);
  EXPECT_EQ(dev.handle, -1);
  EXPECT_EQ(usb_device_table[0].is_open, 0);
  EXPECT_EQ(usb_device_table[0].libusb_handle, nullptr);
  EXPECT_EQ(scanner.count(USBDEVFS_RELEASEINTERFACE), 1u);
  {
    std::lock_guard<std::mutex> guard(scanner.lock);
    EXPECT_EQ(scanner.interfaces_set, (std::vector<std::pair<unsigned, unsigned>>{{0, 0}}));
  }
  // The short name opens the same entry again.
  dev.sane.name = "libusb:001:005";
  EXPECT_EQ(usb_dev_open(&dev), SANE_STATUS_GOOD);
  usb_dev_close(&dev);
}

TEST_F(UsbThroughLibusb, RequestsMoveBulkDataBothWays) {
  attach_and_open();
  std::vector<uint8_t> command(32);
  for (size_t i = 0; i < command.size(); ++i) command[i] = static_cast<uint8_t>(0xa0 + i);
  std::vector<uint8_t> answer(32);
  // Distinct values, 0 to 93 in steps of 3, make a shifted or lost byte show up in the comparison.
  for (size_t i = 0; i < answer.size(); ++i) answer[i] = static_cast<uint8_t>(i * 3);
  std::vector<uint8_t> settings(132, 0x5a);
  {
    std::lock_guard<std::mutex> guard(scanner.lock);
    // One entry for each of the three reads below; the request that sends settings has no reply
    // buffer and takes none.
    scanner.replies = {
        {0, answer}, {0, std::vector<uint8_t>(answer.begin(), answer.begin() + 20)}, {0, {}}};
  }

  std::vector<uint8_t> reply(32, 0);
  size_t length = reply.size();
  EXPECT_EQ(usb_dev_request(&dev, command.data(), command.size(), reply.data(), &length),
            SANE_STATUS_GOOD);
  EXPECT_EQ(length, 32u);
  EXPECT_EQ(reply, answer);
  EXPECT_EQ(usb_transfer_timeout_ms, 180000);

  // A short reply is good with the smaller length; a command alone reads nothing.
  std::fill(reply.begin(), reply.end(), 0);
  length = reply.size();
  EXPECT_EQ(usb_dev_request(&dev, nullptr, 0, reply.data(), &length), SANE_STATUS_GOOD);
  EXPECT_EQ(length, 20u);
  EXPECT_EQ(std::vector<uint8_t>(reply.begin(), reply.begin() + 20),
            std::vector<uint8_t>(answer.begin(), answer.begin() + 20));
  EXPECT_EQ(usb_dev_request(&dev, settings.data(), settings.size(), nullptr, nullptr),
            SANE_STATUS_GOOD);

  // An empty packet is an I/O error with the length 0.
  length = reply.size();
  EXPECT_EQ(usb_dev_request(&dev, nullptr, 0, reply.data(), &length), SANE_STATUS_IO_ERROR);
  EXPECT_EQ(length, 0u);
  {
    std::lock_guard<std::mutex> guard(scanner.lock);
    // Two writes for four requests: those with a null command send nothing.
    ASSERT_EQ(scanner.received.size(), 2u);
    EXPECT_EQ(scanner.received[0], command);
    EXPECT_EQ(scanner.received[1], settings);
  }
  usb_dev_close(&dev);
}

TEST_F(UsbThroughLibusb, AStalledReadIsRetriedThenTheHaltIsCleared) {
  attach_and_open();
  {
    std::lock_guard<std::mutex> guard(scanner.lock);
    // As many stalls as the layer makes attempts. The seventh reply must survive the first
    // request, which shows that it stopped after six.
    for (int i = 0; i < 6; ++i) scanner.replies.push_back({-EPIPE, {}});
    scanner.replies.push_back({0, {1, 2, 3}});
  }
  uint8_t reply[32];
  size_t length = sizeof(reply);
  EXPECT_EQ(usb_dev_request(&dev, nullptr, 0, reply, &length), SANE_STATUS_IO_ERROR);
  EXPECT_EQ(length, 0u);
  {
    std::lock_guard<std::mutex> guard(scanner.lock);
    EXPECT_EQ(scanner.replies.size(), 1u) << "six attempts";
    // One entry for six stalls: the halt is not cleared between attempts.
    EXPECT_EQ(scanner.halts_cleared, std::vector<unsigned>{0x81});
  }
  // After the stall the next read gets the data.
  length = sizeof(reply);
  EXPECT_EQ(usb_dev_request(&dev, nullptr, 0, reply, &length), SANE_STATUS_GOOD);
  EXPECT_EQ(length, 3u);
  usb_dev_close(&dev);
}

TEST_F(UsbThroughLibusb, ADeviceThatVanishesAfterEnumerationDoesNotOpen) {
  com_kibrel_sanei_usb_init();
  ASSERT_EQ(usb_device_count, 1);
  // Removed after the table was filled, so the open below works from an entry whose device is
  // gone.
  umockdev_testbed_remove_device(testbed, "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-1");
  dev.sane.name = "libusb:001:005";
  SANE_Int dn = -1;
  EXPECT_NE(com_kibrel_sanei_usb_open(dev.sane.name, &dn), SANE_STATUS_GOOD);
  EXPECT_EQ(dn, -1);
  EXPECT_EQ(usb_device_table[0].is_open, 0);
  EXPECT_EQ(usb_device_table[0].libusb_handle, nullptr);
  // A fresh pass no longer finds it.
  com_kibrel_sanei_usb_scan_devices();
  // The entry stays in the table and is marked, so its index remains valid while the name counts
  // as unreachable.
  EXPECT_EQ(usb_device_table[0].missing, 1);
  EXPECT_EQ(usb_dev_conn_state(&dev), 0);
}

}  // namespace
