// The USB layer: a process-wide table of scanner-like USB devices found through libusb-1.0, their
// names, the "usb" configuration lines, and open, close and transfers on one table entry.
#ifndef SUPPORT_USB_H
#define SUPPORT_USB_H

#include <stddef.h>
#include <stdint.h>

#include <libusb.h>

#include <atomic>

#include <sane/sane.h>

#include "support/attach.h"
#include "support/export.h"

extern "C" {

enum UsbAccessMethod : int32_t {
  USB_METHOD_DEVICE_FILE = 0,
  USB_METHOD_LIBUSB = 1,
  USB_METHOD_USBCALLS = 2,
};

// One slot of the device table. An entry owns device_name and holds one libusb_dev reference.
struct UsbDeviceEntry {
  int32_t is_open;
  int32_t method;  // UsbAccessMethod
  int32_t fd;
  char *device_name;
  int32_t vendor;
  int32_t product;
  int32_t bulk_in_ep;
  int32_t bulk_out_ep;
  int32_t iso_in_ep;
  int32_t iso_out_ep;
  int32_t int_in_ep;
  int32_t int_out_ep;
  int32_t control_in_ep;
  int32_t control_out_ep;
  int32_t interface_nr;  // position of the chosen interface in configuration 0
  int32_t missing;       // enumeration passes since the device was last seen; 0 = present
  libusb_device *libusb_dev;
  libusb_device_handle *libusb_handle;
};

// Summary of a device descriptor.
struct SaneiUsbDescriptor {
  uint8_t descriptor_type;
  uint32_t usb_release;
  uint32_t device_release;
  uint8_t device_class;
  uint8_t device_subclass;
  uint8_t device_protocol;
  uint8_t max_packet_size;
};

// Endpoint type codes: transfer type, plus 0x80 for the in direction.
enum : int {
  USB_EP_CONTROL_OUT = 0x00,
  USB_EP_ISO_OUT = 0x01,
  USB_EP_BULK_OUT = 0x02,
  USB_EP_INT_OUT = 0x03,
  USB_EP_CONTROL_IN = 0x80,
  USB_EP_ISO_IN = 0x81,
  USB_EP_BULK_IN = 0x82,
  USB_EP_INT_IN = 0x83,
};

constexpr int kUsbMaxDevices = 100;
constexpr size_t kUsbMaxNameLength = 127;  // an extended name is cut to this many characters

// Layer state, private to the library (no lock: only the front end's thread changes the table).
extern UsbDeviceEntry usb_device_table[kUsbMaxDevices];
extern int usb_device_count;
extern int usb_use_count;
extern libusb_context *usb_context;
extern int usb_debug_level;
extern int usb_transfer_timeout_ms;  // every bulk, interrupt and control transfer; 30000 at start

// Table, enumeration and attach.
SANE_EXPORT void com_kibrel_sanei_usb_init(void);
SANE_EXPORT void com_kibrel_sanei_usb_exit(void);
SANE_EXPORT void com_kibrel_sanei_usb_scan_devices(void);
SANE_EXPORT SANE_Status com_kibrel_sanei_usb_get_vendor_product_byname(const char *device_name,
                                                                       int *vendor, int *product);
SANE_EXPORT SANE_Status com_kibrel_sanei_usb_get_vendor_product(int dn, int *vendor, int *product);
SANE_EXPORT SANE_Status com_kibrel_sanei_usb_find_devices(int vendor, int product,
                                                          DeviceAttachFn attach);
SANE_EXPORT void com_kibrel_sanei_usb_attach_matching_devices(const char *config_line,
                                                              DeviceAttachFn attach);

// Access and transfers on entry dn.
SANE_EXPORT SANE_Status com_kibrel_sanei_usb_open(const char *device_name, SANE_Int *dn);
SANE_EXPORT void com_kibrel_sanei_usb_close(SANE_Int dn);
SANE_EXPORT void com_kibrel_sanei_usb_set_timeout(SANE_Int timeout_ms);
SANE_EXPORT SANE_Status com_kibrel_sanei_usb_read_bulk(SANE_Int dn, SANE_Byte *buffer,
                                                       size_t *size);
SANE_EXPORT SANE_Status com_kibrel_sanei_usb_write_bulk(SANE_Int dn, const SANE_Byte *buffer,
                                                        size_t *size);
SANE_EXPORT SANE_Status com_kibrel_sanei_usb_read_int(SANE_Int dn, SANE_Byte *buffer, size_t *size);
SANE_EXPORT SANE_Status com_kibrel_sanei_usb_control_msg(SANE_Int dn, SANE_Int rtype, SANE_Int req,
                                                         SANE_Int value, SANE_Int index,
                                                         SANE_Int len, SANE_Byte *data);
SANE_EXPORT SANE_Status com_kibrel_sanei_usb_clear_halt(SANE_Int dn);
SANE_EXPORT SANE_Status com_kibrel_sanei_usb_reset(SANE_Int dn);
SANE_EXPORT SANE_Status com_kibrel_sanei_usb_set_configuration(SANE_Int dn, SANE_Int configuration);
SANE_EXPORT SANE_Status com_kibrel_sanei_usb_claim_interface(SANE_Int dn,
                                                             SANE_Int interface_number);
SANE_EXPORT SANE_Status com_kibrel_sanei_usb_release_interface(SANE_Int dn,
                                                               SANE_Int interface_number);
SANE_EXPORT SANE_Status com_kibrel_sanei_usb_set_altinterface(SANE_Int dn, SANE_Int alternate);
SANE_EXPORT SANE_Status com_kibrel_sanei_usb_get_descriptor(SANE_Int dn, SaneiUsbDescriptor *desc);
SANE_EXPORT void com_kibrel_sanei_usb_set_endpoint(SANE_Int dn, SANE_Int ep_type, SANE_Int ep);
SANE_EXPORT SANE_Int com_kibrel_sanei_usb_get_endpoint(SANE_Int dn, SANE_Int ep_type);

// Private to the layer.
void com_kibrel_libusb_scan_devices(void);
void store_device(UsbDeviceEntry new_entry);
const char *sanei_usb_error_text(int errcode);
void sanei_usb_hex_dump(const unsigned char *buffer, int size);
}

// Two device names match when they agree over the length of the shorter one, so a name and its
// "-<product>" extension denote the same device.
bool usb_names_match(const char *a, const char *b);

// A deadline (monotonic ms, 0: none) that the bulk transfers of entry dn keep from then on, until
// it is unwatched (none) or the entry is closed: a pending transfer is cancelled once it has come,
// and no transfer starts after it.
void com_kibrel_sanei_usb_watch_deadline(SANE_Int dn, const std::atomic<int64_t> *deadline);

// Reads and drops what the device of entry dn still has queued for its bulk-in endpoint: reads
// that each wait at most read_timeout_ms, until one brings nothing (or fails) or limit_ms have
// passed; no retry, no halt cleared, no message. Keeps the entry's deadline. Returns the bytes
// dropped.
size_t com_kibrel_sanei_usb_drain_bulk_in(SANE_Int dn, unsigned int read_timeout_ms,
                                          int64_t limit_ms);

#endif
