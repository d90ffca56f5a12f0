// The scripted libusb stand-in; see fake_libusb.h.
#include "fake_libusb.h"

#include <stdarg.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <set>

struct libusb_context {
  int unused;
};

struct libusb_device {
  fake_usb::Device device;
  // unplug() clears this flag instead of destroying the device, so pointers and handles the code
  // under test still holds stay valid.
  bool plugged = true;
  int list_references = 0;  // held by device lists not yet freed
  int references = 0;       // taken by libusb_ref_device
};

// Points at the device without owning it or counting a reference, so a handle must not be used
// after reset(), which destroys the devices.
struct libusb_device_handle {
  libusb_device *dev;
};

namespace fake_usb {
namespace {

// Every plugged device, kept until reset() so that stale pointers stay readable in tests.
std::deque<std::unique_ptr<libusb_device>> g_devices;
// Contexts from libusb_init() not yet passed to libusb_exit(). Membership also decides whether a
// pointer may be deleted.
std::set<libusb_context *> g_contexts;
// Maps each list handed out to its number of devices, without the terminating null.
std::map<libusb_device **, size_t> g_lists;
std::set<libusb_device_handle *> g_handles;

// Owns the memory behind one descriptor. cfg.interface points into interfaces, each altsetting
// into settings[i] and each endpoint into endpoints[i][a], so the holder has to live as long as
// the caller uses the descriptor.
struct ConfigHolder {
  libusb_config_descriptor cfg{};
  std::vector<libusb_interface> interfaces;
  std::vector<std::vector<libusb_interface_descriptor>> settings;
  std::vector<std::vector<std::vector<libusb_endpoint_descriptor>>> endpoints;
};
// Keyed by the address of the holder's own cfg, the pointer the caller gets and later frees;
// erasing the entry releases the whole tree.
std::map<const libusb_config_descriptor *, std::unique_ptr<ConfigHolder>> g_configs;
bool g_underflow = false;
std::vector<unsigned> g_sleeps;
std::vector<unsigned> g_usleeps;

// Returns a reference, not a copy, because callers consume the device's scripts and append to its
// records.
Device &of(libusb_device_handle *handle) { return handle->dev->device; }

// Submitted transfers: the outcome decided at submission, reported by the next event handling
// (a silent one waits for its cancellation).
struct Submitted {
  libusb_transfer_status status = LIBUSB_TRANSFER_COMPLETED;
  int actual_length = 0;
  // Set for a transfer without an answer; event handling passes over it until cancelled is set
  // too.
  bool silent = false;
  bool cancelled = false;
  // True from submission until the outcome is reported. It is false for a transfer that is only
  // allocated, and again after its callback.
  bool submitted = false;
};
// An entry lives from libusb_alloc_transfer() to libusb_free_transfer(), so a completed transfer
// that was never freed still counts as pending.
std::map<libusb_transfer *, Submitted> g_transfers;

}  // namespace

int init_error = 0;
std::function<void()> on_usleep;
// Atomic because tests with several threads read it from whichever thread happens to be waiting.
std::atomic<bool> real_waits{false};
ssize_t list_error = 0;

Device scanner(uint8_t bus, uint8_t address) {
  Device d;
  d.bus = bus;
  d.address = address;
  d.device_class = LIBUSB_CLASS_VENDOR_SPEC;
  Config config;
  config.interfaces.push_back(Interface{{AltSetting{LIBUSB_CLASS_VENDOR_SPEC,
                                                    {{0x81, LIBUSB_TRANSFER_TYPE_BULK},
                                                     {0x02, LIBUSB_TRANSFER_TYPE_BULK},
                                                     {0x83, LIBUSB_TRANSFER_TYPE_INTERRUPT}}}}});
  d.configs.push_back(config);
  return d;
}

// Stores a copy, so a test must script and inspect the returned reference; changes to its own
// argument no longer reach the bus.
Device &plug(const Device &device) {
  g_devices.push_back(std::make_unique<libusb_device>());
  g_devices.back()->device = device;
  return g_devices.back()->device;
}

void unplug(Device &device) {
  // Devices are matched by address, so only the reference obtained from plug() works; an equal
  // copy matches nothing.
  for (auto &d : g_devices)
    if (&d->device == &device) d->plugged = false;
}

void reset() {
  // Ends the life of every Device reference and libusb_device pointer given out so far; close and
  // free everything before calling reset().
  g_devices.clear();
  g_contexts.clear();
  g_lists.clear();
  g_handles.clear();
  g_configs.clear();
  g_underflow = false;
  g_sleeps.clear();
  g_usleeps.clear();
  g_transfers.clear();
  init_error = 0;
  list_error = 0;
  on_usleep = nullptr;
  real_waits = false;
}

int contexts() { return static_cast<int>(g_contexts.size()); }
int device_lists() { return static_cast<int>(g_lists.size()); }
int library_references() {
  int total = 0;
  // Unplugged devices are included, since a reference to them can still leak. Counts can cancel
  // out: +1 on one device and -1 on another sum to 0, which is why reference_underflow() has to be
  // checked separately.
  for (auto &d : g_devices) total += d->references;
  return total;
}
int open_handles() { return static_cast<int>(g_handles.size()); }
int pending_transfers() { return static_cast<int>(g_transfers.size()); }
int config_descriptors() { return static_cast<int>(g_configs.size()); }
bool reference_underflow() { return g_underflow; }
// A reference, so a test can clear the record between two steps.
std::vector<unsigned> &sleeps() { return g_sleeps; }
std::vector<unsigned> &usleeps() { return g_usleeps; }

}  // namespace fake_usb

