// Configuration lines: the word reader, line reading, and sanei_configure_attach with and without
// an option set.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/failing_new.h"
#include "common/test_support.h"
#include "support/config.h"
#include "support/debug.h"

namespace {

// The search list is made once per process: every test here reads from this directory.
const char kDir[] = "/tmp/config-test";
const bool kConfigDirSet = [] {
  setenv("SANE_CONFIG_DIR", kDir, 1);
  return true;
}();

void write_config(const std::string &name, const std::string &text) {
  mkdir(kDir, 0755);
  FILE *file = fopen((std::string(kDir) + "/" + name).c_str(), "wb");
  ASSERT_NE(file, nullptr);
  fwrite(text.data(), 1, text.size(), file);
  fclose(file);
}

std::vector<std::string> g_lines;
SaneiConfig *g_seen_config = nullptr;
SANE_Status collect(SaneiConfig *config, const char *line) {
  g_lines.push_back(line);
  g_seen_config = config;
  return SANE_STATUS_INVAL;  // ignored by the reader
}

SANE_Status attach_file(const std::string &text, SaneiConfig *config) {
  write_config("test.conf", text);
  g_lines.clear();
  return sanei_configure_attach("test.conf", config, collect);
}

TEST(ConfigWords, GetString) {
  struct Case {
    const char *text;
    const char *string;  // nullptr: none
    size_t next;         // offset of the result
  } cases[] = {
      {"  word rest", "word", 6},
      {"\t\"two words\" x", "two words", 12},
      {"\"\" x", "", 2},
      {"\"unterminated rest", nullptr, 18},
      {"", "", 0},
      {"   ", "", 3},
      {"word", "word", 4},
      {"a\"b\" c", "a\"b\"", 4},
  };
  for (const Case &c : cases) {
    char *string = reinterpret_cast<char *>(1);
    const char *next = sanei_config_get_string(c.text, &string);
    EXPECT_EQ(next, c.text + c.next) << c.text;
    if (c.string == nullptr) {
      EXPECT_EQ(string, nullptr) << c.text;
    } else {
      ASSERT_NE(string, nullptr) << c.text;
      EXPECT_STREQ(string, c.string) << c.text;
    }
    free(string);
  }
}

TEST(ConfigWords, SkipWhitespace) {
  const char *text = " \t\n\v\f\r x y";
  EXPECT_EQ(sanei_config_skip_whitespace(text), text + 7);
  const char *blank = "   ";
  EXPECT_EQ(sanei_config_skip_whitespace(blank), blank + 3);
  EXPECT_EQ(sanei_config_skip_whitespace(nullptr), nullptr);
  const char *high = "\xa0x";  // not white space in the "C" locale
  EXPECT_EQ(sanei_config_skip_whitespace(high), high);
}

TEST(ConfigRead, TrimsAndCutsLongLinesIntoPieces) {
  std::string long_line(5000, 'x');
  write_config("read.conf", "  hello world \r\n\t\n" + long_line + "\nlast");
  FILE *file = fopen("/tmp/config-test/read.conf", "r");
  ASSERT_NE(file, nullptr);
  char buffer[4096];
  std::vector<std::string> lines;
  while (sanei_config_read(buffer, sizeof(buffer), file) != nullptr) lines.push_back(buffer);
  fclose(file);
  std::vector<std::string> expected = {"hello world", "", std::string(4095, 'x'),
                                       std::string(905, 'x'), "last"};
  EXPECT_EQ(lines, expected);
}

TEST(ConfigAttach, EveryNonCommentLineReachesAttachWithAnEmptySet) {
  SaneiConfig empty = {0, nullptr, nullptr};
  std::string long_line = "tcp " + std::string(5000, 'h');
  EXPECT_EQ(attach_file("# comment\n   \t  \n  usb 0x1234 0x5678  \n\t# indented comment\n"
                        "option resolution 300\nlibusb:001:002 # not a comment\n\n" +
                            long_line + "\n\"unterminated name\n",
                        &empty),
            SANE_STATUS_GOOD);
  std::vector<std::string> expected = {
      "usb 0x1234 0x5678",       "option resolution 300", "libusb:001:002 # not a comment",
      long_line.substr(0, 4095), long_line.substr(4095),  "\"unterminated name"};
  EXPECT_EQ(g_lines, expected);
  EXPECT_EQ(g_seen_config, &empty);

  // Neither a set nor an attach function is needed.
  write_config("plain.conf", "a line\n");
  EXPECT_EQ(sanei_configure_attach("plain.conf", nullptr, nullptr), SANE_STATUS_GOOD);
  EXPECT_EQ(sanei_configure_attach("missing.conf", nullptr, collect), SANE_STATUS_ACCESS_DENIED);
}

TEST(ConfigAttach, BinaryJunkNeverOverruns) {
  std::mt19937 random(1234);
  std::string junk;
  for (int i = 0; i < 20000; ++i) junk.push_back(static_cast<char>(random() & 0xff));
  junk += std::string(6000, '"') + "\noption \"\n";
  SaneiConfig empty = {0, nullptr, nullptr};
  EXPECT_EQ(attach_file(junk, &empty), SANE_STATUS_GOOD);
  ASSERT_FALSE(g_lines.empty());
  for (const std::string &line : g_lines) {
    EXPECT_LE(line.size(), 4095u);
    EXPECT_FALSE(line.empty());
    EXPECT_FALSE(isspace(static_cast<unsigned char>(line.front())));
    EXPECT_FALSE(isspace(static_cast<unsigned char>(line.back())));
    EXPECT_NE(line.front(), '#');
  }
}

// An option set with one option of every kind.
class OptionSet : public ::testing::Test {
 protected:
  void SetUp() override {
    memset(descriptors_, 0, sizeof(descriptors_));
    set(0, "count", SANE_TYPE_INT, 4, SANE_CONSTRAINT_RANGE);
    descriptors_[0].constraint.range = &range_;
    set(1, "flag", SANE_TYPE_BOOL, 4, SANE_CONSTRAINT_NONE);
    set(2, "gamma", SANE_TYPE_FIXED, 4, SANE_CONSTRAINT_NONE);
    set(3, "mode", SANE_TYPE_STRING, 8, SANE_CONSTRAINT_STRING_LIST);
    descriptors_[3].constraint.string_list = modes_;
    set(4, "pair", SANE_TYPE_INT, 8, SANE_CONSTRAINT_NONE);
    set(5, "name", SANE_TYPE_STRING, 4, SANE_CONSTRAINT_NONE);
    set(6, "press", SANE_TYPE_BUTTON, 0, SANE_CONSTRAINT_NONE);
    for (int i = 0; i < kCount; ++i) {
      pointers_[i] = &descriptors_[i];
      values_[i] = storage_[i];
    }
    memset(storage_, 0x55, sizeof(storage_));
    config_ = {kCount, pointers_, values_};
    // The level is set at the first use of the search list; raise it afterwards.
    sanei_config_get_paths();
    sanei_debug_sanei_config = 3;
  }
  void TearDown() override { sanei_debug_sanei_config = 0; }

