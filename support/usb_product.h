// The product string a USB device reports: the inquiry's model name and the enumeration's name
// extension.
#ifndef SUPPORT_USB_PRODUCT_H
#define SUPPORT_USB_PRODUCT_H

#include <stddef.h>

#include <libusb.h>

constexpr size_t kUsbProductStringSize = 256;

// Reads the product string of the device `descriptor` describes over its open `handle` into
// `text`, terminated (at most kUsbProductStringSize - 1 characters). Its length; negative when the
// device names no product string or it cannot be read.
int read_usb_product_string(libusb_device_handle *handle,
                            const libusb_device_descriptor &descriptor,
                            unsigned char (&text)[kUsbProductStringSize]);

#endif
