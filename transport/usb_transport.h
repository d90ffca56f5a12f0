// The USB transport: the device protocol over bulk endpoints.
#ifndef TRANSPORT_USB_TRANSPORT_H
#define TRANSPORT_USB_TRANSPORT_H

#include <stddef.h>

#include <sane/sane.h>

#include "support/attach.h"
#include "support/export.h"

// Implements the operations that the "usb" record of available_transports points to, so each
// signature here must match its field in DeviceTransport.
struct ScanDevice;

extern "C" {
SANE_EXPORT SANE_Status usb_dev_request(ScanDevice *dev, const void *command, size_t command_length,
                                        void *reply, size_t *reply_length);
// Sleeps 1 s after each failed attempt, the last included, so three failures block the caller for
// about 3 s.
SANE_EXPORT SANE_Status usb_dev_open(ScanDevice *dev);
SANE_EXPORT void usb_dev_close(ScanDevice *dev);
SANE_EXPORT int usb_dev_conn_state(ScanDevice *dev);
SANE_EXPORT int usb_configure_device(const char *config_line, DeviceAttachFn attach);
}

#endif
