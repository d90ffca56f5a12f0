// The TCP transport: the device protocol over port 9200.
#ifndef TRANSPORT_TCP_TRANSPORT_H
#define TRANSPORT_TCP_TRANSPORT_H

#include <stddef.h>

#include <sane/sane.h>

#include "support/attach.h"
#include "support/export.h"

struct ScanDevice;

extern "C" {
SANE_EXPORT SANE_Status tcp_dev_request(ScanDevice *dev, const void *command, size_t command_length,
                                        void *reply, size_t *reply_length);
SANE_EXPORT SANE_Status tcp_dev_open(ScanDevice *dev);
SANE_EXPORT void tcp_dev_close(ScanDevice *dev);
SANE_EXPORT int tcp_dev_conn_state(ScanDevice *dev);
SANE_EXPORT int tcp_configure_device(const char *config_line, DeviceAttachFn attach);

// Connects a stream socket of `family` to address:port within timeout_seconds (0: no limit); the
// connected, blocking socket with keep-alive on, or -1.
SANE_EXPORT int tcp_connect(const char *address, const char *port, int timeout_seconds, int family);
// Kept for the cancel step of the close; it has no effect.
SANE_EXPORT SANE_Status ret_cancel(ScanDevice *dev, int unused);
}

#endif
