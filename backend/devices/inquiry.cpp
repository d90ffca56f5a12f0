// Device inquiry: the model name from the device name, discovery or the USB product string; the
// device strings each front end shows; the source capability from the model series.
#include "backend/devices/inquiry.h"

#include <libusb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "backend/core/debug.h"
#include "backend/core/document_source.h"
#include "backend/core/front_end.h"
#include "backend/core/model_table.h"
#include "backend/devices/options.h"
#include "backend/devices/window.h"
#include "support/device_name.h"
#include "support/usb_owners.h"
#include "support/usb_product.h"
#include "transport/supported_discovery.h"

namespace {

// Works out a device's model name and fills its record from it. The text after the first dash of
// the device name is taken when there is one; otherwise network names go through discovery and the
// rest through the USB product string. dev_inquiry drives this: the bare model name shapes the
// strings shown to the front end and, by prefix, the source capability, after which options,
// window and parameters are set up. The look-ups return heap texts that their caller frees.
constexpr size_t kWorkText = 128;  // working texts hold at most 127 characters
constexpr size_t kNetModelText = 256;
// The discovery call receives just the array's address and no count, so this number must stay
// large enough for whatever search_net_mfp writes.
constexpr int kNetRecords = 64;
constexpr size_t kUsbProductChars = 63;

// Copies at most kWorkText - 1 characters of text.
void copy_work_text(char (&out)[kWorkText], const char *text) {
  snprintf(out, sizeof out, "%s", text != nullptr ? text : "");
}

char *new_text(const char *text) { return strdup(text); }

// The SANE texts come from strdup and may be null without memory, and a null must not reach a %s
// in the debug lines.
const char *printable(const char *text) { return text != nullptr ? text : ""; }

bool begins_with(const char *text, const char *prefix) {
  return strncmp(text, prefix, strlen(prefix)) == 0;
}

// Matching is a case-sensitive prefix test. A name in neither table counts as a simplex feeder;
// the flatbed table is searched last, so a name matching both tables ends as flatbed only.
SourceCapability source_capability(const char *model_name) {
  SourceCapability capability = kSourceCapFeeder;
  for (int i = 0; i < kDuplexSeriesCount; ++i) {
    if (begins_with(model_name, duplex_series[i])) {
      capability = kSourceCapFeederDuplex;
      DBG(0, "== series duplex[i] = %s\n", duplex_series[i]);
      break;
    }
  }
  for (int i = 0; i < kFlatbedSeriesCount; ++i) {
    if (begins_with(model_name, flatbed_series[i])) {
      capability = kSourceCapFlatbedOnly;
      DBG(0, "== series Flabted[i] = %s\n", flatbed_series[i]);
      break;
    }
  }
  return capability;
}

// Reads the product string of the named device into product. On failure *error is the code of a
// failed libusb_init, descriptor read or open, else 0.
bool read_usb_product(const char *function, const char *name, char (&product)[kUsbProductChars + 1],
                      int *error) {
  *error = 0;
  // Context, list and handle must stay declared in this order: destruction runs in reverse, and
  // libusb wants handles closed and the list released before their context goes.
  usb_owner::Context context;
  int result = libusb_init(&context.ctx);
  if (result < 0) {
    // The owner object is set to null after a failed call so that it holds nothing to release; the
    // list and the handle below are treated the same way.
    context.ctx = nullptr;
    DBG(1, "%s: failed to initialize libusb-1.0, error %d\n", function, result);
    *error = result;
    return false;
  }
  libusb_set_option(context.ctx, LIBUSB_OPTION_LOG_LEVEL, LIBUSB_LOG_LEVEL_INFO);

  usb_owner::DeviceList devices;
  const ssize_t count = libusb_get_device_list(context.ctx, &devices.devices);
  if (count < 0) {
    devices.devices = nullptr;
    DBG(1, "%s: failed to get libusb-1.0 device list, error %d\n", function,
        static_cast<int>(count));
    return false;
  }

  libusb_device *device = nullptr;
  for (ssize_t i = 0; i < count; ++i) {
    // Each device's name is rebuilt from its bus number and address and compared whole, so bus 1,
    // address 5 matches just "libusb:001:005". A name with anything appended finds no device.
    const UsbDeviceName address = usb_device_name(libusb_get_bus_number(devices.devices[i]),
                                                  libusb_get_device_address(devices.devices[i]));
    if (strcmp(address.text, name) == 0) {
      device = devices.devices[i];
      break;
    }
  }
  if (device == nullptr) return false;

  libusb_device_descriptor descriptor;
  result = libusb_get_device_descriptor(device, &descriptor);
  if (result < 0) {
    DBG(4, "Fail to get device descriptor\n");
    *error = result;
    return false;
  }
  usb_owner::Handle handle;
  result = libusb_open(device, &handle.handle);
  if (result < 0) {
    handle.handle = nullptr;
    DBG(4, "Fail to open device\n");
    *error = result;
    return false;
  }
  unsigned char text[kUsbProductStringSize] = {};
  const int length = read_usb_product_string(handle.handle, descriptor, text);
  if (length < 0) {
    DBG(1, "%s: faield to get prodcutName\n", function);
    return false;
  }
  // Lengths of 63 and above keep 63 bytes, and the terminator then lands at index 63, the last
  // byte of product.
  const size_t kept = static_cast<size_t>(length) < kUsbProductChars ? static_cast<size_t>(length)
                                                                     : kUsbProductChars;
  memcpy(product, text, kept);
  product[kept] = '\0';
  return true;
}

}  // namespace

