// The USB device table: enumeration through libusb-1.0, slot reuse, device names, lookups, the
// "usb" configuration lines, libusb error texts and the transfer hex dump.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "support/c_boundary.h"
#include "support/config.h"
#include "support/debug.h"
#include "support/device_name.h"
#include "support/usb.h"
#include "support/usb_owners.h"
#include "support/usb_product.h"

// The layer writes on its own debug module, not the backend's.
#define DBG(level, ...) sanei_debug_sanei_usb_call((level), __VA_ARGS__)

extern "C" {
UsbDeviceEntry usb_device_table[kUsbMaxDevices];
int usb_device_count = 0;
int usb_use_count = 0;
libusb_context *usb_context = nullptr;
int usb_debug_level = 0;
}

namespace {

using usb_owner::ConfigDescriptor;
using usb_owner::DeviceList;

bool is_scanner_interface_class(int interface_class) {
  switch (interface_class) {
    case LIBUSB_CLASS_PER_INTERFACE:
    case LIBUSB_CLASS_IMAGE:
    case 14:  // video
    case 16:  // audio/video
    case LIBUSB_CLASS_VENDOR_SPEC: return true;
    default: return false;
  }
}

// The interface of configuration 0 that the device is reached through, chosen by the device
// class; -1 when none looks like a scanner.
int choose_interface(const libusb_device_descriptor &desc, const libusb_config_descriptor &cfg) {
  const char *fn = "com_kibrel_libusb_scan_devices";
  for (int i = 0; i < cfg.bNumInterfaces; ++i) {
    const libusb_interface &interface = cfg.interface[i];
    const int first_class =
        interface.num_altsetting > 0 ? interface.altsetting[0].bInterfaceClass : -1;
    if (desc.bDeviceClass == LIBUSB_CLASS_VENDOR_SPEC) return i;
    if (desc.bDeviceClass == LIBUSB_CLASS_PER_INTERFACE) {
      if (interface.num_altsetting <= 0) {
        DBG(1, "%s: device 0x%04x/0x%04x doesn't have an altsetting for interface %d\n", fn,
            desc.idVendor, desc.idProduct, i);
        continue;
      }
      if (is_scanner_interface_class(first_class)) return i;
    }
    DBG(5, "%s: device 0x%04x/0x%04x, interface %d doesn't look like a scanner (%d/%d)\n", fn,
        desc.idVendor, desc.idProduct, i, desc.bDeviceClass, first_class);
  }
  return -1;
}

void release_entry_device(UsbDeviceEntry &entry) {
  if (entry.libusb_dev != nullptr) libusb_unref_device(entry.libusb_dev);
  entry.libusb_dev = nullptr;
}

// Reads one id of a "usb" line: "0x" hexadecimal, leading "0" octal, else decimal.
int parse_id(const char *text) {
  if (text == nullptr) return 0;
  return static_cast<int>(strtol(text, nullptr, 0));
}

}  // namespace

bool usb_names_match(const char *a, const char *b) {
  if (a == nullptr || b == nullptr) return false;
  const size_t length = strlen(a) < strlen(b) ? strlen(a) : strlen(b);
  return strncmp(a, b, length) == 0;
}

extern "C" const char *sanei_usb_error_text(int errcode) {
  switch (errcode) {
    case LIBUSB_SUCCESS: return "Success (no error)";
    case LIBUSB_ERROR_IO: return "Input/output error";
    case LIBUSB_ERROR_INVALID_PARAM: return "Invalid parameter";
    case LIBUSB_ERROR_ACCESS: return "Access denied (insufficient permissions)";
    case LIBUSB_ERROR_NO_DEVICE: return "No such device (it may have been disconnected)";
    case LIBUSB_ERROR_NOT_FOUND: return "Entity not found";
    case LIBUSB_ERROR_BUSY: return "Resource busy";
    case LIBUSB_ERROR_TIMEOUT: return "Operation timed out";
    case LIBUSB_ERROR_OVERFLOW: return "Overflow";
    case LIBUSB_ERROR_PIPE: return "Pipe error";
    case LIBUSB_ERROR_INTERRUPTED: return "System call interrupted (perhaps due to signal)";
    case LIBUSB_ERROR_NO_MEM: return "Insufficient memory";
    case LIBUSB_ERROR_NOT_SUPPORTED:
      return "Operation not supported or unimplemented on this platform";
    case LIBUSB_ERROR_OTHER: return "Other error";
    default: return "Unknown libusb-1.0 error code";
  }
}

