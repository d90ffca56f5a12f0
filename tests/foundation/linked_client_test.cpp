// A program linked with the shared library (not loading it with dlopen) refers to its exported
// variables directly, through copies in the program's own data: the library must set that one
// copy.
#include <stdlib.h>

#include <string>

#include <gtest/gtest.h>
#include <sane/sane.h>

extern "C" {
extern int sanei_debug_xelu_printer;
extern int sanei_debug_sanei_usb;
}

namespace {

TEST(LinkedClient, ReadsTheDebugLevelsTheLibrarySets) {
  struct Level {
    const char *variable;
    const int *level;
    int value;
  };
  const Level levels[] = {{"SANE_DEBUG_XELU_PRINTER", &sanei_debug_xelu_printer, 3},
                          {"SANE_DEBUG_SANEI_USB", &sanei_debug_sanei_usb, 2}};
  for (const Level &l : levels) {
    ASSERT_EQ(*l.level, 0) << l.variable;
    setenv(l.variable, std::to_string(l.value).c_str(), 1);
  }
  ASSERT_EQ(sane_init(nullptr, nullptr), SANE_STATUS_GOOD);
  for (const Level &l : levels) EXPECT_EQ(*l.level, l.value) << l.variable;
  sane_exit();
  for (const Level &l : levels) unsetenv(l.variable);
}

}  // namespace
