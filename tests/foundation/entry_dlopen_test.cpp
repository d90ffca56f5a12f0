// A front end's view of the entry points: the built library loaded by path with dlopen.
#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include <gtest/gtest.h>
#include <sane/sane.h>

#include "common/test_support.h"

namespace {

// Loads the built library the way a front end does and calls its entry points through looked-up
// pointers rather than by linking to them. The fixture opens the library before each test and
// closes it after, and entry() gives the tests typed pointers. Tests that need a started backend
// call init first and exit last. The debug variable is read during init, so whether it is set
// before or after that call decides if trace lines appear.
int g_authorize_calls = 0;
// Counts its calls and leaves the buffers alone, so the test can prove that init never asks for a
// login.
void authorize(SANE_String_Const, SANE_Char *, SANE_Char *) { ++g_authorize_calls; }

class LoadedLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    // RTLD_NOW resolves every function at load time, so a missing dependency fails here and not in
    // the middle of a test. RTLD_LOCAL keeps the library's names out of the global scope.
    library_ = dlopen(SANE_TEST_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library_, nullptr) << dlerror();
  }
  void TearDown() override {
    // TearDown also runs after a fatal failure in SetUp, when there is no handle to close.
    if (library_ != nullptr) dlclose(library_);
  }
  // A fatal assertion cannot be used in a function that returns a value, so a missing symbol is
  // reported and null is returned. Callers must check the pointer before they call through it.
  template <typename Fn>
  Fn *entry(const char *name) {
    void *symbol = dlsym(library_, name);
    EXPECT_NE(symbol, nullptr) << name;
    return reinterpret_cast<Fn *>(symbol);
  }
  void *library_ = nullptr;
};

TEST_F(LoadedLibrary, EveryEntryPointIsTheLibrarysOwn) {
  char wanted[PATH_MAX];
  // Both paths are resolved before they are compared, so a symbolic link to the library does not
  // count as a different file.
  ASSERT_NE(realpath(SANE_TEST_LIBRARY, wanted), nullptr);
  for (const char *name :
       {"sane_init", "sane_exit", "sane_get_devices", "sane_open", "sane_close",
        "sane_get_option_descriptor", "sane_control_option", "sane_get_parameters", "sane_start",
        "sane_read", "sane_cancel", "sane_set_io_mode", "sane_get_select_fd", "sane_strstatus"}) {
    // dlsym on a handle also searches the library's dependencies, so a non-null result does not
    // prove whose function it is. dladdr then names the file that really holds the address.
    void *symbol = dlsym(library_, name);
    ASSERT_NE(symbol, nullptr) << name;
    Dl_info info;
    ASSERT_NE(dladdr(symbol, &info), 0) << name;
    char found[PATH_MAX];
    ASSERT_NE(realpath(info.dli_fname, found), nullptr);
    EXPECT_STREQ(found, wanted) << name;
  }
}

TEST_F(LoadedLibrary, InitReportsVersionAndNeverCallsTheCallback) {
  auto init = entry<decltype(sane_init)>("sane_init");
  auto exit_ = entry<decltype(sane_exit)>("sane_exit");
  ASSERT_TRUE(init && exit_);
  SANE_Int version = 0;
  setenv("SANE_DEBUG_XELU_PRINTER", "2", 1);
  std::string err =
      test_support::capture_stderr([&] { EXPECT_EQ(init(&version, authorize), SANE_STATUS_GOOD); });
  // The major number is in the top byte, the minor in the next and the build in the low 16 bits:
  // 0x01, 0x00 and 0x0011, which is 17.
  EXPECT_EQ(version, 0x01000011);
  EXPECT_EQ(SANE_VERSION_MAJOR(version), 1);
  EXPECT_EQ(SANE_VERSION_BUILD(version), 17);
  EXPECT_EQ(g_authorize_calls, 0);
  // rfind with position 0 can match only at the start, so the result 0 means that the output
  // begins with these two lines.
  EXPECT_EQ(err.rfind("[sanei_debug] Setting debug level of xelu_printer to 2.\n"
                      "[xelu_printer] sane_init: kibrel backend (build 17), version != null, "
                      "authorize != null\n",
                      0),
            0u)
      << err;
  exit_();

  // A second start after exit, without a version pointer.
  err = test_support::capture_stderr([&] { EXPECT_EQ(init(nullptr, nullptr), SANE_STATUS_GOOD); });
  EXPECT_NE(err.find("[xelu_printer] sane_init: kibrel backend (build 17), version == null, "
                     "authorize == null\n"),
            std::string::npos)
      << err;
  exit_();
  unsetenv("SANE_DEBUG_XELU_PRINTER");
}

