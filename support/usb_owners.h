// Owners of libusb objects, each released on every path out of the scope that holds it.
#ifndef SUPPORT_USB_OWNERS_H
#define SUPPORT_USB_OWNERS_H

#include <libusb.h>

namespace usb_owner {

// One configuration descriptor.
struct ConfigDescriptor {
  libusb_config_descriptor *cfg = nullptr;
  ConfigDescriptor() = default;
  ConfigDescriptor(const ConfigDescriptor &) = delete;
  ConfigDescriptor &operator=(const ConfigDescriptor &) = delete;
  ~ConfigDescriptor() {
    if (cfg != nullptr) libusb_free_config_descriptor(cfg);
  }
};

// The device list of one enumeration, with the references it holds.
struct DeviceList {
  libusb_device **devices = nullptr;
  DeviceList() = default;
  DeviceList(const DeviceList &) = delete;
  DeviceList &operator=(const DeviceList &) = delete;
  ~DeviceList() {
    if (devices != nullptr) libusb_free_device_list(devices, 1);
  }
};

// One open device handle.
struct Handle {
  libusb_device_handle *handle = nullptr;
  Handle() = default;
  Handle(const Handle &) = delete;
  Handle &operator=(const Handle &) = delete;
  ~Handle() {
    if (handle != nullptr) libusb_close(handle);
  }
};

// A libusb context of its own.
struct Context {
  libusb_context *ctx = nullptr;
  Context() = default;
  Context(const Context &) = delete;
  Context &operator=(const Context &) = delete;
  ~Context() {
    if (ctx != nullptr) libusb_exit(ctx);
  }
};

}  // namespace usb_owner

#endif