extern "C" void sanei_usb_hex_dump(const unsigned char *buffer, int size) {
  if (buffer == nullptr) return;
  for (int line_start = 0; line_start < size; line_start += 16) {
    char line[70];
    char offset[16];
    snprintf(offset, sizeof(offset), "%03X ", static_cast<unsigned>(line_start));
    memcpy(line, offset, 4);  // the field is four characters wide
    char *p = line + 4;
    for (int column = 0; column < 16; ++column, p += 3) {
      if (line_start + column < size)
        snprintf(p, 4, "%02X ", buffer[line_start + column]);
      else
        memcpy(p, "   ", 3);
    }
    for (int column = 0; column < 16; ++column, ++p) {
      if (line_start + column < size) {
        const unsigned char c = buffer[line_start + column];
        *p = (c >= 32 && c <= 126) ? static_cast<char>(c) : '.';
      } else {
        *p = ' ';
      }
    }
    *p = '\0';
    DBG(11, "%s\n", line);
  }
}

extern "C" void store_device(UsbDeviceEntry new_entry) {
  int reusable = -1;
  for (int dn = 0; dn < usb_device_count; ++dn) {
    UsbDeviceEntry &slot = usb_device_table[dn];
    if (slot.method == USB_METHOD_LIBUSB &&
        usb_names_match(slot.device_name, new_entry.device_name) &&
        slot.vendor == new_entry.vendor && slot.product == new_entry.product) {
      slot.missing = 0;
      // The slot now describes the device through the new reference; the old one is given back.
      release_entry_device(slot);
      slot.libusb_dev = new_entry.libusb_dev;
      DBG(3, "store_device: not storing device %s\n", new_entry.device_name);
      free(new_entry.device_name);
      return;
    }
    // An open slot stays with its device: its handle, its claimed interface and the index the
    // front end holds all refer to it until it is closed.
    if (slot.missing >= 2 && !slot.is_open) reusable = dn;
  }
  int dn;
  if (reusable >= 0) {
    dn = reusable;
    DBG(3, "store_device: overwrite dn %d with %s\n", dn, new_entry.device_name);
    UsbDeviceEntry &slot = usb_device_table[dn];
    free(slot.device_name);
    release_entry_device(slot);
  } else if (usb_device_count < kUsbMaxDevices) {
    dn = usb_device_count;
    DBG(3, "store_device: add dn %d with %s\n", dn, new_entry.device_name);
    ++usb_device_count;
  } else {
    DBG(3, "store_device: no room for %s\n", new_entry.device_name);
    free(new_entry.device_name);
    if (new_entry.libusb_dev != nullptr) libusb_unref_device(new_entry.libusb_dev);
    return;
  }
  usb_device_table[dn] = new_entry;
  usb_device_table[dn].is_open = 0;
}

