// Access to one entry of the USB device table: open with configuration, interface and endpoints,
// close, the transfer time-out, bulk, interrupt and control transfers, and the small device calls.
#include <string.h>
#include <unistd.h>

#include <memory>

#include "support/debug.h"
#include "support/monotonic_clock.h"
#include "support/usb.h"
#include "support/usb_owners.h"

// The layer writes on its own debug module, not the backend's.
#define DBG(level, ...) sanei_debug_sanei_usb_call((level), __VA_ARGS__)

extern "C" {
// Time-out in ms for bulk reads, bulk writes, interrupt reads and control messages on every entry,
// since there is one value for the whole layer. libusb takes 0 as no time-out.
int usb_transfer_timeout_ms = 30000;
}

namespace {

// Counts the first try as well, so a failing read makes at most 6 transfers with 5 waits of 10 ms
// between them.
constexpr int kBulkReadAttempts = 6;
constexpr useconds_t kBulkReadRetryWaitUs = 10000;
// A pending bulk transfer looks at its entry's deadline this often.
constexpr suseconds_t kTransferStepUs = 100000;

// The deadline each entry's bulk transfers keep (see com_kibrel_sanei_usb_watch_deadline).
std::atomic<const std::atomic<int64_t> *> g_watched_deadline[kUsbMaxDevices];

// Two loads: the slot holds a pointer to the owner's atomic, so the owner can move the deadline
// while a transfer is pending and the next look sees the new value. Indexes the array unchecked,
// so dn must already be validated.
int64_t watched_deadline(SANE_Int dn) {
  const std::atomic<int64_t> *deadline = g_watched_deadline[dn].load();
  return deadline != nullptr ? deadline->load() : 0;
}

// Asked again at several points of one operation, because the answer can change from false to true
// between them.
bool given_up(SANE_Int dn) { return deadline_passed(watched_deadline(dn)); }

// Runs inside libusb's event handling. Its only effect is to set the int in user_data, which is
// the `finished` flag that bulk_transfer waits on.
void LIBUSB_CALL transfer_finished(libusb_transfer *transfer) {
  *static_cast<int *>(transfer->user_data) = 1;
}

// A finished transfer's outcome as a libusb result; a transfer cancelled at its deadline timed out.
int transfer_result(const libusb_transfer *transfer) {
  // Both time-out cases give the same code, so callers can't tell an elapsed time-out from a
  // cancelled transfer by the result alone; they ask given_up for that. A stall becomes
  // LIBUSB_ERROR_PIPE, the code libusb's synchronous calls use for it.
  switch (transfer->status) {
    case LIBUSB_TRANSFER_COMPLETED: return 0;
    case LIBUSB_TRANSFER_TIMED_OUT:
    case LIBUSB_TRANSFER_CANCELLED: return LIBUSB_ERROR_TIMEOUT;
    case LIBUSB_TRANSFER_STALL: return LIBUSB_ERROR_PIPE;
    case LIBUSB_TRANSFER_NO_DEVICE: return LIBUSB_ERROR_NO_DEVICE;
    case LIBUSB_TRANSFER_OVERFLOW: return LIBUSB_ERROR_OVERFLOW;
    default: return LIBUSB_ERROR_IO;
  }
}

// Deleter that lets a unique_ptr own the transfer, so each return path of bulk_transfer frees it.
struct TransferFree {
  void operator()(libusb_transfer *transfer) const { libusb_free_transfer(transfer); }
};

// One bulk transfer on entry dn with the given time-out (ms, 0: none), as libusb_bulk_transfer
// makes it, but one that its entry's deadline can end: the transfer is submitted and its
// completion awaited in short steps, and once the deadline has come it is cancelled (and reported
// as timed out).
int bulk_transfer(SANE_Int dn, unsigned char endpoint, unsigned char *data, int length,
                  int *transferred, unsigned int timeout) {
  *transferred = 0;
  // Read once to limit the time-out before submission. The wait loop below reads it afresh through
  // given_up, so a deadline set or brought forward later still counts.
  const int64_t deadline = watched_deadline(dn);
  if (deadline != 0) {
    const int64_t left = deadline - monotonic_ms();
    // Also keeps zero out of the cast below: a remaining time of 0 would reach libusb as "no
    // time-out" and the transfer could wait without end.
    if (left <= 0) return LIBUSB_ERROR_TIMEOUT;
    // The shorter of the two limits wins. With a time-out of 30000 and 1200 ms left, the transfer
    // gets 1200; with a time-out of 0 (none) and 500 ms left, it gets 500.
    if (timeout == 0 || static_cast<int64_t>(timeout) > left)
      timeout = static_cast<unsigned int>(left);
  }
  std::unique_ptr<libusb_transfer, TransferFree> transfer(libusb_alloc_transfer(0));
  if (transfer == nullptr) return LIBUSB_ERROR_NO_MEM;
  int finished = 0;
  // The callback receives the address of the local `finished`, and the transfer refers to the
  // caller's buffer, so neither may go away before the completion has been reported.
  libusb_fill_bulk_transfer(transfer.get(), usb_device_table[dn].libusb_handle, endpoint, data,
                            length, transfer_finished, &finished, timeout);
  const int submitted = libusb_submit_transfer(transfer.get());
  // A transfer that was not accepted never calls back, so waiting for `finished` here would not
  // end.
  if (submitted < 0) return submitted;
  bool cancelled = false;
  // The loop ends only through the callback, even after a cancel: cancellation is asynchronous,
  // and until it is reported libusb may still use the transfer, the buffer and the flag. Leaving
  // earlier would free a transfer that is in flight.
  while (!finished) {
    struct timeval step = {0, kTransferStepUs};
    // Passing &finished makes libusb return at once when the transfer has already completed, even
    // if another thread handled the event. Otherwise the call returns after at most 100 ms, which
    // bounds how late a passed deadline is noticed.
    const int handled = libusb_handle_events_timeout_completed(usb_context, &step, &finished);
    // An interrupted wait is harmless and is simply repeated. Any other event error cancels the
    // transfer, and `cancelled` keeps that to a single request.
    const bool failed = handled < 0 && handled != LIBUSB_ERROR_INTERRUPTED;
    if (!cancelled && (failed || given_up(dn))) {
      libusb_cancel_transfer(transfer.get());
      cancelled = true;
    }
  }
  *transferred = transfer->actual_length;
  // The byte count set just before is valid for failed transfers too: one that timed out may have
  // moved part of its data, and the drain counts those bytes.
  return transfer_result(transfer.get());
}

// The bound is the number of slots in use, not kUsbMaxDevices: with 3 devices in the table, 2 is
// valid and 3 is refused.
bool dn_valid(SANE_Int dn) { return dn >= 0 && dn < usb_device_count; }

// The index check that opens almost every operation; some of them name the index in the line.
bool index_valid(SANE_Int dn, const char *fn, bool name_index = false) {
  if (dn_valid(dn)) return true;
  if (name_index)
    DBG(1, "%s: dn >= device number || dn < 0, dn=%d\n", fn, dn);
  else
    DBG(1, "%s: dn >= device number || dn < 0\n", fn);
  return false;
}

// The transfers with a size test its pointer before the index.
bool transfer_arguments_valid(SANE_Int dn, const size_t *size, const char *fn) {
  // Callers dereference size in their first debug line, so this test has to come before anything
  // else they do.
  if (size == nullptr) {
    DBG(1, "%s: size == NULL\n", fn);
    return false;
  }
  return index_valid(dn, fn);
}

// Claim and release refuse an entry that the last enumeration did not see.
bool entry_present(SANE_Int dn, const char *fn) {
  // `missing` counts the enumeration passes since the device was last seen, so any non-zero value
  // means it is absent. dn must already be in range.
  if (usb_device_table[dn].missing == 0) return true;
  DBG(1, "%s: device dn=%d is missing\n", fn, dn);
  return false;
}

// Dumps need a debug level of 11 or more, well above the level 5 of the ordinary trace lines.
bool hex_dumps_wanted() { return usb_debug_level > 10; }

using usb_owner::ConfigDescriptor;

// The endpoint field of an entry that a type code names; none for an unknown code.
int32_t *endpoint_field(UsbDeviceEntry &entry, int code) {
  // Returns a pointer into the entry, so the same lookup serves discovery, the setter and the
  // getter.
  switch (code) {
    case USB_EP_BULK_IN: return &entry.bulk_in_ep;
    case USB_EP_BULK_OUT: return &entry.bulk_out_ep;
    case USB_EP_ISO_IN: return &entry.iso_in_ep;
    case USB_EP_ISO_OUT: return &entry.iso_out_ep;
    case USB_EP_INT_IN: return &entry.int_in_ep;
    case USB_EP_INT_OUT: return &entry.int_out_ep;
    case USB_EP_CONTROL_IN: return &entry.control_in_ep;
    case USB_EP_CONTROL_OUT: return &entry.control_out_ep;
    default: return nullptr;
  }
}

// Names of each transfer type, as the discovery lines print them: "found <type>-<dir>" and
// "we already have a <short>-<dir> endpoint".
constexpr const char *kTypeNames[4] = {"control", "isochronous", "bulk", "interrupt"};
// Differs from kTypeNames only in the interrupt entry. Both arrays are indexed by the two-bit
// transfer type, so their order must follow the USB type values 0 to 3.
constexpr const char *kShortTypeNames[4] = {"control", "isochronous", "bulk", "int"};

// Files one endpoint under its type and direction. Address 0x81 with attributes 0x02 gives type 2
// and direction in, hence code 0x82, so bulk_in_ep becomes 0x81. The whole address is stored,
// direction bit included, because libusb expects it in that form; the message shows just the low
// four bits.
void record_endpoint(UsbDeviceEntry &entry, const libusb_endpoint_descriptor &ep) {
  const char *fn = "com_kibrel_sanei_usb_open";
  const int address = ep.bEndpointAddress;
  const int type = ep.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK;
  const bool in = (address & LIBUSB_ENDPOINT_DIR_MASK) != 0;
  const char *direction = in ? "in" : "out";
  DBG(5, "%s: found %s-%s endpoint (address 0x%02x)\n", fn, kTypeNames[type], direction,
      address & 0x0f);
  // The type is 0 to 3 and the direction adds 0x80, which covers exactly the eight codes
  // endpoint_field knows, so the pointer is not null here.
  int32_t *field = endpoint_field(entry, type | (in ? 0x80 : 0));
  // Zero means "none recorded yet". Neither open nor close resets these fields, so an address
  // found by an earlier open or put there by set_endpoint stays and is reported here as already
  // present.
  if (*field == 0) {
    *field = address;
  } else {
    DBG(3, "%s: we already have a %s-%s endpoint (address: 0x%02x), ignoring the new one\n", fn,
        kShortTypeNames[type], direction, *field);
  }
}

// Records the first endpoint of each kind and direction, over every configuration; in
// configuration 0 only the chosen interface counts. Lines name the device as `shown`.
void discover_endpoints(UsbDeviceEntry &entry, const libusb_device_descriptor &desc,
                        const char *shown) {
  const char *fn = "com_kibrel_sanei_usb_open";
  for (int c = 0; c < desc.bNumConfigurations; ++c) {
    ConfigDescriptor cfg;
    const int ret =
        libusb_get_config_descriptor(entry.libusb_dev, static_cast<uint8_t>(c), &cfg.cfg);
    // An unreadable configuration is skipped and does not fail the open; endpoints from the
    // remaining ones are still recorded. The owner is set to null because the failed call
    // delivered no descriptor.
    if (ret < 0) {
      cfg.cfg = nullptr;
      DBG(1, "%s: could not get config[%d] descriptor for device `%s' (err %d)\n", fn, c, shown,
          ret);
      continue;
    }
    for (int i = 0; i < cfg.cfg->bNumInterfaces; ++i) {
      const libusb_interface &interface = cfg.cfg->interface[i];
      for (int a = 0; a < interface.num_altsetting; ++a) {
        DBG(5, "%s: configuration nr: %d\n", fn, c);
        DBG(5, "%s:     interface nr: %d\n", fn, i);
        DBG(5, "%s:   alt_setting nr: %d\n", fn, a);
        // interface_nr is a position within configuration 0, so it is compared with the loop index
        // and has no meaning for the other configurations, whose interfaces are all searched.
        if (c == 0 && i != entry.interface_nr) {
          DBG(5,
              "%s: interface %d not detected as a scanner by com_kibrel_sanei_usb_init, "
              "ignoring.\n",
              fn, i);
          continue;
        }
        const libusb_interface_descriptor &setting = interface.altsetting[a];
        for (int e = 0; e < setting.bNumEndpoints; ++e) {
          const libusb_endpoint_descriptor &ep = setting.endpoint[e];
          DBG(5, "%s: endpoint nr: %d\n", fn, e);
          DBG(5, "%s:         direction: %d\n", fn, ep.bEndpointAddress & LIBUSB_ENDPOINT_DIR_MASK);
          DBG(5, "%s:         address: %d transfertype: %d\n", fn, ep.bEndpointAddress & 0x0f,
              ep.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK);
          record_endpoint(entry, ep);
        }
      }
    }
  }
}

// Steps after libusb_open; the caller closes the handle when this fails. The lines name the device
// as the caller of the open did (`name`), not as the table does.
SANE_Status configure_open_entry(UsbDeviceEntry &entry, const char *name) {
  // Works in a fixed order: check that the device is configured, select the first configuration,
  // claim the interface, then look for endpoints. The configuration comes before the claim because
  // the system refuses to change it while an interface is claimed. The entry's handle must already
  // be set.
  const char *fn = "com_kibrel_sanei_usb_open";
  int config = 0;
  int ret = libusb_get_configuration(entry.libusb_handle, &config);
  if (ret < 0) {
    DBG(1, "%s: could not get configuration for device `%s' (err %d)\n", fn, name, ret);
    return SANE_STATUS_INVAL;
  }
  // libusb reports configuration 0 for a device in the unconfigured state, which is a successful
  // call and so needs its own test.
  if (config == 0) {
    DBG(1, "%s: device `%s' not configured?\n", fn, name);
    return SANE_STATUS_INVAL;
  }
  libusb_device_descriptor desc;
  ret = libusb_get_device_descriptor(entry.libusb_dev, &desc);
  if (ret < 0) {
    DBG(1, "%s: could not get device descriptor for device `%s' (err %d)\n", fn, name, ret);
    return SANE_STATUS_INVAL;
  }
  {
    // The descriptor is needed just for its configuration value, so its owner lives in this block;
    // `ret` is declared outside so that the result of libusb_set_configuration can be judged after
    // the block.
    ConfigDescriptor cfg;
    ret = libusb_get_config_descriptor(entry.libusb_dev, 0, &cfg.cfg);
    if (ret < 0) {
      cfg.cfg = nullptr;
      DBG(1, "%s: could not get config[0] descriptor for device `%s' (err %d)\n", fn, name, ret);
      return SANE_STATUS_INVAL;
    }
    // Index 0 is a position in the descriptor list, whereas bConfigurationValue is the number the
    // device itself uses. The set call needs the latter, and the two usually differ.
    if (desc.bNumConfigurations > 1)
      DBG(3, "%s: more than one configuration (%d), choosing first config (%d)\n", fn,
          desc.bNumConfigurations, cfg.cfg->bConfigurationValue);
    ret = libusb_set_configuration(entry.libusb_handle, cfg.cfg->bConfigurationValue);
  }
  if (ret < 0) {
    DBG(1, "%s: libusb complained: %s\n", fn, sanei_usb_error_text(ret));
    if (ret == LIBUSB_ERROR_ACCESS) {
      DBG(1, "Make sure you run as root or set appropriate permissions\n");
      return SANE_STATUS_ACCESS_DENIED;
    }
    // Busy is tolerated here because another driver holding an interface blocks a configuration
    // change without ruling out a claim of ours. The claim that follows decides whether the device
    // is usable.
    if (ret != LIBUSB_ERROR_BUSY) return SANE_STATUS_INVAL;
    DBG(3,
        "Maybe the kernel scanner driver or usblp claims the interface? Ignoring this error...\n");
  }
  // Unlike the step before, any failure here ends the open, and busy gets its own status so that
  // the caller can tell a device in use from a broken one.
  ret = libusb_claim_interface(entry.libusb_handle, entry.interface_nr);
  if (ret < 0) {
    DBG(1, "%s: libusb complained: %s\n", fn, sanei_usb_error_text(ret));
    if (ret == LIBUSB_ERROR_ACCESS) {
      DBG(1, "Make sure you run as root or set appropriate permissions\n");
      return SANE_STATUS_ACCESS_DENIED;
    }
    if (ret == LIBUSB_ERROR_BUSY) {
      DBG(1, "Maybe the kernel scanner driver claims the scanner's interface?\n");
      return SANE_STATUS_DEVICE_BUSY;
    }
    return SANE_STATUS_INVAL;
  }
  // Comes last and can't fail the open: a device lacking some endpoint opens normally, and a bulk
  // or interrupt transfer that needs it is refused later.
  discover_endpoints(entry, desc, name);
  return SANE_STATUS_GOOD;
}

// The operations that need a handle refuse a closed entry.
bool entry_open(SANE_Int dn, const char *fn) {
  // Doesn't check the index, so callers validate dn first. Both the flag and the handle are
  // tested, since the handle is set before the flag while an open is in progress.
  const UsbDeviceEntry &entry = usb_device_table[dn];
  if (entry.is_open && entry.libusb_handle != nullptr) return true;
  DBG(1, "%s: device %d is not open\n", fn, dn);
  return false;
}

// One libusb call on the handle of entry dn for the configuration and interface family.
template <typename Call>
SANE_Status handle_call(SANE_Int dn, const char *fn, Call call) {
  // Shared path of the configuration and interface calls: refuse a closed entry, run the call, log
  // a failure. Every libusb error becomes SANE_STATUS_INVAL, so callers learn the cause only from
  // the debug line.
  if (!entry_open(dn, fn)) return SANE_STATUS_INVAL;
  const int ret = call(usb_device_table[dn].libusb_handle);
  if (ret < 0) {
    DBG(1, "%s: libusb complained: %s\n", fn, sanei_usb_error_text(ret));
    return SANE_STATUS_INVAL;
  }
  return SANE_STATUS_GOOD;
}

}  // namespace

