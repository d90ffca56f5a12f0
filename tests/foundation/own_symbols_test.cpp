// A host program that defines functions the library also defines (as another libsane loaded beside
// it does): the library, loaded with dlopen, still calls its own. The host's stand-ins only count
// their calls. (A variable is one per process: a program's own copy of one is the library's too,
// as linked_client_test shows.)
#include <dlfcn.h>
#include <signal.h>
#include <stdarg.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include <gtest/gtest.h>
#include <sane/sane.h>

#include "common/simulator.h"
#include "common/test_support.h"

namespace {
std::atomic<int> g_host_debug_msg_calls{0};
std::atomic<int> g_host_queue_calls{0};
}  // namespace

// The host's own definitions, exported from the executable.
extern "C" {
void sanei_debug_msg(int, int, const char *, const char *, va_list) { ++g_host_debug_msg_calls; }
bool is_empty(void *) {
  ++g_host_queue_calls;
  return true;
}
int enqueue(void *, void *) {
  ++g_host_queue_calls;
  return 0;
}
int dequeue(void *, void *) {
  ++g_host_queue_calls;
  return 0;
}
}

namespace {

template <typename Fn>
Fn *entry(void *library, const char *name) {
  return reinterpret_cast<Fn *>(dlsym(library, name));
}

// Sets the option called `name`; false when there is none.
bool set_option(void *library, SANE_Handle handle, const char *name, void *value) {
  auto descriptor =
      entry<decltype(sane_get_option_descriptor)>(library, "sane_get_option_descriptor");
  auto control = entry<decltype(sane_control_option)>(library, "sane_control_option");
  for (SANE_Int i = 1;; ++i) {
    const SANE_Option_Descriptor *d = descriptor(handle, i);
    if (d == nullptr) return false;
    if (d->name != nullptr && std::string(d->name) == name)
      return control(handle, i, SANE_ACTION_SET_VALUE, value, nullptr) == SANE_STATUS_GOOD;
  }
}

TEST(OwnSymbols, TheLibraryCallsItsOwnFunctionsBesideTheHosts) {
  sim_run::Simulator scanner({});
  ASSERT_TRUE(scanner.ready());
  setenv("SANE_DEBUG_XELU_PRINTER", "2", 1);
  setenv("SANE_CONFIG_DIR", "/tmp", 1);
  void *library = dlopen(SANE_TEST_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  auto init = entry<decltype(sane_init)>(library, "sane_init");
  auto open = entry<decltype(sane_open)>(library, "sane_open");
  auto start = entry<decltype(sane_start)>(library, "sane_start");
  auto read = entry<decltype(sane_read)>(library, "sane_read");
  auto cancel = entry<decltype(sane_cancel)>(library, "sane_cancel");
  auto close = entry<decltype(sane_close)>(library, "sane_close");
  auto exit_ = entry<decltype(sane_exit)>(library, "sane_exit");
  auto level = static_cast<const int *>(dlsym(library, "sanei_debug_xelu_printer"));
  ASSERT_TRUE(init && open && start && read && cancel && close && exit_ && level);

  SANE_Status started = SANE_STATUS_INVAL, last = SANE_STATUS_INVAL;
  long bytes = 0;
  const std::string err = test_support::capture_stderr([&] {
    ASSERT_EQ(init(nullptr, nullptr), SANE_STATUS_GOOD);
    SANE_Handle handle = nullptr;
    ASSERT_EQ(open("tcp 127.0.0.2 9200-QTRX7700ADN", &handle), SANE_STATUS_GOOD);
    // A small gray page, so that the scan is quick.
    SANE_Fixed corner = SANE_FIX(20);
    char gray[] = "Gray";
    EXPECT_TRUE(set_option(library, handle, "br-x", &corner));
    EXPECT_TRUE(set_option(library, handle, "br-y", &corner));
    EXPECT_TRUE(set_option(library, handle, "mode", gray));
    started = start(handle);
    if (started == SANE_STATUS_GOOD) {
      SANE_Byte buffer[65536];
      SANE_Int length = 0;
      while ((last = read(handle, buffer, sizeof buffer, &length)) == SANE_STATUS_GOOD)
        bytes += length;
    }
    cancel(handle);
    close(handle);
    exit_();
  });
  EXPECT_EQ(*level, 2);
  dlclose(library);
  unsetenv("SANE_DEBUG_XELU_PRINTER");

  EXPECT_EQ(g_host_debug_msg_calls, 0);
  EXPECT_EQ(g_host_queue_calls, 0);
  EXPECT_NE(err.find("[xelu_printer] sane_init: kibrel backend (build 17)"), std::string::npos)
      << err.substr(0, 2000);
  // The page went through the library's own page queue.
  EXPECT_EQ(started, SANE_STATUS_GOOD);
  EXPECT_EQ(last, SANE_STATUS_EOF);
  EXPECT_GT(bytes, 0);
}

}  // namespace
