// Device records for tests: the one way a test makes a record (as the device list's attach does,
// before a transport opens it), its owner, and the inquiry under a chosen front end and language.
#ifndef TESTS_COMMON_TEST_DEVICE_H
#define TESTS_COMMON_TEST_DEVICE_H

#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include <sane/sane.h>

#include "backend/core/scan_device.h"
#include "backend/devices/device_list.h"
#include "backend/devices/inquiry.h"
#include "backend/startup.h"

namespace test_device {

// The record owns its texts and gives them back as the device list does.
struct DeviceDeleter {
  void operator()(ScanDevice *dev) const { dev_free(dev); }
};
using DevicePtr = std::unique_ptr<ScanDevice, DeviceDeleter>;

// A zeroed record with copies of `name` and `model` (either may be absent), no transport and no
// connection (handle -1).
inline DevicePtr make_device(const char *name = nullptr, const char *model = nullptr) {
  DevicePtr dev(new ScanDevice());
  if (name != nullptr) dev->sane.name = strdup(name);
  if (model != nullptr) dev->sane.model = strdup(model);
  dev->handle = -1;
  return dev;
}

// Sets the process-wide front end and language for one test and restores them afterwards.
class FrontEndScope {
 public:
  FrontEndScope(int32_t front_end, bool zh) : front_end_(g_front_end), zh_(g_is_lang_zh) {
    g_front_end = front_end;
    g_is_lang_zh = zh;
  }
  ~FrontEndScope() {
    g_front_end = front_end_;
    g_is_lang_zh = zh_;
  }
  FrontEndScope(const FrontEndScope &) = delete;
  FrontEndScope &operator=(const FrontEndScope &) = delete;

 private:
  int32_t front_end_;
  bool zh_;
};

// A record named `name` after dev_inquiry under the current front end and language.
inline DevicePtr inquire(const char *name) {
  DevicePtr dev = make_device(name);
  dev_inquiry(dev.get());
  return dev;
}

inline std::vector<std::string> entries(const SANE_String_Const *list) {
  std::vector<std::string> out;
  for (int i = 0; list != nullptr && list[i] != nullptr; ++i) out.emplace_back(list[i]);
  return out;
}

inline const char *front_end_name(int32_t front_end) {
  switch (front_end) {
    case FRONT_END_SIMPLE_SCAN: return "simple-scan";
    case FRONT_END_XSANE: return "xsane";
    case FRONT_END_EFILEAPP: return "EFileApp";
    default: return "others";
  }
}

}  // namespace test_device

#endif
