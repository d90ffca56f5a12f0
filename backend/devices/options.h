// The twelve options of a device: the option table and the option calls.
#ifndef BACKEND_DEVICES_OPTIONS_H
#define BACKEND_DEVICES_OPTIONS_H

#include <sane/sane.h>

#include "backend/core/scan_device.h"
#include "support/export.h"

// Builds the twelve descriptors and their default values; source_cap must be known.
void init_options(ScanDevice *dev);

#endif
