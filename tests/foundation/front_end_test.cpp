// Front-end and language recognition at sane_init, seen from child processes started with a
// chosen argv[0] that load the built library.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/test_support.h"

namespace {

// Checks what the library records about its caller by running the probe program in a fresh process
// for each case. The cases choose argv[0] and LANG; the probe prints the two recorded values to
// standard output, which is compared whole, while the library's debug messages are searched for in
// standard error. A new process per case matters because the Chinese flag, once set, outlives a
// later init in the same process.
test_support::ProgramResult start(const std::vector<std::string> &argv,
                                  const std::vector<std::string> &env) {
  return test_support::run_program(SANE_FRONTEND_PROBE, argv, env);
}

TEST(FrontEnd, RecognisedFromTheFirstArgumentOnly) {
  struct Case {
    std::vector<std::string> argv;
    int kind;
    // Null where only the recorded number is checked, not the message.
    const char *line;
  } cases[] = {
      {{"simple-scan"}, 0, "[xelu_printer] sane_xelu_printer_init: FRONT_END_SIMPLE_SCAN\n"},
      {{"xsane"}, 1, "[xelu_printer] sane_xelu_printer_init:FRONT_END_XSANE\n"},
      {{"EFileApp"}, 2, "[xelu_printer] sane_xelu_printer_init:FRONT_END_EFILEAPP\n"},
      {{"myEFileAppLauncher"}, 2, nullptr},
      {{"/opt/EFileApp/bin/scan"}, 2, nullptr},
      // Full paths are not the bare names.
      {{"/usr/bin/xsane"}, 3, "[xelu_printer] sane_xelu_printer_init:FRONT_END_OTHERS\n"},
      {{"/usr/bin/simple-scan"}, 3, nullptr},
      {{"./xsane"}, 3, nullptr},
      // Later arguments do not count.
      {{"xsane", "EFileApp"}, 1, nullptr},
      {{"scanimage", "simple-scan"}, 3, nullptr},
      // Case matters and the names are whole.
      {{"Xsane"}, 3, nullptr},
      {{"simple-scan2"}, 3, nullptr},
      {{"efileapp"}, 3, nullptr},
      {{""}, 3, nullptr},
  };
  for (const Case &c : cases) {
    // A bare "LANG" with no equals sign leaves the variable unset, so the caller's own locale
    // cannot turn lang_zh to 1.
    test_support::ProgramResult run = start(c.argv, {"SANE_DEBUG_XELU_PRINTER=3", "LANG"});
    // The probe exits with 2, 3 or 4 when loading, symbol lookup or init fails.
    ASSERT_EQ(run.exit_code, 0) << c.argv[0] << "\n" << run.err;
    EXPECT_EQ(run.out, "front_end=" + std::to_string(c.kind) + " lang_zh=0\n") << c.argv[0];
    if (c.line != nullptr) {
      EXPECT_NE(run.err.find(c.line), std::string::npos) << run.err;
    }
  }
}

TEST(FrontEnd, LongFirstArgumentIsCutAtTheBuffer) {
  // 1023 bytes are read: a longer name that holds "EFileApp" only after them is not recognised.
  test_support::ProgramResult far = start({std::string(1100, 'a') + "EFileApp"}, {"LANG"});
  EXPECT_EQ(far.out, "front_end=3 lang_zh=0\n");
  // Here the name fills offsets 1000 to 1007, inside the 1023 bytes; above it began at 1100.
  test_support::ProgramResult near = start({std::string(1000, 'a') + "EFileApp"}, {"LANG"});
  EXPECT_EQ(near.out, "front_end=2 lang_zh=0\n");
}

TEST(Language, ZhCnInAnyCaseSelectsChinese) {
  struct Case {
    const char *lang;  // nullptr: unset
    int zh;
  } cases[] = {{"zh_CN.UTF-8", 1}, {"ZH_cn.gb2312", 1}, {"zh_CN", 1}, {"xx:zh_cn@x", 1},
               {"en_US.UTF-8", 0}, {"zh_TW.UTF-8", 0},  {"zh-CN", 0}, {"", 0},
               {nullptr, 0}};
  for (const Case &c : cases) {
    std::vector<std::string> env = {"SANE_DEBUG_XELU_PRINTER=3"};
    env.push_back(c.lang != nullptr ? std::string("LANG=") + c.lang : "LANG");
    test_support::ProgramResult run = start({"scanimage"}, env);
    const char *label = c.lang != nullptr ? c.lang : "(unset)";
    ASSERT_EQ(run.exit_code, 0) << label << "\n" << run.err;
    EXPECT_EQ(run.out, "front_end=3 lang_zh=" + std::to_string(c.zh) + "\n") << label;
    if (c.lang != nullptr) {
      // One search string spans both messages, so they must be adjacent and in this order. An
      // empty LANG is still reported, with nothing after the equals sign.
      EXPECT_NE(run.err.find(std::string("[xelu_printer] sane_xelu_printer_init:LANG = ") + c.lang +
                             "\n[xelu_printer] sane_xelu_printer_init:g_is_lang_zh = " +
                             std::to_string(c.zh) + "\n"),
                std::string::npos)
          << run.err;
    } else {
      // The search is case-sensitive, so a g_is_lang_zh message would not match.
      EXPECT_EQ(run.err.find("LANG"), std::string::npos) << run.err;
    }
  }
}

TEST(Language, ChineseStaysAfterANewInit) {
  test_support::ProgramResult run =
      start({"xsane"}, {"LANG=zh_CN.UTF-8", "PROBE_SECOND_LANG=en_US.UTF-8"});
  // The second line comes after sane_exit and an init under en_US: the flag stays 1.
  EXPECT_EQ(run.out, "front_end=1 lang_zh=1\nfront_end=1 lang_zh=1\n");
  test_support::ProgramResult later =
      start({"xsane"}, {"LANG=en_US.UTF-8", "PROBE_SECOND_LANG=zh_CN.UTF-8"});
  // In the other direction the second init does raise the flag from 0 to 1.
  EXPECT_EQ(later.out, "front_end=1 lang_zh=0\nfront_end=1 lang_zh=1\n");
}

}  // namespace