extern "C" void com_kibrel_libusb_scan_devices(void) {
  DBG(4, "%s: Looking for libusb-1.0 devices\n", __func__);
  DeviceList list;
  const ssize_t count = libusb_get_device_list(usb_context, &list.devices);
  if (count < 0) {
    list.devices = nullptr;
    DBG(1, "%s: failed to get libusb-1.0 device list, error %d\n", __func__,
        static_cast<int>(count));
    return;
  }
  for (ssize_t k = 0; k < count; ++k) {
    libusb_device *dev = list.devices[k];
    const int bus = libusb_get_bus_number(dev);
    const int address = libusb_get_device_address(dev);

    libusb_device_descriptor desc;
    int ret = libusb_get_device_descriptor(dev, &desc);
    if (ret < 0) {
      DBG(1, "%s: could not get device descriptor for device at %03d:%03d (err %d)\n", __func__,
          bus, address, ret);
      continue;
    }
    const int vid = desc.idVendor;
    const int pid = desc.idProduct;
    if (vid == 0 || pid == 0) {
      DBG(5, "%s: device 0x%04x/0x%04x at %03d:%03d looks like a root hub\n", __func__, vid, pid,
          bus, address);
      continue;
    }

    libusb_device_handle *handle = nullptr;
    ret = libusb_open(dev, &handle);
    if (ret < 0) {
      DBG(1, "%s: skipping device 0x%04x/0x%04x at %03d:%03d: cannot open: %s\n", __func__, vid,
          pid, bus, address, sanei_usb_error_text(ret));
      continue;
    }
    int config = 0;
    ret = libusb_get_configuration(handle, &config);
    libusb_close(handle);
    if (ret < 0) {
      DBG(1, "%s: could not get configuration for device 0x%04x/0x%04x at %03d:%03d (err %d)\n",
          __func__, vid, pid, bus, address, ret);
      continue;
    }
    if (config == 0) {
      DBG(1, "%s: device 0x%04x/0x%04x at %03d:%03d is not configured\n", __func__, vid, pid, bus,
          address);
      continue;
    }

    int interface_nr;
    {
      ConfigDescriptor cfg;
      ret = libusb_get_config_descriptor(dev, 0, &cfg.cfg);
      if (ret < 0) {
        cfg.cfg = nullptr;
        DBG(1,
            "%s: could not get config[0] descriptor for device 0x%04x/0x%04x at %03d:%03d "
            "(err %d)\n",
            __func__, vid, pid, bus, address, ret);
        continue;
      }
      interface_nr = choose_interface(desc, *cfg.cfg);
    }
    if (interface_nr < 0) {
      DBG(5, "%s: device 0x%04x/0x%04x at %03d:%03d: no suitable interfaces\n", __func__, vid, pid,
          bus, address);
      continue;
    }

    UsbDeviceEntry entry{};
    entry.method = USB_METHOD_LIBUSB;
    entry.device_name = strdup(usb_device_name(bus, address).text);
    if (entry.device_name == nullptr) return;
    entry.libusb_dev = libusb_ref_device(dev);
    entry.vendor = vid;
    entry.product = pid;
    entry.interface_nr = interface_nr;
    DBG(4, "%s: found libusb-1.0 device (0x%04x/0x%04x) interface %d at %s\n", __func__, vid, pid,
        interface_nr, entry.device_name);
    store_device(entry);
  }
}

extern "C" void com_kibrel_sanei_usb_scan_devices(void) {
  if (usb_use_count == 0) {
    DBG(1, "%s: sanei_usb is not initialized!\n", __func__);
    return;
  }
  DBG(4, "%s: marking existing devices\n", __func__);
  for (int dn = 0; dn < usb_device_count; ++dn) usb_device_table[dn].missing++;
  com_kibrel_libusb_scan_devices();
  if (usb_debug_level > 5) {
    int found = 0;
    for (int dn = 0; dn < usb_device_count; ++dn) {
      if (usb_device_table[dn].missing != 0) continue;
      DBG(6, "%s: device %02d is %s\n", __func__, dn, usb_device_table[dn].device_name);
      ++found;
    }
    DBG(5, "%s: found %d devices\n", __func__, found);
  }
}

