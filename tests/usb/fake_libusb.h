// A scripted stand-in for the libusb-1.0 functions that the library calls, for unit tests only:
// devices with descriptors, interfaces and endpoints, failures on each step, scripted transfers,
// and counters of everything the library takes (contexts, lists, references, handles,
// configuration descriptors) so that tests can show nothing leaks. Also records sleep() and
// usleep() instead of waiting.
#ifndef TESTS_USB_FAKE_LIBUSB_H
#define TESTS_USB_FAKE_LIBUSB_H

#include <libusb.h>
#include <stdint.h>

#include <atomic>
#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace fake_usb {

struct Endpoint {
  uint8_t address;
  uint8_t attributes;  // low two bits: transfer type
};

struct AltSetting {
  uint8_t interface_class;
  std::vector<Endpoint> endpoints;
};

struct Interface {
  std::vector<AltSetting> alt_settings;
};

struct Config {
  uint8_t value = 1;
  std::vector<Interface> interfaces;
  int descriptor_error = 0;  // libusb_get_config_descriptor result for this index
};

// One scripted transfer: the libusb result and the bytes delivered (in) or the count taken (out,
// -1 = all).
struct Transfer {
  int result = 0;
  std::vector<uint8_t> data;
  int taken = -1;
  bool silent = false;  // the device never answers: the transfer ends only when cancelled
};

struct Device {
  uint8_t bus = 1;
  uint8_t address = 5;
  uint16_t vendor = 0x1234;
  uint16_t product = 0x5678;
  uint8_t device_class = 0;
  uint8_t product_index = 0;  // iProduct
  std::string product_string;
  int string_error = 0;
  int descriptor_error = 0;
  std::deque<int> open_errors;  // one per libusb_open, 0 = success; empty = success
  int get_configuration_error = 0;
  int active_configuration = 1;
  std::vector<Config> configs;
  int set_configuration_error = 0;
  int claim_error = 0;
  int control_result = 0;
  std::vector<uint8_t> control_reply;
  int reset_result = 0;
  std::vector<int> clear_halt_results;  // consumed in order; empty = 0

  std::deque<Transfer> bulk_in;   // empty: the read times out
  std::deque<Transfer> bulk_out;  // empty: everything is taken
  std::deque<Transfer> int_in;

  // What the library did.
  std::vector<std::vector<uint8_t>> written;
  std::vector<unsigned> bulk_in_timeouts;
  std::vector<int> bulk_endpoints;  // endpoint of every bulk transfer, in order
  std::vector<int> halts_cleared;
  std::vector<int> claimed;
  std::vector<int> released;
  std::vector<int> configurations_set;
  std::vector<std::pair<int, int>> alt_settings_set;
  std::vector<uint8_t> control_sent;
  int opens = 0;
};

// A scanner-like device: vendor class, one interface with bulk-in 0x81, bulk-out 0x02 and
// interrupt-in 0x83.
Device scanner(uint8_t bus = 1, uint8_t address = 5);

// Adds a device to the bus; the reference stays valid until reset().
Device &plug(const Device &device);
// Removes a device from the bus: later lists do not show it and opens fail with "no device".
void unplug(Device &device);
void reset();

extern int init_error;
extern ssize_t list_error;

int contexts();
int device_lists();
int library_references();  // references the library holds beyond those of the device lists
int open_handles();
int pending_transfers();  // transfers allocated and not yet freed
int config_descriptors();
bool reference_underflow();

// The waits the code under test asked for.
std::vector<unsigned> &sleeps();
std::vector<unsigned> &usleeps();
// Runs during each recorded usleep (another thread acting while the code under test waits).
extern std::function<void()> on_usleep;
// sleep() and usleep() wait for real and are not recorded (tests with threads that wait on each
// other); off after reset().
extern std::atomic<bool> real_waits;

}  // namespace fake_usb

#endif