using namespace fake_usb;

extern "C" {

// Has the C library's name and linkage, so calls in the code linked with the tests land here. The
// real wait uses nanosleep(), because calling sleep() would come back to this function.
unsigned int sleep(unsigned int seconds) {
  if (real_waits) {
    struct timespec wait = {static_cast<time_t>(seconds), 0};
    nanosleep(&wait, nullptr);
    return 0;
  }
  g_sleeps.push_back(seconds);
  return 0;
}

int usleep(useconds_t microseconds) {
  if (real_waits) {
    // Split because tv_nsec must stay below one second: 1500000 microseconds become 1 s and
    // 500000000 ns.
    struct timespec wait = {static_cast<time_t>(microseconds / 1000000),
                            static_cast<long>(microseconds % 1000000) * 1000};
    nanosleep(&wait, nullptr);
    return 0;
  }
  g_usleeps.push_back(microseconds);
  // Runs after the wait is recorded, so the hook already finds it in usleeps() and can count steps
  // by its size.
  if (on_usleep) on_usleep();
  return 0;
}

int LIBUSB_CALL libusb_init(libusb_context **ctx) {
  // Fails before anything is allocated, so a failed init leaves contexts() unchanged.
  if (init_error != 0) return init_error;
  auto *context = new libusb_context{};
  g_contexts.insert(context);
  if (ctx != nullptr) *ctx = context;
  return 0;
}

void LIBUSB_CALL libusb_exit(libusb_context *ctx) {
  // Deletes only a context that is still registered, so null or a second exit with the same
  // pointer does nothing.
  if (g_contexts.erase(ctx) != 0) delete ctx;
}

void LIBUSB_CALL libusb_set_debug(libusb_context *, int) {}

int LIBUSB_CALL libusb_set_option(libusb_context *, enum libusb_option, ...) { return 0; }

const char *LIBUSB_CALL libusb_error_name(int) { return "LIBUSB_ERROR"; }

const char *LIBUSB_CALL libusb_strerror(int) { return "error"; }

ssize_t LIBUSB_CALL libusb_get_device_list(libusb_context *, libusb_device ***list) {
  if (list_error != 0) return list_error;
  std::vector<libusb_device *> present;
  for (auto &d : g_devices)
    if (d->plugged) present.push_back(d.get());
  // One extra slot holds the null that ends the list. An empty bus therefore still yields an
  // allocated list with result 0, and the caller has to free it.
  auto **array = new libusb_device *[present.size() + 1];
  for (size_t i = 0; i < present.size(); ++i) {
    array[i] = present[i];
    present[i]->list_references++;
  }
  array[present.size()] = nullptr;
  g_lists[array] = present.size();
  *list = array;
  return static_cast<ssize_t>(present.size());
}

void LIBUSB_CALL libusb_free_device_list(libusb_device **list, int unref_devices) {
  auto it = g_lists.find(list);
  // A list that is unknown or already freed is ignored. The size comes from the map, so the entry
  // may be erased only after the loop.
  if (it == g_lists.end()) return;
  for (size_t i = 0; i < it->second; ++i) {
    if (unref_devices) list[i]->list_references--;
  }
  g_lists.erase(it);
  delete[] list;
}

libusb_device *LIBUSB_CALL libusb_ref_device(libusb_device *dev) {
  dev->references++;
  return dev;
}

void LIBUSB_CALL libusb_unref_device(libusb_device *dev) {
  if (dev == nullptr) return;
  // The flag stays set until reset(), so one release too many is noticed even if a later reference
  // brings the count back to 0. Reaching 0 does not destroy the device; g_devices owns it.
  if (--dev->references < 0) g_underflow = true;
}

uint8_t LIBUSB_CALL libusb_get_bus_number(libusb_device *dev) { return dev->device.bus; }

uint8_t LIBUSB_CALL libusb_get_device_address(libusb_device *dev) { return dev->device.address; }

uint8_t LIBUSB_CALL libusb_get_port_number(libusb_device *) { return 1; }

int LIBUSB_CALL libusb_get_device_descriptor(libusb_device *dev, libusb_device_descriptor *desc) {
  const Device &d = dev->device;
  if (d.descriptor_error != 0) return d.descriptor_error;
  // Fields not set below stay 0; for the manufacturer and serial number indexes that means the
  // device has no such string.
  memset(desc, 0, sizeof(*desc));
  desc->bLength = LIBUSB_DT_DEVICE_SIZE;
  desc->bDescriptorType = LIBUSB_DT_DEVICE;
  desc->bcdUSB = 0x0200;
  desc->bDeviceClass = d.device_class;
  desc->bDeviceSubClass = 2;
  desc->bDeviceProtocol = 3;
  desc->bMaxPacketSize0 = 64;
  desc->idVendor = d.vendor;
  desc->idProduct = d.product;
  desc->bcdDevice = 0x0105;
  // The same index must be passed to libusb_get_string_descriptor_ascii() to get the product
  // string.
  desc->iProduct = d.product_index;
  desc->bNumConfigurations = static_cast<uint8_t>(d.configs.size());
  return 0;
}

int LIBUSB_CALL libusb_get_config_descriptor(libusb_device *dev, uint8_t index,
                                             libusb_config_descriptor **config) {
  const Device &d = dev->device;
  // The index is a position in configs, not the configuration's value: the first one is index 0
  // even though its value defaults to 1.
  if (index >= d.configs.size()) return LIBUSB_ERROR_NOT_FOUND;
  const Config &c = d.configs[index];
  if (c.descriptor_error != 0) return c.descriptor_error;
  // Each call builds its own tree, so asking twice for the same index takes two frees.
  auto holder = std::make_unique<ConfigHolder>();
  holder->cfg.bLength = LIBUSB_DT_CONFIG_SIZE;
  holder->cfg.bDescriptorType = LIBUSB_DT_CONFIG;
  holder->cfg.bConfigurationValue = c.value;
  holder->cfg.bNumInterfaces = static_cast<uint8_t>(c.interfaces.size());
  holder->settings.resize(c.interfaces.size());
  holder->endpoints.resize(c.interfaces.size());
  for (size_t i = 0; i < c.interfaces.size(); ++i) {
    const auto &alts = c.interfaces[i].alt_settings;
    holder->endpoints[i].resize(alts.size());
    for (size_t a = 0; a < alts.size(); ++a) {
      for (const Endpoint &e : alts[a].endpoints) {
        libusb_endpoint_descriptor ep{};
        ep.bLength = LIBUSB_DT_ENDPOINT_SIZE;
        ep.bDescriptorType = LIBUSB_DT_ENDPOINT;
        ep.bEndpointAddress = e.address;
        ep.bmAttributes = e.attributes;
        ep.wMaxPacketSize = 512;
        holder->endpoints[i][a].push_back(ep);
      }
      libusb_interface_descriptor s{};
      s.bLength = LIBUSB_DT_INTERFACE_SIZE;
      s.bDescriptorType = LIBUSB_DT_INTERFACE;
      s.bInterfaceNumber = static_cast<uint8_t>(i);
      s.bAlternateSetting = static_cast<uint8_t>(a);
      s.bInterfaceClass = alts[a].interface_class;
      s.bNumEndpoints = static_cast<uint8_t>(alts[a].endpoints.size());
      // Taken only after the last push_back to this endpoint vector, because growing it would move
      // the elements and leave the pointer dangling. An empty vector gives null.
      s.endpoint = holder->endpoints[i][a].empty() ? nullptr : holder->endpoints[i][a].data();
      holder->settings[i].push_back(s);
    }
  }
  // A second pass, since settings[i] has to be complete before its address is stored.
  for (size_t i = 0; i < c.interfaces.size(); ++i) {
    libusb_interface in{};
    in.altsetting = holder->settings[i].empty() ? nullptr : holder->settings[i].data();
    in.num_altsetting = static_cast<int>(holder->settings[i].size());
    holder->interfaces.push_back(in);
  }
  holder->cfg.interface = holder->interfaces.empty() ? nullptr : holder->interfaces.data();
  *config = &holder->cfg;
  // Moving the unique_ptr moves ownership only; the holder stays where it is, so the pointers
  // inside it and the key remain valid.
  g_configs[*config] = std::move(holder);
  return 0;
}

int LIBUSB_CALL libusb_get_active_config_descriptor(libusb_device *dev,
                                                    libusb_config_descriptor **config) {
  // Picks the first configuration whatever active_configuration says; with no configuration the
  // result is "not found".
  return libusb_get_config_descriptor(dev, 0, config);
}

void LIBUSB_CALL libusb_free_config_descriptor(libusb_config_descriptor *config) {
  g_configs.erase(config);
}

int LIBUSB_CALL libusb_open(libusb_device *dev, libusb_device_handle **handle) {
  Device &d = dev->device;
  // Counts attempts, including those that fail below.
  d.opens++;
  if (!dev->plugged) return LIBUSB_ERROR_NO_DEVICE;
  if (!d.open_errors.empty()) {
    const int error = d.open_errors.front();
    // Each open uses up one entry: with {LIBUSB_ERROR_BUSY, 0} the first call fails and the second
    // succeeds. An unplugged device has already returned above, so it consumes none.
    d.open_errors.pop_front();
    if (error != 0) return error;
  }
  auto *h = new libusb_device_handle{dev};
  g_handles.insert(h);
  *handle = h;
  return 0;
}

libusb_device_handle *LIBUSB_CALL libusb_open_device_with_vid_pid(libusb_context *, uint16_t vendor,
                                                                  uint16_t product) {
  for (auto &d : g_devices) {
    if (d->plugged && d->device.vendor == vendor && d->device.product == product) {
      libusb_device_handle *h = nullptr;
      // Going through libusb_open() counts the attempt and uses its scripted errors. The first
      // plugged match decides: if it cannot be opened, the result is null and no other device is
      // tried.
      return libusb_open(d.get(), &h) == 0 ? h : nullptr;
    }
  }
  return nullptr;
}

libusb_device *LIBUSB_CALL libusb_get_device(libusb_device_handle *handle) { return handle->dev; }

void LIBUSB_CALL libusb_close(libusb_device_handle *handle) {
  // The erase result keeps a second close of the same handle from deleting it twice.
  if (g_handles.erase(handle) != 0) delete handle;
}

int LIBUSB_CALL libusb_get_configuration(libusb_device_handle *handle, int *config) {
  const Device &d = of(handle);
  if (d.get_configuration_error != 0) return d.get_configuration_error;
  *config = d.active_configuration;
  return 0;
}

int LIBUSB_CALL libusb_set_configuration(libusb_device_handle *handle, int configuration) {
  Device &d = of(handle);
  // Recorded even when the call is scripted to fail. active_configuration is left alone, so
  // libusb_get_configuration() keeps returning the value the test set.
  d.configurations_set.push_back(configuration);
  return d.set_configuration_error;
}

int LIBUSB_CALL libusb_claim_interface(libusb_device_handle *handle, int interface_number) {
  Device &d = of(handle);
  // A refused claim is not recorded, so claimed lists successes only and can be compared with
  // released.
  if (d.claim_error != 0) return d.claim_error;
  d.claimed.push_back(interface_number);
  return 0;
}

int LIBUSB_CALL libusb_release_interface(libusb_device_handle *handle, int interface_number) {
  of(handle).released.push_back(interface_number);
  return 0;
}

int LIBUSB_CALL libusb_set_interface_alt_setting(libusb_device_handle *handle, int interface_number,
                                                 int alternate) {
  of(handle).alt_settings_set.emplace_back(interface_number, alternate);
  return 0;
}

int LIBUSB_CALL libusb_clear_halt(libusb_device_handle *handle, unsigned char endpoint) {
  Device &d = of(handle);
  // The endpoint is noted before the result is taken from the script, so failed clears appear in
  // the record too.
  d.halts_cleared.push_back(endpoint);
  if (d.clear_halt_results.empty()) return 0;
  const int result = d.clear_halt_results.front();
  d.clear_halt_results.erase(d.clear_halt_results.begin());
  return result;
}

int LIBUSB_CALL libusb_reset_device(libusb_device_handle *handle) {
  return of(handle).reset_result;
}

int LIBUSB_CALL libusb_kernel_driver_active(libusb_device_handle *, int) { return 0; }
int LIBUSB_CALL libusb_detach_kernel_driver(libusb_device_handle *, int) { return 0; }
int LIBUSB_CALL libusb_set_auto_detach_kernel_driver(libusb_device_handle *, int) { return 0; }

namespace {

// What scripted_in answers for a transfer the device never answers.
constexpr int kSilent = 1;

// Plays the next entry of an input script. The outcome is 0, a negative libusb error or the
// positive kSilent, which therefore cannot be confused with either.
int scripted_in(std::deque<Transfer> &script, unsigned char *data, int length, int *transferred) {
  *transferred = 0;
  if (length < 0) return LIBUSB_ERROR_INVALID_PARAM;
  if (script.empty()) return LIBUSB_ERROR_TIMEOUT;
  Transfer t = script.front();
  // The entry is used up whole: if it holds 10 bytes and the caller asks for 4, the other 6 are
  // dropped and not kept for the next read.
  script.pop_front();
  if (t.silent) return kSilent;
  const int n = std::min<int>(length, static_cast<int>(t.data.size()));
  // Bytes are delivered even when the result is an error, so a test can script a timeout after
  // part of the data.
  if (n > 0) memcpy(data, t.data.data(), static_cast<size_t>(n));
  *transferred = n;
  return t.result;
}

}  // namespace

int LIBUSB_CALL libusb_bulk_transfer(libusb_device_handle *handle, unsigned char endpoint,
                                     unsigned char *data, int length, int *transferred,
                                     unsigned int timeout) {
  Device &d = of(handle);
  // Asynchronous transfers are recorded here as well, because libusb_submit_transfer() calls this
  // function.
  d.bulk_endpoints.push_back(endpoint);
  // The top bit of the endpoint address gives the direction: 0x81 reads from bulk_in, 0x02 writes
  // through bulk_out.
  if (endpoint & LIBUSB_ENDPOINT_IN) {
    d.bulk_in_timeouts.push_back(timeout);
    return scripted_in(d.bulk_in, data, length, transferred);
  }
  *transferred = 0;
  if (length < 0) return LIBUSB_ERROR_INVALID_PARAM;
  Transfer t;
  if (!d.bulk_out.empty()) {
    t = d.bulk_out.front();
    d.bulk_out.pop_front();
  }
  // Of 8 bytes with taken = 3, only 3 are recorded and reported. With an empty script t keeps its
  // defaults, so all bytes are taken with result 0.
  const int taken = t.taken < 0 ? length : std::min(length, t.taken);
  d.written.emplace_back(data, data + taken);
  *transferred = taken;
  return t.result;
}

namespace {

// Turns the result of a synchronous call into the status an asynchronous transfer would report.
// kSilent has to be filtered out first, or it would end up as a plain error.
libusb_transfer_status status_of(int result) {
  switch (result) {
    case 0: return LIBUSB_TRANSFER_COMPLETED;
    case LIBUSB_ERROR_TIMEOUT: return LIBUSB_TRANSFER_TIMED_OUT;
    case LIBUSB_ERROR_PIPE: return LIBUSB_TRANSFER_STALL;
    case LIBUSB_ERROR_NO_DEVICE: return LIBUSB_TRANSFER_NO_DEVICE;
    case LIBUSB_ERROR_OVERFLOW: return LIBUSB_TRANSFER_OVERFLOW;
    default: return LIBUSB_TRANSFER_ERROR;
  }
}

}  // namespace

libusb_transfer *LIBUSB_CALL libusb_alloc_transfer(int iso_packets) {
  auto *transfer = static_cast<libusb_transfer *>(
      calloc(1, sizeof(libusb_transfer) +
                    sizeof(libusb_iso_packet_descriptor) * static_cast<size_t>(iso_packets)));
  if (transfer != nullptr) g_transfers[transfer] = Submitted{};
  return transfer;
}

void LIBUSB_CALL libusb_free_transfer(libusb_transfer *transfer) {
  g_transfers.erase(transfer);
  free(transfer);
}

// The outcome is what a synchronous transfer of the same script would give.
int LIBUSB_CALL libusb_submit_transfer(libusb_transfer *transfer) {
  // Map entries do not move, so this reference stays valid through the call below.
  Submitted &s = g_transfers[transfer];
  int transferred = 0;
  // The script is consumed and the buffer filled now, not at completion, so script entries belong
  // to transfers in the order of submission.
  const int result =
      libusb_bulk_transfer(transfer->dev_handle, transfer->endpoint, transfer->buffer,
                           transfer->length, &transferred, transfer->timeout);
  // Clears what an earlier use left behind; a stale cancelled flag would end a resubmitted silent
  // transfer at once.
  s = Submitted{};
  s.submitted = true;
  s.silent = result == kSilent;
  s.status = s.silent ? LIBUSB_TRANSFER_COMPLETED : status_of(result);
  s.actual_length = s.silent ? 0 : transferred;
  // Submission itself succeeds even when the script holds an error; that arrives later as the
  // status in the callback.
  return 0;
}

int LIBUSB_CALL libusb_cancel_transfer(libusb_transfer *transfer) {
  auto found = g_transfers.find(transfer);
  // A transfer that was never submitted, or whose callback has already run, cannot be cancelled.
  if (found == g_transfers.end() || !found->second.submitted) return LIBUSB_ERROR_NOT_FOUND;
  // Only marks the transfer; the callback comes with the next event handling. One that already has
  // an outcome reports that outcome and not a cancellation.
  found->second.cancelled = true;
  return 0;
}

// Reports every submitted transfer that has an outcome; with only silent ones pending, the time
// of the step passes (for real: the code under test waits for a deadline of the clock).
int LIBUSB_CALL libusb_handle_events_timeout_completed(libusb_context *, struct timeval *tv,
                                                       int *) {
  bool reported = false;
  // Goes by transfer address, not by order of submission, so a test must not depend on the order
  // of callbacks within one call.
  for (auto &entry : g_transfers) {
    Submitted &s = entry.second;
    if (!s.submitted || (s.silent && !s.cancelled)) continue;
    libusb_transfer *transfer = entry.first;
    transfer->status = s.silent ? LIBUSB_TRANSFER_CANCELLED : s.status;
    transfer->actual_length = s.actual_length;
    // Must come before the callback: if the callback submits the transfer again, clearing the flag
    // afterwards would lose that submission.
    s.submitted = false;
    reported = true;
    // The callback may resubmit but must not free this transfer, because the loop still stands on
    // its map entry.
    transfer->callback(transfer);
  }
  if (!reported && tv != nullptr) {
    // A step of 250000 microseconds sleeps 250000000 ns. When something was reported the call
    // returns at once.
    struct timespec step = {tv->tv_sec, tv->tv_usec * 1000};
    nanosleep(&step, nullptr);
  }
  return 0;
}

int LIBUSB_CALL libusb_interrupt_transfer(libusb_device_handle *handle, unsigned char,
                                          unsigned char *data, int length, int *transferred,
                                          unsigned int) {
  // The endpoint and timeout are ignored, and the call does not appear in the bulk records.
  return scripted_in(of(handle).int_in, data, length, transferred);
}

int LIBUSB_CALL libusb_control_transfer(libusb_device_handle *handle, uint8_t request_type, uint8_t,
                                        uint16_t, uint16_t, unsigned char *data, uint16_t length,
                                        unsigned int) {
  Device &d = of(handle);
  // Only negative values count, and they fail both directions; otherwise the result is the number
  // of bytes moved.
  if (d.control_result < 0) return d.control_result;
  if (request_type & LIBUSB_ENDPOINT_IN) {
    const size_t n = std::min<size_t>(length, d.control_reply.size());
    if (n > 0) memcpy(data, d.control_reply.data(), n);
    return static_cast<int>(n);
  }
  // Replaces the previous content, so control_sent holds the last outgoing request only.
  d.control_sent.assign(data, data + length);
  return length;
}

int LIBUSB_CALL libusb_get_string_descriptor_ascii(libusb_device_handle *handle, uint8_t index,
                                                   unsigned char *data, int length) {
  const Device &d = of(handle);
  // Index 0 means "no string" in USB, so a device with the default product_index has no product
  // name to read.
  if (index == 0 || index != d.product_index) return LIBUSB_ERROR_INVALID_PARAM;
  if (d.string_error != 0) return d.string_error;
  // Like libusb: at most length - 1 characters and a terminating NUL.
  const int n = std::min<int>(length - 1, static_cast<int>(d.product_string.size()));
  memcpy(data, d.product_string.data(), static_cast<size_t>(n));
  data[n] = 0;
  return n;
}

}  // extern "C"