// Finds the first present entry whose name matches, opens its device and configures it. *dn is
// written only on success, and it is the table index that the other operations take. An entry can
// be open once: a second open is refused, not counted.
extern "C" SANE_Status com_kibrel_sanei_usb_open(const char *device_name, SANE_Int *dn) {
  const char *shown = device_name != nullptr ? device_name : "(null)";
  DBG(5, "%s: trying to open device `%s'\n", __func__, shown);
  if (dn == nullptr) {
    DBG(1, "%s: can't open `%s': dn == NULL\n", __func__, shown);
    return SANE_STATUS_INVAL;
  }
  int found = -1;
  // The scan ends at the first slot without a name as well as at the count. Entries whose device
  // was absent at the last enumeration are passed over, so another entry with a matching name can
  // still be found.
  for (int i = 0; i < usb_device_count && usb_device_table[i].device_name != nullptr; ++i) {
    if (usb_device_table[i].missing != 0) continue;
    if (usb_names_match(usb_device_table[i].device_name, device_name)) {
      found = i;
      break;
    }
  }
  if (found < 0) {
    DBG(1, "%s: can't find device `%s' in list\n", __func__, shown);
    return SANE_STATUS_INVAL;
  }
  UsbDeviceEntry &entry = usb_device_table[found];
  if (entry.is_open) {
    DBG(1, "%s: device `%s' already open\n", __func__, shown);
    return SANE_STATUS_INVAL;
  }
  libusb_device_handle *handle = nullptr;
  const int ret = libusb_open(entry.libusb_dev, &handle);
  if (ret < 0) {
    DBG(1, "%s: can't open device `%s': %s\n", __func__, shown, sanei_usb_error_text(ret));
    // Permission, busy and memory errors keep a status of their own; everything else, such as a
    // device that has been unplugged, is reported as SANE_STATUS_INVAL.
    switch (ret) {
      case LIBUSB_ERROR_ACCESS:
        DBG(1, "Make sure you run as root or set appropriate permissions\n");
        return SANE_STATUS_ACCESS_DENIED;
      case LIBUSB_ERROR_BUSY:
        DBG(1, "Maybe the kernel scanner driver claims the scanner's interface?\n");
        return SANE_STATUS_DEVICE_BUSY;
      case LIBUSB_ERROR_NO_MEM: return SANE_STATUS_NO_MEM;
      default: return SANE_STATUS_INVAL;
    }
  }
  // The handle goes into the entry first because configure_open_entry works through it. is_open
  // follows only after success, so on failure closing the handle and clearing the pointer restores
  // the closed state.
  entry.libusb_handle = handle;
  const SANE_Status status = configure_open_entry(entry, shown);
  if (status != SANE_STATUS_GOOD) {
    libusb_close(entry.libusb_handle);
    entry.libusb_handle = nullptr;
    return status;
  }
  entry.is_open = 1;
  *dn = found;
  DBG(3, "%s: opened usb device `%s' (*dn=%d)\n", __func__, shown, *dn);
  return SANE_STATUS_GOOD;
}

