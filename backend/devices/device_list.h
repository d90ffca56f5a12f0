// The process-wide list of device records.
#ifndef BACKEND_DEVICES_DEVICE_LIST_H
#define BACKEND_DEVICES_DEVICE_LIST_H

#include <sane/sane.h>

#include "backend/core/scan_device.h"
#include "support/config.h"
#include "support/export.h"

extern "C" {
SANE_EXPORT extern ScanDevice *g_first_dev;
SANE_EXPORT extern const SANE_Device **g_devlist;
SANE_EXPORT extern bool g_local_only;

// The per-line callback of the configuration reader: "tcp" lines go to the TCP transport (skipped
// when only local devices are wanted), every other line to the USB transport.
SANE_EXPORT SANE_Status list_conf_devices(SaneiConfig *config, const char *line);
// Attaches one device by name: probe, inquiry, then it heads the list. A name already listed is
// left as it is.
SANE_EXPORT SANE_Status list_one_device(const char *name);
SANE_EXPORT SANE_Status kibrel_get_devices(const SANE_Device ***device_list, const char *name);
SANE_EXPORT void dev_free(ScanDevice *dev);
SANE_EXPORT void free_devices(void);
}

#endif
