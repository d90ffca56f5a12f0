// scanimage, loading the built library, scans from the simulated network scanner.
#include <math.h>
#include <pwd.h>

#include <gtest/gtest.h>

#include "backend/core/document_source.h"
#include "backend/core/wire_types.h"
#include "e2e/e2e_support.h"
#include "sim/scanner_sim_pattern.h"

namespace {

using namespace e2e;

// The frame the backend must produce for page `page` of what the simulator sent: the pattern,
// white margins (flatbed: top and left; feeder: all four), white fill for rows never sent.
Bytes expected_frame(Mode mode, int res, int width, int lines, int page, bool feeder, int rows_sent,
                     int threshold = 180) {
  // Margins are truncated to whole pixels, as the backend's must be to match. At 300 dpi the side
  // margin is 17 (from 17.7), the top is 23 (from 23.6) on the flatbed and 29 (from 29.5) in the
  // feeder.
  const int m = static_cast<int>(res * 1.5 / 25.4);
  const int top = feeder ? static_cast<int>(res * 2.5 / 25.4) : static_cast<int>(2.0 * res / 25.4);
  // The right and bottom margins are tested for the feeder only. A row index at or past rows_sent
  // is white in either case, which models a page that was cut short and filled.
  auto white = [&](int x, int y) {
    if (y < top || x < m) return true;
    if (feeder && (x >= width - m || y >= lines - m)) return true;
    return y >= rows_sent;
  };
  Bytes out;
  // Colour is three bytes per pixel in red, green, blue order, whatever layout the simulator was
  // told to send; the layout tests rest on this.
  if (mode == Mode::kColor) {
    out.reserve(static_cast<size_t>(width) * lines * 3);
    for (int y = 0; y < lines; ++y)
      for (int x = 0; x < width; ++x)
        for (int c = 0; c < 3; ++c)
          out.push_back(white(x, y) ? 255 : scanner_sim::colour_value(page, x, y, c));
    return out;
  }
  if (mode == Mode::kGray) {
    for (int y = 0; y < lines; ++y)
      for (int x = 0; x < width; ++x)
        out.push_back(white(x, y) ? 255 : scanner_sim::gray_value(page, x, y));
    return out;
  }
  // Lineart rows are padded to whole bytes, as PNM's packed format requires: 10 pixels take (10 +
  // 7) / 8 = 2 bytes.
  const int row_bytes = (width + 7) / 8;
  for (int y = 0; y < lines; ++y) {
    // Starting from zero makes the unused bits at the end of a row white, since a set bit is
    // black.
    Bytes row(static_cast<size_t>(row_bytes), 0);
    for (int x = 0; x < width; ++x) {
      // Rows never sent are filled with lineart white (0) directly.
      if (y >= rows_sent) break;
      uint8_t v = white(x, y) ? 255 : scanner_sim::gray_value(page, x, y);
      // Only values strictly below the threshold become black, so a margin pixel of 255 never
      // does. The leftmost pixel is the highest bit: x = 10 sets 0x80 >> 2 = 0x20 in byte 1.
      if (v < threshold) row[static_cast<size_t>(x / 8)] |= static_cast<uint8_t>(0x80 >> (x % 8));
    }
    out.insert(out.end(), row.begin(), row.end());
  }
  return out;
}

// One flatbed scan and what the simulator is told to do with it. An empty area passes no area
// options, so the backend's default window is scanned.
struct FlatbedCase {
  Mode mode;
  int resolution;
  std::vector<std::string> area;  // scanimage area options (mm)
  std::vector<std::string> sim;   // simulator options
  // Rows missing at the end of the page. The count goes to the simulator and is also taken off the
  // rows the expected frame holds; 0 means a whole page and leaves the option out.
  int short_rows;
};

class FlatbedScan : public ::testing::TestWithParam<FlatbedCase> {};

// The expected size comes from the window the backend really sent, not from the millimetres asked
// for, so rounding to the scanner's units does not have to be repeated here.
TEST_P(FlatbedScan, FrameMatchesThePagePixelForPixel) {
  const FlatbedCase &c = GetParam();
  std::vector<std::string> sim = c.sim;
  if (c.short_rows > 0) sim.insert(sim.end(), {"--short-rows", std::to_string(c.short_rows)});
  Simulator simulator(sim);
  ASSERT_TRUE(simulator.ready());
  std::vector<std::string> args = {
      "--mode", mode_name(c.mode), "--resolution", std::to_string(c.resolution), "--format=pnm",
      "-o",     "/tmp/page.pnm"};
  args.insert(args.end(), c.area.begin(), c.area.end());
  ScanRun run = scanimage(args);
  ASSERT_EQ(run.exit_code(), 0) << run.err;
  EXPECT_NE(run.err.find("[xelu_printer]"), std::string::npos) << "the project's library answered";

  auto cmds = commands(simulator.received());
  // The whole sequence is compared, so a repeated lock, a stray cancel or a missing unlock fails
  // the test even when the picture is right.
  EXPECT_EQ(codes(cmds),
            (std::vector<uint32_t>{e_LockScanner, e_SetDefaultSetting, e_GetScanJobSettings,
                                   e_SetScanJobSettings, e_StartScanJob, e_UnlockScanner}));
  SentSettings s = sent_settings(cmds);
  EXPECT_EQ(s.resolution, c.resolution);
  // Lineart asks for gray as well: the scanner sends gray values and the threshold is applied on
  // this side.
  EXPECT_EQ(s.color, c.mode == Mode::kColor ? 1 : 0);
  EXPECT_EQ(s.source, kDocFlatbed);
  EXPECT_EQ(s.word34, 0);
  // Words the backend does not write go back as the scanner gave them.
  for (int word : {0, 1, 2, 4, 5, 6, 7, 8, 9, 10, 11, 12})
    EXPECT_EQ(be32(&s.block[4 * word]), 0xA0000000u + static_cast<uint32_t>(word)) << word;
  EXPECT_EQ(be32(&s.block[0x58]), 1400u);  // the maximum window the scanner reported
  EXPECT_EQ(be32(&s.block[0x5c]), 850u);

  Pnm img;
  ASSERT_TRUE(parse_pnm(read_file("/tmp/page.pnm"), &img));
  // Window edges are in hundredths of an inch, and the division truncates: a width of 236 at 150
  // dpi is 354 pixels, and 235 at 75 dpi is 176, from 176.25.
  const int width = (s.right - s.left) * c.resolution / 100;
  const int lines = (s.bottom - s.top) * c.resolution / 100;
  EXPECT_EQ(img.width, width);
  EXPECT_EQ(img.height, lines);
  // The digit of the PNM header: P6 is colour, P5 gray and P4 packed bits.
  EXPECT_EQ(img.kind, c.mode == Mode::kColor ? '6' : c.mode == Mode::kGray ? '5' : '4');
  Bytes expected =
      expected_frame(c.mode, c.resolution, width, lines, 1, false, lines - c.short_rows);
  // Must stay an ASSERT: the loop below indexes img.data up to the expected size and would run
  // past a shorter page.
  ASSERT_EQ(img.data.size(), expected.size());
  size_t first_diff = 0;
  while (first_diff < expected.size() && img.data[first_diff] == expected[first_diff]) ++first_diff;
  // Comparing the offset gives a usable failure message, the place of the first wrong byte,
  // instead of a dump of two whole frames.
  EXPECT_EQ(first_diff, expected.size()) << "first differing byte";
  EXPECT_TRUE(backend_temp_files().empty());
}

// Small areas keep the high resolutions cheap: 60 by 40 mm is about 708 by 472 pixels at 300 dpi.
const std::vector<std::string> kSmall = {"-x", "60", "-y", "40"};
const std::vector<std::string> kTiny = {"-x", "25", "-y", "15"};

// The last value of each case is short_rows. The cases with 25 and 11 cover the fill of missing
// rows in both encodings, 0xFF bytes for gray and zero bits for lineart. The padded cases expect
// no trace of the extra pixels in the frame.
INSTANTIATE_TEST_SUITE_P(
    Layouts, FlatbedScan,
    ::testing::Values(
        FlatbedCase{Mode::kColor, 75, {}, {"--layout", "rgb"}, 0},
        FlatbedCase{Mode::kColor, 150, kSmall, {"--layout", "brg"}, 0},
        FlatbedCase{Mode::kColor, 150, kSmall, {"--layout", "brgm", "--pad", "4"}, 0},
        FlatbedCase{Mode::kColor, 300, kSmall, {"--layout", "xrgb", "--rows-per-block", "37"}, 0},
        FlatbedCase{Mode::kColor, 600, kTiny, {"--layout", "rgbdata"}, 0},
        FlatbedCase{Mode::kColor, 75, kSmall, {"--layout", "other", "--chunk", "1500"}, 0},
        FlatbedCase{Mode::kGray, 75, {}, {}, 0},
        FlatbedCase{Mode::kGray, 300, kSmall, {"--rows-per-block", "7", "--pad", "3"}, 25},
        FlatbedCase{Mode::kLineart, 150, kSmall, {}, 0},
        FlatbedCase{Mode::kLineart, 600, kTiny, {"--chunk", "3000"}, 11}));

// The simulator is given five pages but paper for three, so the batch has to end on the empty
// feeder and not on the page count.
TEST(FeederScan, BatchEndsWithOutOfDocumentsAfterTheLastPage) {
  Simulator simulator({"--pages", "5", "--paper", "3"});
  ASSERT_TRUE(simulator.ready());
  ScanRun run = scanimage({"--source", "Automatic Document Feeder", "--mode", "Gray",
                           "--resolution", "75", "--format=pnm", "--batch=/tmp/feed%d.pnm"});
  // Running out of paper after at least one page is the normal end of a batch, hence exit code 0
  // together with the message.
  EXPECT_EQ(run.exit_code(), 0) << run.err;
  EXPECT_NE(run.err.find("Document feeder out of documents"), std::string::npos) << run.err;
  auto cmds = commands(simulator.received());
  // One lock, one start and one unlock serve all three pages; a backend that started a new job per
  // page would fail here. The feeder is checked right after the lock, before settings are
  // exchanged.
  EXPECT_EQ(codes(cmds),
            (std::vector<uint32_t>{e_LockScanner, e_CheckADFStatus, e_SetDefaultSetting,
                                   e_GetScanJobSettings, e_SetScanJobSettings, e_StartScanJob,
                                   e_UnlockScanner}));
  SentSettings s = sent_settings(cmds);
  EXPECT_EQ(s.source, kDocFeeder);
  const int width = (s.right - s.left) * 75 / 100;
  const int lines = (s.bottom - s.top) * 75 / 100;
  for (int page = 1; page <= 3; ++page) {
    Pnm img;
    ASSERT_TRUE(parse_pnm(read_file("/tmp/feed" + std::to_string(page) + ".pnm"), &img)) << page;
    ASSERT_EQ(img.width, width);
    ASSERT_EQ(img.height, lines);
    EXPECT_TRUE(img.data == expected_frame(Mode::kGray, 75, width, lines, page, true, lines))
        << "page " << page;
  }
  EXPECT_FALSE(exists("/tmp/feed4.pnm"));
  EXPECT_TRUE(backend_temp_files().empty());
}

struct DuplexCase {
  Mode mode;
  std::vector<std::string> sim;
  // Selects the tolerant comparison, because decoded JPEG values are not exact.
  bool jpeg;
};

class DuplexScan : public ::testing::TestWithParam<DuplexCase> {};

// Both sides of every sheet come out as pages of their own: front, back, front, back.
TEST_P(DuplexScan, SheetsBecomeFrontAndBackPages) {
  const DuplexCase &c = GetParam();
  // Two sheets are loaded, and four pages are expected from them below.
  std::vector<std::string> sim = {"--pages", "2", "--paper", "2"};
  sim.insert(sim.end(), c.sim.begin(), c.sim.end());
  Simulator simulator(sim);
  ASSERT_TRUE(simulator.ready());
  // The device is named here, whereas the other tests in these sources that use this helper leave
  // it to the helper's default.
  ScanRun run = scanimage({"-d", "tcp 127.0.0.2 9200-TV8855ADN", "--source",
                           "Automatic Document Feeder(Duplex)", "--mode", mode_name(c.mode),
                           "--resolution", "75", "--format=pnm", "--batch=/tmp/duplex%d.pnm"});
  EXPECT_EQ(run.exit_code(), 0) << run.err;
  EXPECT_NE(run.err.find("Document feeder out of documents"), std::string::npos);
  SentSettings s = sent_settings(commands(simulator.received()));
  EXPECT_EQ(s.source, kDocFeederDuplex);
  const int width = (s.right - s.left) * 75 / 100;
  const int lines = (s.bottom - s.top) * 75 / 100;
  // The page number selects the pattern, and it counts sides: sheet one gives pages 1 and 2, sheet
  // two gives 3 and 4. Swapped or repeated sides therefore show up as wrong pixels.
  for (int page = 1; page <= 4; ++page) {
    Pnm img;
    ASSERT_TRUE(parse_pnm(read_file("/tmp/duplex" + std::to_string(page) + ".pnm"), &img)) << page;
    ASSERT_EQ(img.width, width);
    ASSERT_EQ(img.height, lines);
    Bytes expected = expected_frame(c.mode, 75, width, lines, page, true, lines);
    ASSERT_EQ(img.data.size(), expected.size());
    size_t close = 0;
    // The pattern is 0 or 255, so a difference below 96 accepts 0 to 95 for black and 160 to 255
    // for white. A pixel that flipped sides never counts as close. Uncompressed pages must match
    // exactly.
    for (size_t i = 0; i < expected.size(); ++i)
      if (c.jpeg ? abs(int(img.data[i]) - int(expected[i])) < 96 : img.data[i] == expected[i])
        ++close;
    if (c.jpeg) {
      EXPECT_GT(close, expected.size() * 97 / 100) << "page " << page;
    } else {
      EXPECT_EQ(close, expected.size()) << "page " << page;
    }
  }
  EXPECT_FALSE(exists("/tmp/duplex5.pnm"));
  EXPECT_TRUE(backend_temp_files().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Sheets, DuplexScan,
    ::testing::Values(DuplexCase{Mode::kGray, {"--rows-per-block", "100"}, false},
                      DuplexCase{Mode::kColor, {"--layout", "brg"}, false},
                      DuplexCase{Mode::kColor, {"--layout", "jpeg"}, true}));

// The feeder check comes before any settings are sent, so an empty feeder costs only lock, check
// and unlock, and no output file is made.
TEST(FeederScan, EmptyFeederReportsNoDocuments) {
  Simulator simulator({"--paper", "0"});
  ASSERT_TRUE(simulator.ready());
  ScanRun run = scanimage(
      {"--source", "Automatic Document Feeder", "--format=pnm", "--batch=/tmp/none%d.pnm"});
  EXPECT_NE(run.err.find("Document feeder out of documents"), std::string::npos) << run.err;
  EXPECT_FALSE(exists("/tmp/none1.pnm"));
  // No paper: the scanner is unlocked again and nothing else is asked.
  EXPECT_EQ(codes(commands(simulator.received())),
            (std::vector<uint32_t>{e_LockScanner, e_CheckADFStatus, e_UnlockScanner}));
}

// A fault in the feeder and how far the batch gets before it. The fault comes either from the
// simulator's options or from blocked_page, where 0 blocks nothing.
struct FeederFailureCase {
  std::vector<std::string> sim;  // the fault in a feeder of three sheets
  std::string message;
  int whole_pages;       // the pages sent before it
  int blocked_page = 0;  // a page whose files cannot be made: something else holds their names
};

void PrintTo(const FeederFailureCase &c, std::ostream *os) {
  for (const std::string &o : c.sim) *os << o << " ";
  if (c.blocked_page != 0) *os << "page file " << c.blocked_page << " blocked";
}

// Directories at the names of a page's file and its second try.
std::vector<std::string> page_file_names(int page) {
  // For page 2 these are /tmp/com.xelu_printer.2 and /tmp/com.xelu_printer.2_1. Both have to be
  // taken, since the backend moves on to the second name when the first is occupied.
  const std::string name = "/tmp/com.xelu_printer." + std::to_string(page);
  return {name, name + "_1"};
}

class FeederFailure : public ::testing::TestWithParam<FeederFailureCase> {};

// A failure between or within sheets ends the batch with its own status (and a non-zero exit),
// never as an empty feeder; every page the scanner sent before it is there, whole.
TEST_P(FeederFailure, EndsTheBatchWithItsStatusAfterWholePages) {
  const FeederFailureCase &c = GetParam();
  std::vector<std::string> sim = {"--pages", "3", "--paper", "3"};
  sim.insert(sim.end(), c.sim.begin(), c.sim.end());
  // Output of an earlier case must go first, or an old page could pass for a new one and the final
  // check for a missing file would fail without cause.
  for (int page = 1; page <= 7; ++page)
    unlink(("/tmp/fail" + std::to_string(page) + ".pnm").c_str());
  if (c.blocked_page != 0)
    for (const std::string &name : page_file_names(c.blocked_page)) mkdir(name.c_str(), 0700);
  Simulator simulator(sim);
  ASSERT_TRUE(simulator.ready());
  ScanRun run = scanimage({"--source", "Automatic Document Feeder", "--mode", "Gray",
                           "--resolution", "75", "--format=pnm", "--batch=/tmp/fail%d.pnm"});
  // The blocking directories are removed before the run is judged, so a failed assertion below
  // cannot leave them in the way of later scans.
  if (c.blocked_page != 0)
    for (const std::string &name : page_file_names(c.blocked_page)) rmdir(name.c_str());
  EXPECT_TRUE(run.exited_normally());
  EXPECT_NE(run.exit_code(), 0) << run.err;
  EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  // An empty feeder would look like the normal end of a batch, and the user would not learn that
  // sheets are missing.
  EXPECT_EQ(run.err.find("Document feeder out of documents"), std::string::npos) << run.err;
  SentSettings s = sent_settings(commands(simulator.received()));
  const int width = (s.right - s.left) * 75 / 100;
  const int lines = (s.bottom - s.top) * 75 / 100;
  for (int page = 1; page <= c.whole_pages; ++page) {
    Pnm img;
    ASSERT_TRUE(parse_pnm(read_file("/tmp/fail" + std::to_string(page) + ".pnm"), &img)) << page;
    ASSERT_EQ(img.width, width);
    ASSERT_EQ(img.height, lines);
    EXPECT_TRUE(img.data == expected_frame(Mode::kGray, 75, width, lines, page, true, lines))
        << "page " << page;
  }
  // The page on which the failure happened must not appear under its final name, where it would
  // pass for a complete one.
  EXPECT_FALSE(exists("/tmp/fail" + std::to_string(c.whole_pages + 1) + ".pnm"));
  EXPECT_TRUE(backend_temp_files().empty());
}

// The pair after --abort-page is the page and the code it fails with; codes 6 and 7 both have to
// read as a jam. whole_pages is one less than the failing page. The fourth value in one case
// blocks the files of page 2 while the simulator itself reports no fault.
INSTANTIATE_TEST_SUITE_P(
    Statuses, FeederFailure,
    ::testing::Values(FeederFailureCase{{"--abort-page", "2,6"}, "Document feeder jammed", 1},
                      FeederFailureCase{{"--abort-page", "3,7"}, "Document feeder jammed", 2},
                      FeederFailureCase{{"--abort-page", "2,8"}, "Scanner cover is open", 1},
                      FeederFailureCase{{"--abort-page", "2,4"}, "Invalid argument", 1},
                      // The second page's file cannot be made.
                      FeederFailureCase{{}, "Invalid argument", 1, 2},
                      // The device goes away halfway through the second sheet.
                      FeederFailureCase{
                          {"--drop-page", "2", "--rows-per-block", "10"}, "Invalid argument", 1}));

// A JPEG page in colour or gray. Its size and content are judged against the same expected frame
// as uncompressed scans, only with a tolerance.
struct JpegCase {
  Mode mode;
  std::vector<std::string> sim;
};

class JpegScan : public ::testing::TestWithParam<JpegCase> {};

TEST_P(JpegScan, DecodedPageIsCloseToThePattern) {
  const JpegCase &c = GetParam();
  Simulator simulator(c.sim);
  ASSERT_TRUE(simulator.ready());
  ScanRun run = scanimage({"--mode", mode_name(c.mode), "--resolution", "150", "--format=pnm", "-o",
                           "/tmp/jpeg.pnm", "-x", "60", "-y", "40"});
  ASSERT_EQ(run.exit_code(), 0) << run.err;
  SentSettings s = sent_settings(commands(simulator.received()));
  const int width = (s.right - s.left) * 150 / 100;
  const int lines = (s.bottom - s.top) * 150 / 100;
  Pnm img;
  // Parsing and both dimensions are asserted before the pixels, since the comparison assumes that
  // equal offsets mean equal positions.
  ASSERT_TRUE(parse_pnm(read_file("/tmp/jpeg.pnm"), &img));
  ASSERT_EQ(img.width, width);
  ASSERT_EQ(img.height, lines);
  Bytes expected = expected_frame(c.mode, 150, width, lines, 1, false, lines);
  ASSERT_EQ(img.data.size(), expected.size());
  // JPEG is lossy and the tone curve stretches small errors: most pixels stay on their side.
  size_t close = 0;
  for (size_t i = 0; i < expected.size(); ++i)
    if (abs(int(img.data[i]) - int(expected[i])) < 96) ++close;
  // Up to about 3 percent of the bytes may stray, which leaves room for blurred edges; a shifted
  // or wrongly coloured page moves far more than that.
  EXPECT_GT(close, expected.size() * 97 / 100);
  EXPECT_TRUE(backend_temp_files().empty());
}

// The second colour case repeats the first with --jpeg-rows and --chunk set, and the same picture
// has to come out.
INSTANTIATE_TEST_SUITE_P(Pages, JpegScan,
                         ::testing::Values(JpegCase{Mode::kColor, {"--layout", "jpeg"}},
                                           JpegCase{Mode::kColor,
                                                    {"--layout", "jpeg", "--jpeg-rows", "100",
                                                     "--chunk", "5000"}},
                                           JpegCase{Mode::kGray, {"--gray-jpeg"}}));

struct FaultCase {
  std::vector<std::string> sim;
  std::string message;
  // The complete list of commands expected, or empty where the sequence is not checked.
  std::vector<uint32_t> commands;
};

class DeviceFault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(DeviceFault, IsReportedByItsStatusText) {
  const FaultCase &c = GetParam();
  Simulator simulator(c.sim);
  ASSERT_TRUE(simulator.ready());
  ScanRun run = scanimage({"--format=pnm", "-o", "/tmp/fault.pnm", "-x", "30", "-y", "30"});
  // A crash would also give a failing status, so ending by exit and not by a signal is checked
  // separately.
  EXPECT_TRUE(run.exited_normally());
  EXPECT_NE(run.exit_code(), 0);
  EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  if (!c.commands.empty()) {
    EXPECT_EQ(codes(commands(simulator.received())), c.commands);
  }
  EXPECT_TRUE(backend_temp_files().empty());
}

// A refused lock ends with the lock command alone: nothing was gained, so no unlock is sent. Once
// the lock is held, a failed start or page still runs through the six commands of an ordinary
// flatbed scan, with the unlock last. With --lock 33 the backend sends one further command before
// it reports the scanner as busy.
INSTANTIATE_TEST_SUITE_P(
    Statuses, DeviceFault,
    ::testing::Values(
        FaultCase{{"--lock", "6"}, "Document feeder jammed", {0}},
        FaultCase{{"--lock", "8"}, "Scanner cover is open", {0}},
        FaultCase{{"--lock", "33", "--jobinfo", "2"},
                  "Device busy",
                  {e_LockScanner, e_SetJobInformation}},
        FaultCase{{"--lock", "12"}, "Invalid argument", {0}},
        FaultCase{{"--abort-page", "1,7"}, "Document feeder jammed", {0, 8, 6, 7, 2, 1}},
        FaultCase{{"--abort-page", "1,8"}, "Scanner cover is open", {0, 8, 6, 7, 2, 1}},
        FaultCase{{"--start", "1"}, "Invalid argument", {0, 8, 6, 7, 2, 1}},
        // The device goes away halfway through the page: the job cannot go on.
        FaultCase{{"--drop-page", "1", "--rows-per-block", "10"}, "Invalid argument", {}},
        // A JPEG page whose coded data breaks off: an error, not a page of made-up pixels, and
        // the scanner is released.
        FaultCase{{"--layout", "jpeg", "--jpeg-scan-bytes", "2000"},
                  "Error during device I/O",
                  {0, 8, 6, 7, 2, 1}}));

// The simulator gives three lock answers in turn. The first two make the backend ask again; the
// third leads to e_SetJobInformation, and its answer 0 lets the scan go on without a fourth lock.
// The same third answer with job information 2 is the busy case of DeviceFault.
TEST(BusyScanner, LockIsRetriedUntilTheScannerIsFree) {
  Simulator simulator({"--lock", "2,c3,33", "--jobinfo", "0"});
  ASSERT_TRUE(simulator.ready());
  ScanRun run = scanimage(
      {"--format=pnm", "-o", "/tmp/busy.pnm", "-x", "20", "-y", "20", "--resolution", "75"});
  EXPECT_EQ(run.exit_code(), 0) << run.err;
  EXPECT_EQ(codes(commands(simulator.received())),
            (std::vector<uint32_t>{e_LockScanner, e_LockScanner, e_LockScanner, e_SetJobInformation,
                                   e_SetDefaultSetting, e_GetScanJobSettings, e_SetScanJobSettings,
                                   e_StartScanJob, e_UnlockScanner}));
}

// scanimage runs as root and another user has a file at the first page's name: the scan takes
// the page's second name, and the other user's file stays exactly as it was.
TEST(ForeignFile, AnotherUsersFileAtThePageNameIsLeftAlone) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a file to another user takes root";
  const passwd *nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  const char *page = "/tmp/com.xelu_printer.1";
  // The temporary stream is destroyed at the end of this statement, so the text is written and the
  // file closed before its owner changes.
  std::ofstream(page) << "another user's file";
  ASSERT_EQ(chown(page, nobody->pw_uid, nobody->pw_gid), 0);
  // Permission bits do not hold root back, so the mode alone would not keep a scan running as root
  // from writing here.
  ASSERT_EQ(chmod(page, 0640), 0);
  struct stat before;
  // lstat does not follow links, so a symbolic link put in the file's place would be seen as a
  // change.
  ASSERT_EQ(lstat(page, &before), 0);

  Simulator simulator({});
  ASSERT_TRUE(simulator.ready());
  ScanRun run = scanimage({"--mode", "Gray", "--resolution", "75", "--format=pnm", "-o",
                           "/tmp/foreign.pnm", "-x", "20", "-y", "20"});
  EXPECT_EQ(run.exit_code(), 0) << run.err;
  Pnm img;
  EXPECT_TRUE(parse_pnm(read_file("/tmp/foreign.pnm"), &img));
  struct stat after;
  ASSERT_EQ(lstat(page, &after), 0);
  // The same inode shows that the file was not deleted and made again; owner, mode and content
  // show that it was not altered in place.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_uid, nobody->pw_uid);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(read_file(page), "another user's file");
  // The test's own file is removed first, so the check that follows concerns what the scan left
  // behind.
  unlink(page);
  EXPECT_TRUE(backend_temp_files().empty());
}

TEST(Cancel, SigintEndsTheJobJoinsTheThreadAndLeavesNoFile) {
  // The delay and the small blocks of 4 rows stretch the page out, so that the interrupt arrives
  // while data is still coming.
  Simulator simulator({"--delay-ms", "5", "--rows-per-block", "4", "--on-cancel", "abort:2"});
  ASSERT_TRUE(simulator.ready());
  ScanRun run = scanimage(
      {"--mode", "Gray", "--resolution", "300", "--format=pnm", "-o", "/tmp/cancel.pnm"},
      [](pid_t pid) {
        // Interrupt once page bytes are flowing to the front end.
        struct stat st;
        // Waits up to 3000 times 10 ms, or 30 s, and then interrupts even if the size was never
        // reached, so the test cannot wait here for ever. At 300 dpi, 20000 bytes are about eight
        // gray rows, well past the PNM header.
        for (int i = 0; i < 3000; ++i) {
          if (stat("/tmp/cancel.pnm", &st) == 0 && st.st_size > 20000) break;
          usleep(10000);
        }
        kill(pid, SIGINT);
      },
      4);
  EXPECT_TRUE(run.exited_normally())
      << run.err.substr(run.err.size() > 4000 ? run.err.size() - 4000 : 0);
  // The first text is the status scanimage reports. The other two come from the backend's debug
  // output and show that the reading thread was joined and that sane_cancel came back.
  EXPECT_NE(run.err.find("Operation was cancelled"), std::string::npos);
  EXPECT_NE(run.err.find("***pthread_join***"), std::string::npos);
  EXPECT_NE(run.err.find("sane_cancel return"), std::string::npos);
  auto c = codes(commands(simulator.received()));
  // Guards the step back from the end below, which would be undefined on a shorter list.
  ASSERT_GE(c.size(), 2u);
  // The cancel must come before the unlock, and nothing may follow: the scanner is told to drop
  // the job while the lock is still held.
  EXPECT_EQ(std::vector<uint32_t>(c.end() - 2, c.end()),
            (std::vector<uint32_t>{e_CancelScanJob, e_UnlockScanner}));
  EXPECT_TRUE(backend_temp_files().empty());
}

}  // namespace