// Closing an entry that is not open is logged and otherwise ignored, so a repeated close does not
// release the handle twice.
extern "C" void com_kibrel_sanei_usb_close(SANE_Int dn) {
  DBG(5, "%s: closing device %d\n", __func__, dn);
  if (!index_valid(dn, __func__)) return;
  UsbDeviceEntry &entry = usb_device_table[dn];
  if (!entry.is_open) {
    DBG(1, "%s: device %d already closed or never opened\n", __func__, dn);
    return;
  }
  // The interface is released while the handle is still valid; after libusb_close the handle must
  // not be used again. The result is ignored because the entry is closed either way.
  libusb_release_interface(entry.libusb_handle, entry.interface_nr);
  libusb_close(entry.libusb_handle);
  entry.libusb_handle = nullptr;
  entry.is_open = 0;
  // Drops the pointer so that a later open of this slot does not start under the previous user's
  // deadline.
  g_watched_deadline[dn] = nullptr;
}

// Keeps the pointer, not the value: the atomic must stay alive until the entry is closed or this
// is called again with null. An index outside the table is ignored without a message.
void com_kibrel_sanei_usb_watch_deadline(SANE_Int dn, const std::atomic<int64_t> *deadline) {
  if (dn_valid(dn)) g_watched_deadline[dn] = deadline;
}

