// A USB device's product string, read through libusb and terminated within the caller's buffer.
#include "support/usb_product.h"

int read_usb_product_string(libusb_device_handle *handle,
                            const libusb_device_descriptor &descriptor,
                            unsigned char (&text)[kUsbProductStringSize]) {
  if (descriptor.iProduct == 0) return -1;
  const int length =
      libusb_get_string_descriptor_ascii(handle, descriptor.iProduct, text, sizeof text);
  if (length < 0) return length;
  const size_t end = static_cast<size_t>(length) < kUsbProductStringSize
                         ? static_cast<size_t>(length)
                         : kUsbProductStringSize - 1;
  text[end] = '\0';
  return length;
}
