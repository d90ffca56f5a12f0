// The transport record: how the backend reaches a device.
#ifndef TRANSPORT_TRANSPORT_H
#define TRANSPORT_TRANSPORT_H

#include <stddef.h>

#include <sane/sane.h>

#include "support/attach.h"
#include "support/export.h"

struct ScanDevice;

extern "C" {

struct DeviceTransport {
  const char *name;
  SANE_Status (*dev_request)(ScanDevice *dev, const void *command, size_t command_length,
                             void *reply, size_t *reply_length);
  SANE_Status (*dev_open)(ScanDevice *dev);
  void (*dev_close)(ScanDevice *dev);
  int (*dev_conn_state)(ScanDevice *dev);
  int (*configure_device)(const char *config_line, DeviceAttachFn attach);
};

// Index 0 is "usb", index 1 is "tcp".
SANE_EXPORT extern const DeviceTransport available_transports[2];
}

constexpr int kUsbTransport = 0;
constexpr int kTcpTransport = 1;

#endif
