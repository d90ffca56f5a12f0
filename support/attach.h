// The callback through which the USB layer and the transports report device names.
#ifndef SUPPORT_ATTACH_H
#define SUPPORT_ATTACH_H

#include <sane/sane.h>

extern "C" typedef SANE_Status (*DeviceAttachFn)(const char *device_name);

#endif
