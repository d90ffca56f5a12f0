// How the library names a device: "libusb:BBB:DDD" for a USB device (bus and address, three
// digits each; the enumeration may add "-<product string>"), a name beginning "tcp" for a network
// one.
#ifndef SUPPORT_DEVICE_NAME_H
#define SUPPORT_DEVICE_NAME_H

// Whether `name` names a network device (it begins with "tcp"); false for none.
bool is_tcp_device_name(const char *name);

// The name of the USB device at `bus` and `address`.
struct UsbDeviceName {
  char text[32];
};
UsbDeviceName usb_device_name(int bus, int address);

#endif