// An invalid index, a closed entry or a missing bulk-in endpoint gives 0, the same answer as an
// empty queue.
size_t com_kibrel_sanei_usb_drain_bulk_in(SANE_Int dn, unsigned int read_timeout_ms,
                                          int64_t limit_ms) {
  if (!dn_valid(dn)) return 0;
  UsbDeviceEntry &entry = usb_device_table[dn];
  if (!entry.is_open || entry.bulk_in_ep == 0) return 0;
  // A multiple of every bulk packet size, so that no packet overflows the buffer.
  unsigned char sink[16384];
  // The limit is checked between reads, so the last one may run past it: with a limit of 500 and a
  // read time-out of 200, a read begun at 499 can end near 700. A limit of 0 starts no read at
  // all.
  const int64_t until = monotonic_ms() + limit_ms;
  size_t dropped = 0;
  while (monotonic_ms() < until) {
    int transferred = 0;
    const int ret = bulk_transfer(dn, static_cast<unsigned char>(entry.bulk_in_ep), sink,
                                  static_cast<int>(sizeof sink), &transferred, read_timeout_ms);
    // Counted before the result is tested, because a read that timed out may still have brought
    // some bytes.
    if (transferred > 0) dropped += static_cast<size_t>(transferred);
    if (ret < 0 || transferred == 0) break;  // nothing more queued (or a fault: left to the next)
  }
  return dropped;
}

