// The parts of the discovery that need no second network: the request bytes, the model text
// extraction, the series tests (the model table's and a given list), and a host whose only
// interface is "lo".
#include <ifaddrs.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/slp_request.h"
#include "support/debug.h"
#include "transport/supported_discovery.h"

namespace {

TEST(SlpRequest, IsTheAttributeRequestForRawTcpPrinters) {
  const std::string expected =
      nettest::slp_attr_request("service:printer:raw-tcp", "DEFAULT", 0x31CC);
  // 12 bytes of fixed header, 4 for the language and 40 of body: 2 + (2 + 23) + (2 + 7) + 2 + 2.
  ASSERT_EQ(expected.size(), 56u);
  // sizeof takes in the whole array, so a surplus byte at its end fails the comparison too.
  EXPECT_EQ(
      nettest::to_hex(std::string(reinterpret_cast<const char *>(requestCmd2), sizeof requestCmd2)),
      nettest::to_hex(expected));
}

// One call of findPrintName with its expected return value and model text. A length shorter than
// the reply checks that the bytes beyond it are ignored.
struct NameCase {
  const char *what;
  std::string reply;
  int length;  // -1: the whole reply
  int result;
  const char *model;  // nullptr: the model buffer is not written
};

// The result counts the bytes between key and end mark, and the end mark must lie within the 32
// bytes after the key. With 31 letters the ';' is the 32nd byte and the result is 31; with 32
// letters it is the 33rd and the result is 0. For "QT", NUL, "RX" the result is 5, although the
// model reads as "QT".
TEST(FindPrintName, Cases) {
  // The length is given because the text holds NUL bytes. "en" is a literal of its own, since the
  // 'e' would otherwise be read as part of the hex escape before it.
  const std::string header(
      "\x02\x07\x00\x00\x50\x00\x00\x00\x00\x00\x31\xcc\x00\x02"
      "en",
      16);
  const std::string nul_run(6, '\0');
  const std::vector<NameCase> cases = {
      {"plain", "MDL:QTRX7700ADN;", -1, 11, "QTRX7700ADN"},
      {"after an SLP header", header + "(id=MFG:XELU;MDL:QTRX6400N;CLS:PRINTER;)", -1, 9,
       "QTRX6400N"},
      {"NUL bytes right before the key", "MFG:XELU;" + nul_run + "MDL:QTRX8100ADN;", -1, 11,
       "QTRX8100ADN"},
      {"first key wins", "MDL:A1;MDL:B2;", -1, 2, "A1"},
      {"no key", header + "MFG:XELU;CLS:PRINTER;", -1, 0, nullptr},
      {"end right after the key", "MDL:;", -1, 0, ""},
      {"no end within 32 bytes", "MDL:" + std::string(40, 'x'), -1, 0, nullptr},
      {"end as the 32nd byte", "MDL:" + std::string(31, 'y') + ";", -1, 31, nullptr},
      {"end just past the window", "MDL:" + std::string(32, 'y') + ";", -1, 0, nullptr},
      {"key at the very end", "abcMDL:", -1, 0, nullptr},
      {"NUL first in the window", std::string("MDL:\0QTRX;", 10), -1, 0, nullptr},
      {"NUL inside the model", std::string("MDL:QT\0RX;", 10), -1, 5, "QT"},
      {"end beyond the given length", "MDL:QTRX7700ADN;", 10, 0, nullptr},
      {"key cut by the given length", "xxMDL:Q;", 4, 0, nullptr},
  };
  for (const NameCase &c : cases) {
    SCOPED_TRACE(c.what);
    // Length 10 cuts "MDL:QTRX7700ADN;" to "MDL:QTRX77", which has no end mark.
    const int length = c.length < 0 ? static_cast<int>(c.reply.size()) : c.length;
    // Exactly the datagram's bytes, so that any read past them is caught.
    std::unique_ptr<char[]> reply(new char[c.reply.size()]);
    memcpy(reply.get(), c.reply.data(), c.reply.size());
    char model[1024];
    // The marker tells a buffer left alone from one set to an empty string; both come with result
    // 0.
    strcpy(model, "untouched");
    EXPECT_EQ(findPrintName(reply.get(), length, "MDL:", ";", model), c.result);
    if (c.model != nullptr) {
      EXPECT_STREQ(model, c.model);
    } else if (c.result == 0) {
      EXPECT_STREQ(model, "untouched");
    } else {
      // Reached by the case with 31 letters, where the length of the model is compared instead of
      // its text.
      EXPECT_EQ(strlen(model), static_cast<size_t>(c.result));
    }
  }
}

TEST(FindPrintName, FullDatagramWithoutNulIsReadWithinItsLength) {
  sanei_debug_xelu_printer = 4;  // the debug line prints the reply as text
  testing::internal::CaptureStderr();
  std::unique_ptr<char[]> junk(new char[1024]);
  // The values run from '!' to 'z' and start again, so there is no NUL, and "MDL:" cannot occur
  // because each byte is followed by its successor or by '!'.
  for (int i = 0; i < 1024; ++i) junk[i] = static_cast<char>('!' + i % 90);
  char model[1024] = {};
  EXPECT_EQ(findPrintName(junk.get(), 1024, "MDL:", ";", model), 0);
  // Puts the end mark on the very last byte of the datagram, where it must still be found.
  memcpy(junk.get() + 1024 - 7, "MDL:Q7;", 7);
  EXPECT_EQ(findPrintName(junk.get(), 1024, "MDL:", ";", model), 2);
  EXPECT_STREQ(model, "Q7");
  const std::string log = testing::internal::GetCapturedStderr();
  sanei_debug_xelu_printer = 0;
  // The reply is printed up to its length and no further.
  const std::string printed = "printNameIn = " + std::string(junk.get(), 1024) + ", len = 1024";
  // The text was built after the key was copied in, so it matches the line of the second call. The
  // ", len = 1024" right behind the reply shows where the printing stopped.
  EXPECT_NE(log.find(printed), std::string::npos);
}

// The match is case-sensitive and may start anywhere in the model text, as "XELU QTRX7700 plus"
// shows. "QTRX7707" alone is refused although "QTRX7707ADN" is accepted.
TEST(IsSupportedSeries, Cases) {
  struct Case {
    const char *model;
    bool supported;
  };
  const Case cases[] = {
      {"QTRX7700ADN", true}, {"QTRX6400N", true},          {"QTRX8100ADN", true},
      {"QTRX7707ADN", true}, {"XELU QTRX7700 plus", true}, {"qtrx7700adn", false},
      {"QTRX770", false},    {"QTRX7707", false},          {"R5365", false},
      {"", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.model);
    EXPECT_EQ(IsSupportedSeries(c.model), c.supported);
  }
}

// The discovery keeps the series its caller names, not the model table's.
TEST(ModelOfSeries, KeepsTheGivenSeriesOnly) {
  // A null pointer ends each list. An empty list, a null list and a null model all have to give
  // false.
  const char *const other_series[] = {"R5365", "WS66", nullptr};
  const char *const no_series[] = {nullptr};
  struct Case {
    const char *model;
    const char *const *series;
    bool kept;
  };
  const Case cases[] = {
      {"R5365", other_series, true},        {"XELU WS6610 plus", other_series, true},
      {"QTRX7700ADN", other_series, false}, {"r5365", other_series, false},
      {"QTRX7700ADN", no_series, false},    {"QTRX7700ADN", nullptr, false},
      {nullptr, other_series, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.model != nullptr ? c.model : "(null)");
    EXPECT_EQ(model_of_series(c.model, c.series), c.kept);
  }
}

// "WS66" is tried first and leaves no line; the match with "R53" writes one. The second model
// matches nothing and leaves just its opening line. The whole log is compared, spelling and double
// spaces included, so rewording the debug output breaks this test.
TEST(ModelOfSeries, WritesTheLinesOfTheSeriesTest) {
  const char *const series[] = {"WS66", "R53", nullptr};
  sanei_debug_xelu_printer = 4;
  testing::internal::CaptureStderr();
  EXPECT_TRUE(model_of_series("R5365DN", series));
  EXPECT_FALSE(model_of_series("QTRX7700ADN", series));
  const std::string log = testing::internal::GetCapturedStderr();
  sanei_debug_xelu_printer = 0;
  EXPECT_EQ(log,
            "[xelu_printer] [IsSupportedSeries]  atchPrintName is R5365DN \n"
            "[xelu_printer] IsSupportedSeries: supported scanner: R53 serial.\n"
            "[xelu_printer] [IsSupportedSeries]  atchPrintName is QTRX7700ADN \n");
}

TEST(SearchNetMfp, HostWithOnlyLoopback) {
  // The test runner's namespace holds "lo" alone.
  ifaddrs *list = nullptr;
  // The list can name an interface several times, once per address, so every entry is checked
  // instead of counting them.
  ASSERT_EQ(getifaddrs(&list), 0);
  bool only_lo = true;
  for (ifaddrs *entry = list; entry != nullptr; entry = entry->ifa_next)
    only_lo = only_lo && strcmp(entry->ifa_name, "lo") == 0;
  freeifaddrs(list);
  if (!only_lo) GTEST_SKIP() << "needs a namespace with \"lo\" only";

  std::vector<printer_info> records(kMaxDiscoveredPrinters);
  // The old values in the records and in p_cnt show what the call resets and what it leaves alone.
  strcpy(records[0].ip, "stale");
  strcpy(records[1].ip, "kept");
  p_cnt = 5;
  sanei_debug_xelu_printer = 3;
  testing::internal::CaptureStderr();
  search_net_mfp(records.data());
  const std::string log = testing::internal::GetCapturedStderr();
  sanei_debug_xelu_printer = 0;
  EXPECT_EQ(p_cnt, 0);
  EXPECT_STREQ(records[0].ip, "") << "record 0 is cleared";
  EXPECT_STREQ(records[1].ip, "kept") << "the caller clears the others";
  // "lo" is not counted as an interface to probe, hence the 0.
  EXPECT_EQ(log,
            "[xelu_printer] search_net_mfp: start.\n"
            "[xelu_printer] search_net_mfp: interface num: 0\n"
            "[xelu_printer] search_net_mfp: exit.\n");
}

}  // namespace