extern "C" void com_kibrel_sanei_usb_init(void) {
  sanei_init_debug("sanei_usb", &sanei_debug_sanei_usb);
  usb_debug_level = sanei_debug_sanei_usb;
  if (usb_device_count == 0) {
    for (UsbDeviceEntry &entry : usb_device_table) entry = UsbDeviceEntry{};
  }
  if (usb_context == nullptr) {
    DBG(4, "%s: initializing libusb-1.0\n", __func__);
    libusb_context *context = nullptr;
    const int ret = libusb_init(&context);
    if (ret < 0) {
      DBG(1, "%s: failed to initialize libusb-1.0, error %d\n", __func__, ret);
      return;
    }
    usb_context = context;
    if (sanei_debug_sanei_usb >= 5) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
      libusb_set_debug(usb_context, 3);
#pragma GCC diagnostic pop
    }
  }
  ++usb_use_count;
  com_kibrel_sanei_usb_scan_devices();
}

extern "C" void com_kibrel_sanei_usb_exit(void) {
  if (usb_use_count == 0) {
    DBG(1, "%s: sanei_usb in not initialized!\n", __func__);
    return;
  }
  --usb_use_count;
  if (usb_use_count > 0) {
    DBG(4, "%s: not freeing resources since use count is %d\n", __func__, usb_use_count);
    return;
  }
  DBG(4, "%s: freeing resources\n", __func__);
  for (int dn = 0; dn < usb_device_count; ++dn) {
    UsbDeviceEntry &entry = usb_device_table[dn];
    // A handle left open by a caller would outlive the context; give it back first.
    if (entry.is_open && entry.libusb_handle != nullptr) {
      libusb_release_interface(entry.libusb_handle, entry.interface_nr);
      libusb_close(entry.libusb_handle);
    }
    entry.libusb_handle = nullptr;
    entry.is_open = 0;
    release_entry_device(entry);
    if (entry.device_name != nullptr) {
      DBG(5, "%s: freeing device %02d\n", __func__, dn);
      free(entry.device_name);
      entry.device_name = nullptr;
    }
  }
  if (usb_context != nullptr) {
    libusb_exit(usb_context);
    usb_context = nullptr;
  }
  usb_device_count = 0;
}

extern "C" SANE_Status com_kibrel_sanei_usb_get_vendor_product_byname(const char *device_name,
                                                                      int *vendor, int *product) {
  for (int dn = 0; dn < usb_device_count && usb_device_table[dn].device_name != nullptr; ++dn) {
    const UsbDeviceEntry &entry = usb_device_table[dn];
    if (entry.missing != 0 || !usb_names_match(entry.device_name, device_name)) continue;
    if (entry.vendor == 0 && entry.product == 0) {
      DBG(1, "com_kibrel_sanei_usb_get_vendor_product_byname: not support for this method\n");
      return SANE_STATUS_UNSUPPORTED;
    }
    if (vendor != nullptr) *vendor = entry.vendor;
    if (product != nullptr) *product = entry.product;
    return SANE_STATUS_GOOD;
  }
  DBG(1, "com_kibrel_sanei_usb_get_vendor_product_byname: can't find device `%s' in list\n",
      device_name != nullptr ? device_name : "(null)");
  return SANE_STATUS_INVAL;
}

extern "C" SANE_Status com_kibrel_sanei_usb_get_vendor_product(int dn, int *vendor, int *product) {
  if (dn < 0 || dn >= usb_device_count) {
    DBG(1, "com_kibrel_sanei_usb_get_vendor_product: dn >= device number || dn < 0\n");
    return SANE_STATUS_INVAL;
  }
  const UsbDeviceEntry &entry = usb_device_table[dn];
  if (entry.missing > 0) {
    DBG(1, "com_kibrel_sanei_usb_get_vendor_product: dn=%d is missing!\n", dn);
    return SANE_STATUS_INVAL;
  }
  if (vendor != nullptr) *vendor = entry.vendor;
  if (product != nullptr) *product = entry.product;
  if (entry.vendor == 0 || entry.product == 0) {
    DBG(3,
        "com_kibrel_sanei_usb_get_vendor_product: device %d: Your OS doesn't seem to support "
        "detection of vendor+product ids\n",
        dn);
    return SANE_STATUS_UNSUPPORTED;
  }
  DBG(3,
      "com_kibrel_sanei_usb_get_vendor_product: device %d: vendorID: 0x%04x, productID: 0x%04x\n",
      dn, entry.vendor, entry.product);
  return SANE_STATUS_GOOD;
}