// Applies to all entries from the next transfer on. A bulk read in its retry loop picks the new
// value up at its next attempt.
extern "C" void com_kibrel_sanei_usb_set_timeout(SANE_Int timeout_ms) {
  usb_transfer_timeout_ms = timeout_ms;
}

// *size is the buffer's capacity on entry and the bytes received on return. A failed or empty read
// sets it to 0; a refusal for a bad index, a missing endpoint or a closed entry leaves it alone.
extern "C" SANE_Status com_kibrel_sanei_usb_read_bulk(SANE_Int dn, SANE_Byte *buffer,
                                                      size_t *size) {
  if (!transfer_arguments_valid(dn, size, __func__)) return SANE_STATUS_INVAL;
  DBG(5, "%s: trying to read %lu bytes\n", __func__, static_cast<unsigned long>(*size));
  UsbDeviceEntry &entry = usb_device_table[dn];
  if (entry.bulk_in_ep == 0) {
    DBG(1, "%s: can't read without a bulk-in endpoint\n", __func__);
    return SANE_STATUS_INVAL;
  }
  if (!entry.is_open) return SANE_STATUS_INVAL;

  int transferred = 0;
  int ret = 0;
  // With the initial time-out of 30000 ms, six timed-out attempts take about 180 seconds plus 50
  // ms of waits, unless a watched deadline ends them sooner.
  for (int attempt = 1;; ++attempt) {
    transferred = 0;
    ret = bulk_transfer(dn, static_cast<unsigned char>(entry.bulk_in_ep), buffer,
                        static_cast<int>(*size), &transferred,
                        static_cast<unsigned int>(usb_transfer_timeout_ms));
    // A transfer given up at its deadline is not tried again.
    if (ret >= 0 || attempt == kBulkReadAttempts || given_up(dn)) break;
    usleep(kBulkReadRetryWaitUs);
    // The entry may have been closed from the front end's thread during the wait.
    if (!entry.is_open) return SANE_STATUS_INVAL;
  }
  if (ret < 0) {
    DBG(1, "%s: read failed: %s\n", __func__, sanei_usb_error_text(ret));
    // A device that was given up on is not asked for anything more.
    if (!given_up(dn))
      libusb_clear_halt(entry.libusb_handle, static_cast<unsigned char>(entry.bulk_in_ep));
    *size = 0;
    return SANE_STATUS_IO_ERROR;
  }
  // The transfer succeeded but carried no data, which is reported as end of file and not as an
  // error. This case is not retried.
  if (transferred == 0) {
    DBG(3, "%s: read returned EOF\n", __func__);
    *size = 0;
    return SANE_STATUS_EOF;
  }
  if (hex_dumps_wanted()) sanei_usb_hex_dump(buffer, transferred);
  DBG(5, "%s: wanted %lu bytes, got %ld bytes\n", __func__, static_cast<unsigned long>(*size),
      static_cast<long>(transferred));
  *size = static_cast<size_t>(transferred);
  return SANE_STATUS_GOOD;
}

