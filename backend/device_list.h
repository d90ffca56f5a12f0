// The process-wide list of device records.
#ifndef BACKEND_DEVICE_LIST_H
#define BACKEND_DEVICE_LIST_H

#include <sane/sane.h>

#include "backend/scan_device.h"
#include "support/export.h"

extern "C" {
// Declares the head of the device record list, the SANE pointer array built from it and the
// local-only flag, with the calls that attach, enumerate and release records.
SANE_EXPORT extern ScanDevice *g_first_dev;
SANE_EXPORT extern const SANE_Device **g_devlist;
SANE_EXPORT extern bool g_local_only;

SANE_EXPORT SANE_Status list_one_device(const char *name);
SANE_EXPORT SANE_Status kibrel_get_devices(const SANE_Device ***device_list, const char *name);
SANE_EXPORT void dev_free(ScanDevice *dev);
SANE_EXPORT void free_devices(void);
}

#endif
