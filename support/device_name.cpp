// Device names: the network-name test.
#include "support/device_name.h"

#include <string.h>

bool is_tcp_device_name(const char *name) {
  return name != nullptr && strncmp(name, "tcp", 3) == 0;
}
