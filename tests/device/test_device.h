// Device records for unit tests: a record attached under a chosen front end and language, the way
// list_one_device builds it, without a transport.
#ifndef TESTS_DEVICE_TEST_DEVICE_H
#define TESTS_DEVICE_TEST_DEVICE_H

#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include <sane/sane.h>

#include "backend/devices/device_list.h"
#include "backend/devices/inquiry.h"
#include "backend/startup.h"

namespace test_device {

struct DeviceDeleter {
  void operator()(ScanDevice *dev) const { dev_free(dev); }
};
using DevicePtr = std::unique_ptr<ScanDevice, DeviceDeleter>;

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
  DevicePtr dev(new ScanDevice());
  dev->sane.name = strdup(name);
  dev->handle = -1;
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
    case FRONT_END_SIMPLE_SCAN:
      return "simple-scan";
    case FRONT_END_XSANE:
      return "xsane";
    case FRONT_END_EFILEAPP:
      return "EFileApp";
    default:
      return "others";
  }
}

}  // namespace test_device

#endif