TEST_F(LoadedLibrary, IoModeCallsAreUnsupported) {
  auto init = entry<decltype(sane_init)>("sane_init");
  auto exit_ = entry<decltype(sane_exit)>("sane_exit");
  auto set_io_mode = entry<decltype(sane_set_io_mode)>("sane_set_io_mode");
  auto get_select_fd = entry<decltype(sane_get_select_fd)>("sane_get_select_fd");
  ASSERT_TRUE(init && exit_ && set_io_mode && get_select_fd);
  ASSERT_EQ(init(nullptr, nullptr), SANE_STATUS_GOOD);
  // The address of a local serves as the handle, and its value is checked afterwards to show that
  // the calls did not write through it.
  int dummy = 0;
  SANE_Handle handle = &dummy;
  setenv("SANE_DEBUG_XELU_PRINTER", "3", 1);
  std::string err = test_support::capture_stderr([&] {
    EXPECT_EQ(set_io_mode(handle, SANE_FALSE), SANE_STATUS_GOOD);
    EXPECT_EQ(set_io_mode(handle, SANE_TRUE), SANE_STATUS_UNSUPPORTED);
    // Any non-zero value counts as a request for non-blocking mode, not just SANE_TRUE.
    EXPECT_EQ(set_io_mode(handle, 7), SANE_STATUS_UNSUPPORTED);
  });
  unsetenv("SANE_DEBUG_XELU_PRINTER");
  EXPECT_EQ(dummy, 0);
  // The level was read at init, before the variable was set.
  EXPECT_EQ(err, "");

  SANE_Int fd = 1234;
  EXPECT_EQ(get_select_fd(handle, &fd), SANE_STATUS_UNSUPPORTED);
  // On an unsupported call the caller's descriptor keeps its old value.
  EXPECT_EQ(fd, 1234);
  exit_();
}

TEST_F(LoadedLibrary, IoModeCallsWriteTheirLines) {
  auto init = entry<decltype(sane_init)>("sane_init");
  auto exit_ = entry<decltype(sane_exit)>("sane_exit");
  auto set_io_mode = entry<decltype(sane_set_io_mode)>("sane_set_io_mode");
  auto get_select_fd = entry<decltype(sane_get_select_fd)>("sane_get_select_fd");
  ASSERT_TRUE(init && exit_ && set_io_mode && get_select_fd);
  setenv("SANE_DEBUG_XELU_PRINTER", "3", 1);
  ASSERT_EQ(init(nullptr, nullptr), SANE_STATUS_GOOD);
  // Removing the variable after init does not silence the lines below, since the level is already
  // stored.
  unsetenv("SANE_DEBUG_XELU_PRINTER");
  // No object lives at this address, so the calls may print the handle but must not dereference
  // it.
  SANE_Handle handle = reinterpret_cast<SANE_Handle>(0x1000);
  SANE_Int fd = -5;
  std::string err = test_support::capture_stderr([&] {
    set_io_mode(handle, SANE_TRUE);
    get_select_fd(handle, &fd);
  });
  char expected[256];
  // The pointers are formatted with the same %p conversion, so the expected text follows the
  // platform's own notation.
  snprintf(expected, sizeof(expected),
           "[xelu_printer] sane_xelu_printer_set_io_mode: %p, 1\n"
           "[xelu_printer] sane_xelu_printer_get_select_fd: %p, %p\n",
           handle, handle, static_cast<void *>(&fd));
  EXPECT_EQ(err, expected);
  EXPECT_EQ(fd, -5);
  exit_();
}

TEST_F(LoadedLibrary, StatusTexts) {
  auto strstatus = entry<decltype(sane_strstatus)>("sane_strstatus");
  ASSERT_TRUE(strstatus);
  EXPECT_STREQ(strstatus(SANE_STATUS_INVAL), "Invalid argument");
  EXPECT_STREQ(strstatus(SANE_STATUS_ACCESS_DENIED), "Access to resource has been denied");
  // 12 is one past the last defined status, ACCESS_DENIED at 11, and so takes the fallback text
  // with the number in it.
  EXPECT_STREQ(strstatus(static_cast<SANE_Status>(12)), "Unknown SANE status code 12");
}

}  // namespace
