// How the library names a device: a name beginning "tcp" for a network device.
#ifndef SUPPORT_DEVICE_NAME_H
#define SUPPORT_DEVICE_NAME_H

// Whether `name` names a network device (it begins with "tcp"); false for none.
bool is_tcp_device_name(const char *name);

#endif