// Makes one attempt, unlike the bulk read: a failed write may already have delivered part of its
// data, and a repeat would send that part again. Writing zero bytes counts as success, as there is
// no end-of-file case here.
extern "C" SANE_Status com_kibrel_sanei_usb_write_bulk(SANE_Int dn, const SANE_Byte *buffer,
                                                       size_t *size) {
  if (!transfer_arguments_valid(dn, size, __func__)) return SANE_STATUS_INVAL;
  DBG(5, "%s: trying to write %lu bytes\n", __func__, static_cast<unsigned long>(*size));
  // Dumped before the endpoint and open checks, so at high debug levels the data shows up even for
  // a write that is then refused.
  if (hex_dumps_wanted()) sanei_usb_hex_dump(buffer, static_cast<int>(*size));
  UsbDeviceEntry &entry = usb_device_table[dn];
  if (entry.bulk_out_ep == 0) {
    DBG(1, "%s: can't write without a bulk-out endpoint\n", __func__);
    return SANE_STATUS_INVAL;
  }
  if (!entry_open(dn, __func__)) return SANE_STATUS_INVAL;
  int transferred = 0;
  // libusb takes a mutable buffer for both directions; an out transfer only reads it.
  const int ret = bulk_transfer(dn, static_cast<unsigned char>(entry.bulk_out_ep),
                                const_cast<SANE_Byte *>(buffer), static_cast<int>(*size),
                                &transferred, static_cast<unsigned int>(usb_transfer_timeout_ms));
  if (ret < 0) {
    DBG(1, "%s: write failed: %s\n", __func__, sanei_usb_error_text(ret));
    *size = 0;
    // The halt is cleared after any kind of failure, not just a stall, but not once the deadline
    // has come, because that would be one more request to a device already given up on.
    if (!given_up(dn))
      libusb_clear_halt(entry.libusb_handle, static_cast<unsigned char>(entry.bulk_out_ep));
    return SANE_STATUS_IO_ERROR;
  }
  DBG(5, "%s: wanted %lu bytes, wrote %ld bytes\n", __func__, static_cast<unsigned long>(*size),
      static_cast<long>(transferred));
  *size = static_cast<size_t>(transferred);
  return SANE_STATUS_GOOD;
}