namespace {

SANE_Status find_and_attach(int vendor, int product, DeviceAttachFn attach) {
  DBG(3, "com_kibrel_sanei_usb_find_devices: vendor=0x%04x, product=0x%04x\n", vendor, product);
  for (int dn = 0; dn < usb_device_count && usb_device_table[dn].device_name != nullptr; ++dn) {
    UsbDeviceEntry &entry = usb_device_table[dn];
    if (entry.missing != 0 || entry.vendor != vendor || entry.product != product ||
        attach == nullptr)
      continue;

    libusb_device_descriptor desc;
    if (libusb_get_device_descriptor(entry.libusb_dev, &desc) < 0) {
      DBG(4, "Fail to get device descriptor\n");
      return SANE_STATUS_GOOD;
    }
    {
      // The handle is needed only for the configuration and the product string; it is closed
      // before the attach.
      usb_owner::Handle device;
      if (libusb_open(entry.libusb_dev, &device.handle) < 0) {
        device.handle = nullptr;
        DBG(4, "Fail to open device\n");
        return SANE_STATUS_GOOD;
      }
      int config = 0;
      if (libusb_get_configuration(device.handle, &config) < 0) {
        DBG(4, "Fail to open device configuration\n");
        return SANE_STATUS_GOOD;
      }
      if (config == 0) {
        DBG(4, "device configuration is NULL\n");
        return SANE_STATUS_GOOD;
      }
      // A name that already carries a product string keeps it: a second matching line must
      // attach the same name, not one with the product string twice.
      if (strchr(entry.device_name, '-') == nullptr) {
        unsigned char product_string[kUsbProductStringSize];
        if (read_usb_product_string(device.handle, desc, product_string) >= 0) {
          std::string extended =
              std::string(entry.device_name) + "-" + reinterpret_cast<const char *>(product_string);
          if (extended.size() > kUsbMaxNameLength) extended.resize(kUsbMaxNameLength);
          char *copy = strdup(extended.c_str());
          if (copy != nullptr) {
            free(entry.device_name);
            entry.device_name = copy;
          }
        }
      }
    }
    DBG(4, "device name: %s\n", entry.device_name);
    attach(entry.device_name);
  }
  return SANE_STATUS_GOOD;
}

}  // namespace

extern "C" SANE_Status com_kibrel_sanei_usb_find_devices(int vendor, int product,
                                                         DeviceAttachFn attach) {
  // The product-string name is built in a std::string.
  return c_boundary::run([&] { return find_and_attach(vendor, product, attach); },
                         [] {
                           DBG(1, "com_kibrel_sanei_usb_find_devices: out of memory\n");
                           return SANE_STATUS_NO_MEM;
                         });
}

extern "C" void com_kibrel_sanei_usb_attach_matching_devices(const char *config_line,
                                                             DeviceAttachFn attach) {
  if (config_line == nullptr) return;
  if (strncmp(config_line, "usb", 3) != 0) {
    if (attach != nullptr) attach(config_line);
    return;
  }
  int vendor = 0;
  int product = 0;
  const char *p = sanei_config_skip_whitespace(config_line + 3);
  if (p != nullptr && *p != '\0') {
    char *word = nullptr;
    p = sanei_config_get_string(p, &word);
    vendor = parse_id(word);
    free(word);
    p = sanei_config_skip_whitespace(p);
    if (p != nullptr && *p != '\0') {
      word = nullptr;
      sanei_config_get_string(p, &word);
      product = parse_id(word);
      free(word);
    }
  }
  com_kibrel_sanei_usb_find_devices(vendor, product, attach);
}
