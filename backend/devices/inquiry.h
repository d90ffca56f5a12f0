// What the backend learns about a device when it is attached, without sending it a message.
#ifndef BACKEND_DEVICES_INQUIRY_H
#define BACKEND_DEVICES_INQUIRY_H

#include <sane/sane.h>

#include "backend/core/scan_device.h"
#include "support/export.h"

extern "C" {
// Model name, SANE device strings, source capability, options, first window and parameters.
// Always SANE_STATUS_GOOD.
SANE_EXPORT SANE_Status dev_inquiry(ScanDevice *dev);
// The model of a network device found by discovery: a new zero-filled 256-byte text that the
// caller releases with free(), "" when discovery did not find it; null without memory.
SANE_EXPORT char *get_model_name_with_net_address(const char *name);
// The product string of the USB device named "libusb:%03d:%03d" (at most 63 characters), read
// through a libusb context of its own; "Scanner" when it cannot be read. A new text released with
// free(); null without memory.
SANE_EXPORT char *get_model_name_with_libusb_address(const char *name);
}

#endif