// Goes through libusb's blocking call and not bulk_transfer, so a watched deadline has no effect
// here and only the layer's time-out bounds the wait. There is one attempt.
extern "C" SANE_Status com_kibrel_sanei_usb_read_int(SANE_Int dn, SANE_Byte *buffer, size_t *size) {
  if (!transfer_arguments_valid(dn, size, __func__)) return SANE_STATUS_INVAL;
  DBG(5, "%s: trying to read %lu bytes\n", __func__, static_cast<unsigned long>(*size));
  UsbDeviceEntry &entry = usb_device_table[dn];
  if (entry.int_in_ep == 0) {
    DBG(1, "%s: can't read without an int endpoint\n", __func__);
    return SANE_STATUS_INVAL;
  }
  if (!entry_open(dn, __func__)) return SANE_STATUS_INVAL;
  int transferred = 0;
  const int ret = libusb_interrupt_transfer(
      entry.libusb_handle, static_cast<unsigned char>(entry.int_in_ep), buffer,
      static_cast<int>(*size), &transferred, static_cast<unsigned int>(usb_transfer_timeout_ms));
  if (ret < 0) {
    // Only a stall needs the halt cleared. Other failures, among them an ordinary time-out when
    // the device had nothing to report, return an I/O error without a message.
    if (ret == LIBUSB_ERROR_PIPE)
      libusb_clear_halt(entry.libusb_handle, static_cast<unsigned char>(entry.int_in_ep));
    *size = 0;
    return SANE_STATUS_IO_ERROR;
  }
  if (transferred == 0) {
    DBG(3, "%s: read returned EOF\n", __func__);
    *size = 0;
    return SANE_STATUS_EOF;
  }
  DBG(5, "%s: wanted %lu bytes, got %ld bytes\n", __func__, static_cast<unsigned long>(*size),
      static_cast<long>(transferred));
  *size = static_cast<size_t>(transferred);
  if (hex_dumps_wanted()) sanei_usb_hex_dump(buffer, transferred);
  return SANE_STATUS_GOOD;
}

// Sends one control request on the entry's handle, under the layer's time-out and without regard
// to a watched deadline. A completed request returns SANE_STATUS_GOOD; the number of bytes moved
// is not passed on.
extern "C" SANE_Status com_kibrel_sanei_usb_control_msg(SANE_Int dn, SANE_Int rtype, SANE_Int req,
                                                        SANE_Int value, SANE_Int index,
                                                        SANE_Int len, SANE_Byte *data) {
  if (!index_valid(dn, __func__, true)) return SANE_STATUS_INVAL;
  DBG(5, "%s: rtype = 0x%02x, req = %d, value = %d, index = %d, len = %d\n", __func__, rtype, req,
      value, index, len);
  // Bit 7 of the request type gives the direction: 0xC0 reads from the device, 0x40 writes to it.
  // It decides when data is dumped, since outgoing bytes exist before the call and incoming ones
  // only after it.
  const bool device_to_host = (rtype & 0x80) != 0;
  if (!device_to_host && hex_dumps_wanted()) sanei_usb_hex_dump(data, len);
  if (!entry_open(dn, __func__)) return SANE_STATUS_INVAL;
  const int ret = libusb_control_transfer(
      usb_device_table[dn].libusb_handle, static_cast<uint8_t>(rtype), static_cast<uint8_t>(req),
      static_cast<uint16_t>(value), static_cast<uint16_t>(index), data, static_cast<uint16_t>(len),
      static_cast<unsigned int>(usb_transfer_timeout_ms));
  if (ret < 0) {
    DBG(1, "%s: libusb complained: %s\n", __func__, sanei_usb_error_text(ret));
    return SANE_STATUS_INVAL;
  }
  if (device_to_host && hex_dumps_wanted()) sanei_usb_hex_dump(data, len);
  return SANE_STATUS_GOOD;
}

// Clears bulk-in first and then bulk-out. A failure on the first returns at once, leaving the
// second untouched.
extern "C" SANE_Status com_kibrel_sanei_usb_clear_halt(SANE_Int dn) {
  if (!index_valid(dn, __func__)) return SANE_STATUS_INVAL;
  if (!entry_open(dn, __func__)) return SANE_STATUS_INVAL;
  UsbDeviceEntry &entry = usb_device_table[dn];
  int ret = libusb_clear_halt(entry.libusb_handle, static_cast<unsigned char>(entry.bulk_in_ep));
  if (ret != 0) {
    DBG(1, "%s: BULK_IN ret=%d\n", __func__, ret);
    return SANE_STATUS_INVAL;
  }
  ret = libusb_clear_halt(entry.libusb_handle, static_cast<unsigned char>(entry.bulk_out_ep));
  if (ret != 0) {
    DBG(1, "%s: BULK_OUT ret=%d\n", __func__, ret);
    return SANE_STATUS_INVAL;
  }
  return SANE_STATUS_GOOD;
}

// An index outside the table is refused without a message. After a failed reset the entry still
// counts as open, so the caller has to close it to give the handle back.
extern "C" SANE_Status com_kibrel_sanei_usb_reset(SANE_Int dn) {
  if (!dn_valid(dn)) return SANE_STATUS_INVAL;
  if (!entry_open(dn, __func__)) return SANE_STATUS_INVAL;
  const int ret = libusb_reset_device(usb_device_table[dn].libusb_handle);
  if (ret != 0) {
    DBG(1, "%s: ret=%d\n", __func__, ret);
    return SANE_STATUS_INVAL;
  }
  return SANE_STATUS_GOOD;
}