extern "C" {

char *get_model_name_with_net_address(const char *name) {
  DBG(4, "[%s:%d] netAddress = %s\n", __func__, __LINE__, name);
  auto *records = static_cast<printer_info *>(calloc(kNetRecords, sizeof(printer_info)));
  auto *model = static_cast<char *>(calloc(kNetModelText, 1));
  if (records == nullptr || model == nullptr) {
    // free accepts null, so this one branch covers either allocation failing, or both.
    free(records);
    free(model);
    return nullptr;
  }
  search_net_mfp(records);
  // The records were zeroed by calloc, so the first one discovery left unfilled has an empty ip
  // and ends the loop; a full array ends it by count.
  for (int i = 0; i < kNetRecords && records[i].ip[0] != '\0'; ++i) {
    // The record texts are read within their fields, terminated or not.
    char ip[sizeof records[i].ip + 1] = {};
    memcpy(ip, records[i].ip, sizeof records[i].ip);
    // A later match overwrites an earlier one: the last one discovery reported wins.
    if (strstr(name, ip) != nullptr) snprintf(model, kNetModelText, "%.255s", records[i].model);
  }
  free(records);
  DBG(4, "[%s:%d] model_name = %s\n", __func__, __LINE__, model);
  return model;
}

char *get_model_name_with_libusb_address(const char *name) {
  DBG(1, "%s: HAVE_LIBUSB_1_0, target %s\n", __func__, name);
  char product[kUsbProductChars + 1] = {};
  int error = 0;
  if (!read_usb_product(__func__, name, product, &error)) {
    DBG(1,
        "%s: failed to get modelName. You have to fix it later when you see this log here.\" %d\n",
        __func__, error);
    return new_text("Scanner");
  }
  // A product string of length zero counts as read, so the result can be an empty text instead of
  // "Scanner".
  return new_text(product);
}

SANE_Status dev_inquiry(ScanDevice *dev) {
  const char *name = dev->sane.name != nullptr ? dev->sane.name : "";
  char device_path[kWorkText];
  char model_name[kWorkText];
  copy_work_text(device_path, name);

  // A dash means the name carries its model, and no look-up is made. For "libusb:001:005-Model 7",
  // model_name becomes "Model_7" while device_path keeps the whole name, space included.
  if (const char *dash = strchr(name, '-')) {
    copy_work_text(model_name, dash + 1);
    for (char *c = model_name; *c != '\0'; ++c)
      if (*c == ' ') *c = '_';
    DBG(4, "device path = %s, model_name = %s\n", device_path, model_name);
  } else {
    char *looked_up = is_tcp_device_name(name) ? get_model_name_with_net_address(name)
                                               : get_model_name_with_libusb_address(name);
    // looked_up is null when memory ran out; copy_work_text turns that into an empty model name,
    // and free ignores it.
    copy_work_text(model_name, looked_up);
    free(looked_up);
  }

  // XSane gets vendor and model as separate texts, other front ends one combined model text and an
  // empty vendor. sane_xelu_printer_open later passes sane.model to find_model_index, so either
  // form must remain one that look-up recognises.
  if (g_front_end == FRONT_END_XSANE) {
    dev->sane.vendor = new_text("XELU");
    dev->sane.model = new_text(model_name);
    dev->sane.type = new_text(" ");
  } else {
    char shown[kWorkText];
    // Long names are cut to the text's size, the closing parenthesis included.
    const int wanted = snprintf(shown, sizeof shown, "%s_%s(%s)", "XELU", model_name, device_path);
    // A negative result means formatting failed and the buffer's content cannot be relied on, so
    // it is made an empty text before being copied.
    if (wanted < 0) shown[0] = '\0';
    dev->sane.vendor = new_text("");
    dev->sane.model = new_text(shown);
    dev->sane.type = new_text("");
  }

  // This takes the bare model_name, not sane.model: the combined text starts with the vendor
  // prefix, which would defeat the prefix test.
  dev->source_cap = source_capability(model_name);

  DBG(4, "%s: Model name = %s\n", "dev_inquiry", printable(dev->sane.model));
  DBG(1, "%s: found %s/%s\n", "dev_inquiry", printable(dev->sane.vendor),
      printable(dev->sane.model));

  init_options(dev);
  fix_window(dev);
  set_parameters(dev);
  return SANE_STATUS_GOOD;
}

}  // extern "C"