  void set(int i, const char *name, SANE_Value_Type type, int size, SANE_Constraint_Type kind) {
    descriptors_[i].name = name;
    descriptors_[i].type = type;
    descriptors_[i].size = size;
    descriptors_[i].constraint_type = kind;
  }
  SANE_Word word(int option, int index = 0) {
    SANE_Word w;
    memcpy(&w, storage_[option] + 4 * index, sizeof(w));
    return w;
  }
  const char *text(int option) { return storage_[option]; }
  bool untouched(int option) {
    for (char c : storage_[option])
      if (c != 0x55) return false;
    return true;
  }

  static constexpr int kCount = 7;
  const SANE_Range range_{0, 100, 5};
  const SANE_String_Const modes_[3] = {"Gray", "Color", nullptr};
  SANE_Option_Descriptor descriptors_[kCount];
  SANE_Option_Descriptor *pointers_[kCount];
  char storage_[kCount][16];
  void *values_[kCount];
  SaneiConfig config_;
};

TEST_F(OptionSet, ParsesEveryTypeAndAttachesTheRest) {
  std::string err = test_support::capture_stderr([&] {
    EXPECT_EQ(attach_file("option count 35\nflag true\noption gamma -2.7\nmode Color\n"
                          "pair 0x10 010\nname \"a b c d\"\noptional count 40\npress 1\n"
                          "Count 5\nother line\n",
                          &config_),
              SANE_STATUS_GOOD);
  });
  EXPECT_EQ(word(0), 40);
  EXPECT_EQ(word(1), 1);
  EXPECT_EQ(word(2), -176947);  // -2.7 * 65536, toward zero
  EXPECT_STREQ(text(3), "Color");
  EXPECT_EQ(word(4, 0), 16);
  EXPECT_EQ(word(4, 1), 8);
  EXPECT_STREQ(text(5), "a b");  // cut to size - 1
  EXPECT_TRUE(untouched(6));
  // Names match case-sensitively; matched lines never reach attach.
  EXPECT_EQ(g_lines, (std::vector<std::string>{"Count 5", "other line"}));
  EXPECT_NE(err.find("[sanei_config] sanei_configure_attach: incorrect type 4 for option press, "
                     "skipping option ...\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("[sanei_config] sanei_configure_attach: trying to attach with 'Count 5'\n"),
            std::string::npos);
  EXPECT_EQ(err.rfind("[sanei_config] sanei_configure_attach: exit\n"),
            err.size() - strlen("[sanei_config] sanei_configure_attach: exit\n"));
}

TEST_F(OptionSet, MissingWordsAtTheLineEndReadAsEmpty) {
  EXPECT_EQ(attach_file("pair 7\nname\ncount\n", &config_), SANE_STATUS_GOOD);
  EXPECT_EQ(word(4, 0), 7);
  EXPECT_EQ(word(4, 1), 0);
  EXPECT_STREQ(text(5), "");
  EXPECT_EQ(word(0), 0);
  EXPECT_TRUE(g_lines.empty());
}

TEST_F(OptionSet, NumbersOutsideTheWordRangeAreClamped) {
  EXPECT_EQ(attach_file("gamma 1e30\npair 99999999999 -99999999999\n", &config_), SANE_STATUS_GOOD);
  EXPECT_EQ(word(2), 2147483647);
  EXPECT_EQ(word(4, 0), 2147483647);
  EXPECT_EQ(word(4, 1), -2147483647 - 1);
  EXPECT_EQ(attach_file("gamma nan\n", &config_), SANE_STATUS_GOOD);
  EXPECT_EQ(word(2), 0);
}

TEST_F(OptionSet, BadValuesEndTheReading) {
  struct Case {
    const char *file;
    const char *message;
    int option;  // stays untouched
  } cases[] = {
      {"count 36\nlater\n",
       "[sanei_config] sanei_configure_attach: failed to parse option 'count', line 'count 36'\n",
       0},
      {"mode Colorful\nlater\n",
       "[sanei_config] sanei_configure_attach: failed to parse option 'mode', line "
       "'mode Colorful'\n",
       3},
      {"flag maybe\nlater\n",
       "[sanei_config] sanei_configure_attach: couldn't find a valid boolean value", 1},
      {"flag\nlater\n",
       "[sanei_config] sanei_configure_attach: couldn't find a valid boolean value", 1},
      {"count \"5\nlater\n",
       "[sanei_config] sanei_configure_attach: couldn't find a string to parse", 0},
      {"mode \"Gray\nlater\n",
       "[sanei_config] sanei_configure_attach: couldn't find a string value to parse", 3},
  };
  for (const Case &c : cases) {
    memset(storage_, 0x55, sizeof(storage_));
    std::string err = test_support::capture_stderr(
        [&] { EXPECT_EQ(attach_file(c.file, &config_), SANE_STATUS_INVAL) << c.file; });
    EXPECT_TRUE(untouched(c.option)) << c.file;
    EXPECT_TRUE(g_lines.empty()) << c.file;
    EXPECT_NE(err.find(c.message), std::string::npos) << c.file << "\n" << err;
  }
}

TEST_F(OptionSet, NoMemoryForAValueEndsTheReadingWithNoMem) {
  write_config("test.conf", "count 10\nlater\n");
  g_lines.clear();
  SANE_Status status = SANE_STATUS_GOOD;
  std::string err = test_support::capture_stderr([&] {
    failing_new::Scope no_memory;
    status = sanei_configure_attach("test.conf", &config_, collect);
  });
  EXPECT_EQ(status, SANE_STATUS_NO_MEM);
  EXPECT_TRUE(untouched(0));
  EXPECT_TRUE(g_lines.empty());
  EXPECT_NE(err.find("[sanei_config] sanei_configure_attach: out of memory\n"), std::string::npos)
      << err;
}

TEST_F(OptionSet, EarlierValuesStayAfterAFailure) {
  EXPECT_EQ(attach_file("count 10\ncount 101\ncount 20\n", &config_), SANE_STATUS_INVAL);
  EXPECT_EQ(word(0), 10);
}

}  // namespace