extern "C" SANE_Status com_kibrel_sanei_usb_set_configuration(SANE_Int dn, SANE_Int configuration) {
  if (!index_valid(dn, __func__, true)) return SANE_STATUS_INVAL;
  DBG(5, "%s: configuration = %d\n", __func__, configuration);
  return handle_call(dn, __func__, [&](libusb_device_handle *handle) {
    return libusb_set_configuration(handle, configuration);
  });
}

// Leaves interface_nr as it is: com_kibrel_sanei_usb_close names that interface in its release,
// not one claimed here.
extern "C" SANE_Status com_kibrel_sanei_usb_claim_interface(SANE_Int dn,
                                                            SANE_Int interface_number) {
  if (!index_valid(dn, __func__, true)) return SANE_STATUS_INVAL;
  if (!entry_present(dn, __func__)) return SANE_STATUS_INVAL;
  DBG(5, "%s: interface_number = %d\n", __func__, interface_number);
  return handle_call(dn, __func__, [&](libusb_device_handle *handle) {
    return libusb_claim_interface(handle, interface_number);
  });
}

extern "C" SANE_Status com_kibrel_sanei_usb_release_interface(SANE_Int dn,
                                                              SANE_Int interface_number) {
  if (!index_valid(dn, __func__, true)) return SANE_STATUS_INVAL;
  if (!entry_present(dn, __func__)) return SANE_STATUS_INVAL;
  DBG(5, "%s: interface_number = %d\n", __func__, interface_number);
  return handle_call(dn, __func__, [&](libusb_device_handle *handle) {
    return libusb_release_interface(handle, interface_number);
  });
}

// Acts on the interface chosen for the entry. The endpoint fields are not searched again, because
// discovery already went through all alternate settings of that interface and kept the first
// endpoint of each kind.
extern "C" SANE_Status com_kibrel_sanei_usb_set_altinterface(SANE_Int dn, SANE_Int alternate) {
  if (!index_valid(dn, __func__, true)) return SANE_STATUS_INVAL;
  DBG(5, "%s: alternate = %d\n", __func__, alternate);
  return handle_call(dn, __func__, [&](libusb_device_handle *handle) {
    return libusb_set_interface_alt_setting(handle, usb_device_table[dn].interface_nr, alternate);
  });
}

// Asks through the device reference and not the handle, so it also works on an entry that is
// closed. *desc is written only after the call succeeded. Release numbers stay in binary-coded
// decimal: 0x0200 means 2.0.
extern "C" SANE_Status com_kibrel_sanei_usb_get_descriptor(SANE_Int dn, SaneiUsbDescriptor *desc) {
  if (!index_valid(dn, __func__, true)) return SANE_STATUS_INVAL;
  DBG(5, "%s\n", __func__);
  if (desc == nullptr) {
    DBG(1, "%s: desc == NULL\n", __func__);
    return SANE_STATUS_INVAL;
  }
  libusb_device_descriptor d;
  const int ret = libusb_get_device_descriptor(usb_device_table[dn].libusb_dev, &d);
  if (ret < 0) {
    DBG(1, "%s: libusb error: %s\n", __func__, sanei_usb_error_text(ret));
    return SANE_STATUS_INVAL;
  }
  desc->descriptor_type = d.bDescriptorType;
  desc->usb_release = d.bcdUSB;
  desc->device_release = d.bcdDevice;
  desc->device_class = d.bDeviceClass;
  desc->device_subclass = d.bDeviceSubClass;
  desc->device_protocol = d.bDeviceProtocol;
  desc->max_packet_size = d.bMaxPacketSize0;
  return SANE_STATUS_GOOD;
}

// Replaces whatever discovery recorded. The value is later handed to libusb as it is, so it must
// be a full address with the direction bit, such as 0x81. Setting 0 marks the endpoint as absent;
// an unknown type code changes nothing.
extern "C" void com_kibrel_sanei_usb_set_endpoint(SANE_Int dn, SANE_Int ep_type, SANE_Int ep) {
  if (!index_valid(dn, __func__)) return;
  DBG(5, "%s: Setting endpoint of type 0x%02x to 0x%02x\n", __func__, ep_type, ep);
  int32_t *field = endpoint_field(usb_device_table[dn], ep_type);
  if (field != nullptr) *field = ep;
}

// 0 stands for an invalid index, an unknown type code and an endpoint that was not found, so the
// caller can't tell these apart.
extern "C" SANE_Int com_kibrel_sanei_usb_get_endpoint(SANE_Int dn, SANE_Int ep_type) {
  if (!index_valid(dn, __func__)) return 0;
  const int32_t *field = endpoint_field(usb_device_table[dn], ep_type);
  return field != nullptr ? *field : 0;
}
