// Per-module debug output: levels, the environment variables, standard error and the system log.
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>

#include <string>

#include <gtest/gtest.h>

#include "common/test_support.h"
#include "support/debug.h"

// Taken before the backend's debug header: the support library's header leaves DBG to the modules
// that write with it, so that the USB layer defines its own without displacing the backend's.
#ifdef DBG
constexpr bool kSupportHeaderDefinesDbg = true;
#else
constexpr bool kSupportHeaderDefinesDbg = false;
#endif

#include "backend/core/debug.h"

namespace {

TEST(DebugHeaders, TheSupportHeaderLeavesDbgToTheModules) {
  EXPECT_FALSE(kSupportHeaderDefinesDbg);
}

using test_support::capture_stderr;

void write_message(int level, int max_level, const char *module, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  sanei_debug_msg(level, max_level, module, format, ap);
  va_end(ap);
}

TEST(DebugOutput, WritesUpToTheModuleLevelWithItsPrefix) {
  struct Case {
    int level;
    int max_level;
    const char *expected;
  } cases[] = {
      {0, 0, "[mod] f: 5 x"},
      {3, 3, "[mod] f: 5 x"},
      {2, 3, "[mod] f: 5 x"},
      {4, 3, ""},
      {0, -1, ""},
  };
  for (const Case &c : cases) {
    std::string out =
        capture_stderr([&] { write_message(c.level, c.max_level, "mod", "f: %d %s", 5, "x"); });
    EXPECT_EQ(out, c.expected) << "level " << c.level << " max " << c.max_level;
  }
}

class DebugEnvironment : public ::testing::Test {
 protected:
  void TearDown() override {
    unsetenv("SANE_DEBUG_XELU_PRINTER");
    sanei_debug_xelu_printer = 0;
  }
};

TEST_F(DebugEnvironment, ReadsTheLevelAsADecimalPrefix) {
  struct Case {
    const char *value;
    int level;
  } cases[] = {{"4", 4},
               {"4abc", 4},
               {"abc", 0},
               {"", 0},
               {"  7", 7},
               {"+3", 3},
               {"-1", -1},
               {"12 5", 12},
               {"0x10", 0},
               {"99999999999", 2147483647},
               {"-99999999999", -2147483647 - 1}};
  for (const Case &c : cases) {
    setenv("SANE_DEBUG_XELU_PRINTER", c.value, 1);
    int level = 99;
    std::string out = capture_stderr([&] { sanei_init_debug("xelu_printer", &level); });
    EXPECT_EQ(level, c.level) << c.value;
    EXPECT_EQ(out, "[sanei_debug] Setting debug level of xelu_printer to " +
                       std::to_string(c.level) + ".\n")
        << c.value;
  }
}

TEST_F(DebugEnvironment, UnsetVariableGivesLevelZeroSilently) {
  unsetenv("SANE_DEBUG_XELU_PRINTER");
  int level = 99;
  std::string out = capture_stderr([&] { sanei_init_debug("xelu_printer", &level); });
  EXPECT_EQ(level, 0);
  EXPECT_EQ(out, "");
}

TEST_F(DebugEnvironment, BackendLevelGovernsItsMessages) {
  struct Case {
    const char *value;  // nullptr: unset
    std::string expected;
  } cases[] = {
      {nullptr, "[xelu_printer] zero\n"},
      {"-1", "[sanei_debug] Setting debug level of xelu_printer to -1.\n"},
      {"1",
       "[sanei_debug] Setting debug level of xelu_printer to 1.\n[xelu_printer] zero\n"
       "[xelu_printer] one\n"},
  };
  for (const Case &c : cases) {
    if (c.value != nullptr)
      setenv("SANE_DEBUG_XELU_PRINTER", c.value, 1);
    else
      unsetenv("SANE_DEBUG_XELU_PRINTER");
    std::string out = capture_stderr([] {
      sanei_init_debug("xelu_printer", &sanei_debug_xelu_printer);
      DBG(0, "zero\n");
      DBG(1, "one\n");
      DBG(2, "two\n");
    });
    EXPECT_EQ(out, c.expected) << (c.value ? c.value : "unset");
  }
}

TEST_F(DebugEnvironment, VariableNameIsTheUpperCasedModuleName) {
  struct Case {
    std::string module;
    std::string variable;
  } cases[] = {
      {"sanei_usb", "SANE_DEBUG_SANEI_USB"},
      {"my-mod2", "SANE_DEBUG_MY-MOD2"},
      // Only a to z change: other bytes, UTF-8 included, stay as they are.
      {"x\xc3\xa9", "SANE_DEBUG_X\xc3\xa9"},
      // The name buffer holds 255 characters: 11 of the prefix and 244 of the module name.
      {std::string(300, 'q'), "SANE_DEBUG_" + std::string(244, 'Q')},
  };
  for (const Case &c : cases) {
    setenv(c.variable.c_str(), "6", 1);
    int level = 0;
    std::string out = capture_stderr([&] { sanei_init_debug(c.module.c_str(), &level); });
    unsetenv(c.variable.c_str());
    EXPECT_EQ(level, 6) << c.variable;
    EXPECT_EQ(out, "[sanei_debug] Setting debug level of " + c.module + " to 6.\n");
  }
  // One character more than the buffer holds would be a different variable.
  setenv(("SANE_DEBUG_" + std::string(245, 'Q')).c_str(), "6", 1);
  int level = 1;
  sanei_init_debug(std::string(245, 'q').c_str(), &level);
  EXPECT_EQ(level, 0);
}

// Standard error is a socket: every message is one system-log entry of debug priority, prefixed by
// its module. /dev/log is a datagram socket of the child's own, on a tmpfs over /dev that exists
// only in the child's mount namespace.
TEST(DebugOutput, GoesToTheSystemLogWhenStandardErrorIsASocket) {
  test_support::ChildResult child = test_support::run_in_child([](int out) {
    if (!test_support::enter_private_mount_namespace()) return 10;
    if (mount("tmpfs", "/dev", "tmpfs", 0, "mode=755") != 0) return 11;
    int log_socket = socket(AF_UNIX, SOCK_DGRAM, 0);
    struct sockaddr_un address;
    memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    strcpy(address.sun_path, "/dev/log");
    if (bind(log_socket, reinterpret_cast<struct sockaddr *>(&address), sizeof(address)) != 0)
      return 12;
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return 13;
    dup2(pair[0], STDERR_FILENO);

    openlog("probe", 0, LOG_LOCAL3);
    sanei_debug_xelu_printer = 3;
    DBG(3, "first: %d %s\n", 7, "x");
    DBG(4, "hidden\n");
    DBG(1, "second\n");
    char buffer[1024];
    ssize_t n;
    while ((n = recv(log_socket, buffer, sizeof(buffer), MSG_DONTWAIT)) > 0) {
      test_support::write_all(out, std::string(buffer, static_cast<size_t>(n)));
      test_support::write_all(out, "|");
    }
    // Nothing reaches the socket that standard error is.
    if (recv(pair[1], buffer, sizeof(buffer), MSG_DONTWAIT) >= 0) return 14;
    return 0;
  });
  ASSERT_EQ(child.exit_code, 0) << child.output;
  // LOG_LOCAL3 | LOG_DEBUG is 19 * 8 + 7.
  std::vector<std::string> entries;
  for (size_t start = 0, bar; (bar = child.output.find('|', start)) != std::string::npos;
       start = bar + 1)
    entries.push_back(child.output.substr(start, bar - start));
  ASSERT_EQ(entries.size(), 2u) << child.output;
  const char *texts[] = {"probe: [xelu_printer] first: 7 x\n", "probe: [xelu_printer] second\n"};
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].rfind("<159>", 0), 0u) << entries[i];
    EXPECT_NE(entries[i].find(texts[i]), std::string::npos) << entries[i];
  }
}

}  // namespace
