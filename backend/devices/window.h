// Turning option values into scan settings and frame parameters.
#ifndef BACKEND_DEVICES_WINDOW_H
#define BACKEND_DEVICES_WINDOW_H

#include "backend/core/scan_device.h"
#include "support/export.h"

extern "C" {
// Document source, resolution list, paper list, scan window, resolution, composition and
// threshold from the option values; clamps and orders the corners.
SANE_EXPORT void fix_window(ScanDevice *dev);
// The frame parameters of the next scan from the window, resolution and composition.
SANE_EXPORT void set_parameters(ScanDevice *dev);
}

#endif
