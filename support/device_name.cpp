// Device names: the network-name test and the USB name from bus and address.
#include "support/device_name.h"

#include <stdio.h>
#include <string.h>

bool is_tcp_device_name(const char *name) {
  return name != nullptr && strncmp(name, "tcp", 3) == 0;
}

UsbDeviceName usb_device_name(int bus, int address) {
  UsbDeviceName name;
  snprintf(name.text, sizeof name.text, "libusb:%03d:%03d", bus, address);
  return name;
}
