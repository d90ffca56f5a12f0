// scanimage batches on the duplex feeder: every sheet becomes a front and a back page, in that
// order, at 300 dpi as sent and at 200 dpi resized from the 300 dpi data the scanner is asked for.
#include <algorithm>

#include <gtest/gtest.h>

#include "backend/core/document_source.h"
#include "backend/core/wire_types.h"
#include "e2e/e2e_support.h"
#include "sim/scanner_sim_pattern.h"

namespace {

using namespace e2e;

constexpr const char *kDuplexDevice = "tcp 127.0.0.2 9200-TV8855ADN";
constexpr const char *kDuplexSource = "Automatic Document Feeder(Duplex)";
constexpr int kSheets = 2;

// What the simulator sent for one side: its page number, the image kind and the rows sent.
struct Side {
  int page;
  bool jpeg;  // the simulator's exact JPEG images (gray ones in the block pattern)
  int in_width, in_rows;
};

uint8_t sent_value(Mode mode, const Side &side, int x, int y, int channel) {
  if (mode == Mode::kColor) return scanner_sim::colour_value(side.page, x, y, channel);
  return side.jpeg ? scanner_sim::block_gray_value(side.page, x, y)
                   : scanner_sim::gray_value(side.page, x, y);
}

// The frame of one side: at 300 dpi the rows as sent with white fill after them; at 200 dpi the
// sent rows sampled by nearest neighbour (single-precision factors, truncated) over the whole
// frame. Then the feeder's white margins on all four edges, and for lineart the threshold (the
// pattern is 0 or 255, so any threshold splits it alike).
Bytes expected_frame(Mode mode, int resolution, int frame_width, int lines, const Side &side) {
  const bool resized = resolution == 200;
  const int bpl = mode == Mode::kColor  ? frame_width * 3
                  : mode == Mode::kGray ? frame_width
                                        : (frame_width + 7) / 8;
  // The resize works on 8-bit rows of whole bytes; lineart is thresholded after it.
  const int out_w = resized && mode == Mode::kLineart ? bpl * 8 : frame_width;
  const float xs = static_cast<float>(side.in_width) / static_cast<float>(out_w);
  const float ys = static_cast<float>(side.in_rows) / static_cast<float>(lines);
  const int m = static_cast<int>(resolution * 1.5 / 25.4);
  const int top = static_cast<int>(resolution * 2.5 / 25.4);
  // -1: a row never sent, filled white afterwards.
  auto value = [&](int x, int y, int channel) -> int {
    if (!resized && y >= side.in_rows) return -1;
    if (y < top || x < m || x >= out_w - m || y >= lines - m) return 255;
    if (!resized) return sent_value(mode, side, x, y, channel);
    if (side.in_rows == 0) return 255;  // nothing to sample: white
    return sent_value(mode, side, static_cast<int>(static_cast<float>(x) * xs),
                      static_cast<int>(static_cast<float>(y) * ys), channel);
  };
  Bytes out;
  out.reserve(static_cast<size_t>(bpl) * lines);
  for (int y = 0; y < lines; ++y) {
    if (mode == Mode::kLineart) {
      Bytes row(static_cast<size_t>(bpl), 0);
      for (int x = 0; x < frame_width; ++x)
        if (value(x, y, 0) == 0)
          row[static_cast<size_t>(x / 8)] |= static_cast<uint8_t>(0x80 >> (x % 8));
      out.insert(out.end(), row.begin(), row.end());
      continue;
    }
    for (int x = 0; x < frame_width; ++x)
      for (int c = 0; c < (mode == Mode::kColor ? 3 : 1); ++c) {
        const int v = value(x, y, c);
        out.push_back(static_cast<uint8_t>(v < 0 ? 255 : v));
      }
  }
  return out;
}

size_t first_difference(const Bytes &a, const Bytes &b) {
  size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  return i;
}

ScanRun duplex_scan(Mode mode, int resolution, const std::string &batch, int debug_level = 1) {
  return scanimage(
      {"-d", kDuplexDevice, "--source", kDuplexSource, "--mode", mode_name(mode), "--resolution",
       std::to_string(resolution), "-x", "60", "-y", "70", "--format=pnm", "--batch=" + batch},
      debug_level);
}

struct DuplexCase {
  Mode mode;
  int resolution;
  std::vector<std::string> sim;  // simulator options beyond the sheets
  bool jpeg;
  int back_short_rows;
  int back_short_from = 1;  // the first sheet whose back side is short
};

void PrintTo(const DuplexCase &c, std::ostream *os) {
  *os << mode_name(c.mode) << " " << c.resolution << " dpi" << (c.jpeg ? " JPEG" : "");
  for (const std::string &o : c.sim) *os << " " << o;
  if (c.back_short_rows != 0)
    *os << " back short by " << c.back_short_rows << " from sheet " << c.back_short_from;
}

class DuplexBatch : public ::testing::TestWithParam<DuplexCase> {};

TEST_P(DuplexBatch, PagesComeFrontBackFrontBackPixelForPixel) {
  const DuplexCase &c = GetParam();
  std::vector<std::string> sim = {"--pages", std::to_string(kSheets), "--paper",
                                  std::to_string(kSheets)};
  sim.insert(sim.end(), c.sim.begin(), c.sim.end());
  if (c.jpeg) sim.push_back("--jpeg-exact");
  if (c.back_short_rows != 0)
    sim.insert(sim.end(), {"--back-short-rows", std::to_string(c.back_short_rows) + "," +
                                                    std::to_string(c.back_short_from)});
  Simulator simulator(sim);
  ASSERT_TRUE(simulator.ready());
  ScanRun run = duplex_scan(c.mode, c.resolution, "/tmp/duplex%d.pnm");
  EXPECT_EQ(run.exit_code(), 0) << run.err;
  EXPECT_NE(run.err.find("[xelu_printer]"), std::string::npos) << "the project's library answered";
  EXPECT_NE(run.err.find("Document feeder out of documents"), std::string::npos) << run.err;

  const SentSettings w = sent_settings(simulator.received());
  EXPECT_EQ(w.source, kDocFeederDuplex);
  EXPECT_EQ(w.resolution, 300);  // 200 dpi is made from 300 dpi data
  const int sent_width = (w.right - w.left) * 300 / 100;
  const int sent_rows = (w.bottom - w.top) * 300 / 100;
  const int width = (w.right - w.left) * c.resolution / 100;
  const int lines = (w.bottom - w.top) * c.resolution / 100;
  for (int page = 1; page <= 2 * kSheets; ++page) {
    SCOPED_TRACE(testing::Message() << "page " << page);
    const bool short_back = page % 2 == 0 && (page + 1) / 2 >= c.back_short_from;
    const Side side{page, c.jpeg, sent_width,
                    short_back ? std::max(0, sent_rows - c.back_short_rows) : sent_rows};
    Pnm img;
    ASSERT_TRUE(parse_pnm(read_file("/tmp/duplex" + std::to_string(page) + ".pnm"), &img));
    EXPECT_EQ(img.kind, c.mode == Mode::kColor ? '6' : c.mode == Mode::kGray ? '5' : '4');
    ASSERT_EQ(img.width, width);
    ASSERT_EQ(img.height, lines);
    const Bytes expected = expected_frame(c.mode, c.resolution, width, lines, side);
    ASSERT_EQ(img.data.size(), expected.size());
    EXPECT_EQ(first_difference(img.data, expected), expected.size()) << "first differing byte";
  }
  EXPECT_FALSE(exists("/tmp/duplex" + std::to_string(2 * kSheets + 1) + ".pnm"));
  EXPECT_TRUE(backend_temp_files().empty());
}

// Side orders: "fb" alternates, "b" sends the whole back first, "fbb" and "bbf" mix unevenly;
// small blocks and JPEG events of a few kilobytes split every side over many data events.
INSTANTIATE_TEST_SUITE_P(
    Sheets, DuplexBatch,
    ::testing::Values(
        DuplexCase{Mode::kColor, 300, {"--rows-per-block", "50"}, false, 0},
        DuplexCase{Mode::kColor,
                   300,
                   {"--layout", "brg", "--side-order", "bbf", "--rows-per-block", "33"},
                   false,
                   0},
        DuplexCase{Mode::kGray, 300, {"--side-order", "b", "--rows-per-block", "64"}, false, 0},
        DuplexCase{
            Mode::kLineart, 300, {"--side-order", "fbb", "--rows-per-block", "90"}, false, 0},
        DuplexCase{Mode::kColor,
                   300,
                   {"--layout", "jpeg", "--side-order", "bf", "--jpeg-event-bytes", "4000"},
                   true,
                   0},
        DuplexCase{Mode::kGray, 300, {"--gray-jpeg", "--jpeg-event-bytes", "3000"}, true, 0},
        DuplexCase{Mode::kLineart,
                   300,
                   {"--gray-jpeg", "--side-order", "b", "--jpeg-event-bytes", "2500"},
                   true,
                   0},
        DuplexCase{Mode::kColor, 200, {"--side-order", "bf", "--rows-per-block", "40"}, false, 0},
        DuplexCase{Mode::kGray, 200, {"--side-order", "ffb", "--rows-per-block", "70"}, false, 0},
        DuplexCase{Mode::kLineart, 200, {"--side-order", "b", "--rows-per-block", "45"}, false, 0},
        DuplexCase{Mode::kColor,
                   200,
                   {"--layout", "jpeg", "--side-order", "fbb", "--jpeg-event-bytes", "5000"},
                   true,
                   0},
        DuplexCase{Mode::kGray,
                   200,
                   {"--gray-jpeg", "--side-order", "bf", "--jpeg-event-bytes", "2000"},
                   true,
                   0},
        DuplexCase{Mode::kLineart, 200, {"--gray-jpeg", "--jpeg-event-bytes", "3000"}, true, 0},
        // A back side shorter than the page: the rows it lacks come out white.
        DuplexCase{Mode::kGray, 300, {"--rows-per-block", "64"}, false, 100},
        DuplexCase{Mode::kLineart, 300, {"--side-order", "b", "--rows-per-block", "30"}, false, 77},
        DuplexCase{Mode::kColor, 300, {"--layout", "jpeg", "--jpeg-event-bytes", "6000"}, true, 90},
        // The second sheet brings no back-side data at all: its back page is white, never the
        // back of the sheet before.
        DuplexCase{Mode::kGray, 300, {"--rows-per-block", "100"}, false, 100000, 2},
        DuplexCase{Mode::kLineart, 300, {"--gray-jpeg"}, true, 100000, 2},
        DuplexCase{Mode::kColor, 200, {"--rows-per-block", "100"}, false, 100000, 2},
        DuplexCase{Mode::kGray, 200, {"--gray-jpeg"}, true, 100000, 2},
        // A back side longer than the page: at 300 dpi the page keeps its own rows; at 200 dpi
        // all rows sent are resized into the frame.
        DuplexCase{Mode::kGray, 300, {"--side-order", "bf", "--rows-per-block", "64"}, false, -300},
        DuplexCase{Mode::kColor, 300, {"--layout", "jpeg"}, true, -200},
        DuplexCase{Mode::kColor, 200, {"--rows-per-block", "64"}, false, -240},
        DuplexCase{Mode::kLineart, 200, {"--gray-jpeg"}, true, -150}));

struct BrokenSideCase {
  Mode mode;
  int resolution;
  std::vector<std::string> sim;
};

void PrintTo(const BrokenSideCase &c, std::ostream *os) {
  *os << mode_name(c.mode) << " " << c.resolution << " dpi";
  for (const std::string &o : c.sim) *os << " " << o;
}

class DuplexBrokenSide : public ::testing::TestWithParam<BrokenSideCase> {};

// The back side's JPEG stream breaks off: the job fails with a status at the end of that sheet,
// the scanner is released (the backend records every release in its tick file) and no file is
// left.
TEST_P(DuplexBrokenSide, CutJpegSideFailsTheJobAndReleasesTheScanner) {
  const BrokenSideCase &c = GetParam();
  std::vector<std::string> sim = {"--pages",           "2",   "--paper", "2", "--jpeg-exact",
                                  "--back-jpeg-bytes", "3000"};
  sim.insert(sim.end(), c.sim.begin(), c.sim.end());
  Simulator simulator(sim);
  ASSERT_TRUE(simulator.ready());
  ScanRun run = duplex_scan(c.mode, c.resolution, "/tmp/broken%d.pnm");
  EXPECT_TRUE(run.exited_normally());
  EXPECT_NE(run.exit_code(), 0);
  EXPECT_NE(run.err.find("Error during device I/O"), std::string::npos) << run.err;
  EXPECT_TRUE(exists("/tmp/com.xelu_printer.unlockTick")) << "the scanner was released";
  EXPECT_FALSE(exists("/tmp/broken3.pnm"));
  EXPECT_TRUE(backend_temp_files().empty());
}

INSTANTIATE_TEST_SUITE_P(Sheets, DuplexBrokenSide,
                         ::testing::Values(BrokenSideCase{Mode::kColor, 300, {"--layout", "jpeg"}},
                                           BrokenSideCase{Mode::kGray, 300, {"--gray-jpeg"}},
                                           BrokenSideCase{
                                               Mode::kColor, 200, {"--layout", "jpeg"}}));

struct FailureCase {
  Mode mode;
  int resolution;
  std::vector<std::string> sim;  // the fault in a feeder of three sheets
  bool jpeg;
  std::string message;
  int whole_pages;  // the pages sent before it
};

void PrintTo(const FailureCase &c, std::ostream *os) {
  *os << mode_name(c.mode) << " " << c.resolution << " dpi";
  for (const std::string &o : c.sim) *os << " " << o;
}

class DuplexFailure : public ::testing::TestWithParam<FailureCase> {};

// A failure after the first sheet ends the batch with its own status and a non-zero exit, never
// as an empty feeder; the pages before it, front and back, are there pixel for pixel.
TEST_P(DuplexFailure, EndsTheBatchWithItsStatusAfterWholePages) {
  const FailureCase &c = GetParam();
  std::vector<std::string> sim = {"--pages", "3", "--paper", "3"};
  sim.insert(sim.end(), c.sim.begin(), c.sim.end());
  if (c.jpeg) sim.push_back("--jpeg-exact");
  for (int page = 1; page <= 7; ++page)
    unlink(("/tmp/fail" + std::to_string(page) + ".pnm").c_str());
  Simulator simulator(sim);
  ASSERT_TRUE(simulator.ready());
  ScanRun run = duplex_scan(c.mode, c.resolution, "/tmp/fail%d.pnm");
  EXPECT_TRUE(run.exited_normally());
  EXPECT_NE(run.exit_code(), 0) << run.err;
  EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("Document feeder out of documents"), std::string::npos) << run.err;

  const SentSettings w = sent_settings(simulator.received());
  const int sent_width = (w.right - w.left) * 300 / 100;
  const int sent_rows = (w.bottom - w.top) * 300 / 100;
  const int width = (w.right - w.left) * c.resolution / 100;
  const int lines = (w.bottom - w.top) * c.resolution / 100;
  for (int page = 1; page <= c.whole_pages; ++page) {
    SCOPED_TRACE(testing::Message() << "page " << page);
    Pnm img;
    ASSERT_TRUE(parse_pnm(read_file("/tmp/fail" + std::to_string(page) + ".pnm"), &img));
    ASSERT_EQ(img.width, width);
    ASSERT_EQ(img.height, lines);
    const Bytes expected = expected_frame(c.mode, c.resolution, width, lines,
                                          Side{page, c.jpeg, sent_width, sent_rows});
    ASSERT_EQ(img.data.size(), expected.size());
    EXPECT_EQ(first_difference(img.data, expected), expected.size()) << "first differing byte";
  }
  EXPECT_FALSE(exists("/tmp/fail" + std::to_string(c.whole_pages + 1) + ".pnm"));
  EXPECT_TRUE(backend_temp_files().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Sheets, DuplexFailure,
    ::testing::Values(
        FailureCase{Mode::kGray, 300, {"--abort-page", "2,6"}, false, "Document feeder jammed", 2},
        FailureCase{Mode::kColor, 200, {"--abort-page", "2,7"}, false, "Document feeder jammed", 2},
        FailureCase{Mode::kLineart,
                    300,
                    {"--gray-jpeg", "--abort-page", "3,6"},
                    true,
                    "Document feeder jammed",
                    4},
        FailureCase{Mode::kGray, 300, {"--abort-page", "2,8"}, false, "Scanner cover is open", 2},
        // The first sheet's back side breaks off: the job fails at that sheet's end.
        FailureCase{Mode::kColor,
                    300,
                    {"--layout", "jpeg", "--back-jpeg-bytes", "3000"},
                    true,
                    "Error during device I/O",
                    1}));

struct CancelCase {
  Mode mode;
  int resolution;
  std::vector<std::string> sim;
};

void PrintTo(const CancelCase &c, std::ostream *os) {
  *os << mode_name(c.mode) << " " << c.resolution << " dpi";
  for (const std::string &o : c.sim) *os << " " << o;
}

class DuplexCancel : public ::testing::TestWithParam<CancelCase> {};

// SIGINT while a sheet's two sides are still arriving: the job is cancelled at the scanner, the
// batch ends, and none of the side, record or resize files stays behind.
TEST_P(DuplexCancel, SigintMidSheetEndsTheJobAndLeavesNoFile) {
  const CancelCase &c = GetParam();
  std::vector<std::string> sim = {"--pages",    "2", "--paper",     "2",
                                  "--delay-ms", "3", "--on-cancel", "abort:2"};
  sim.insert(sim.end(), c.sim.begin(), c.sim.end());
  Simulator simulator(sim);
  ASSERT_TRUE(simulator.ready());
  unlink("/tmp/scanimage.err");  // an earlier run's log must not set the interrupt off
  ScanRun run = scanimage(
      {"-d", kDuplexDevice, "--source", kDuplexSource, "--mode", mode_name(c.mode), "--resolution",
       std::to_string(c.resolution), "-x", "60", "-y", "70", "--format=pnm",
       "--batch=/tmp/cancel%d.pnm"},
      [](pid_t pid) {
        // Interrupt once back-side data of the first sheet has come in: the sheet is half read.
        for (int i = 0; i < 3000; ++i) {
          const std::string log = read_file("/tmp/scanimage.err");
          if (log.find("duplexScanParam = 1") != std::string::npos) break;
          usleep(10000);
        }
        kill(pid, SIGINT);
      },
      4);
  const std::string tail = run.err.substr(run.err.size() > 4000 ? run.err.size() - 4000 : 0);
  EXPECT_TRUE(run.exited_normally()) << tail;
  EXPECT_NE(run.err.find("duplexScanParam = 1"), std::string::npos) << "the sheet was under way";
  EXPECT_EQ(run.err.find("start even page"), std::string::npos) << "the first sheet never ended";
  EXPECT_NE(run.err.find("Operation was cancelled"), std::string::npos) << tail;
  EXPECT_NE(run.err.find("***pthread_join***"), std::string::npos) << tail;
  const std::vector<uint32_t> sent = codes(commands(simulator.received()));
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(std::vector<uint32_t>(sent.end() - 2, sent.end()),
            (std::vector<uint32_t>{e_CancelScanJob, e_UnlockScanner}));
  EXPECT_EQ(std::count(sent.begin(), sent.end(), 3u), 1);
  EXPECT_TRUE(backend_temp_files().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Sheets, DuplexCancel,
    ::testing::Values(CancelCase{Mode::kGray, 300, {"--rows-per-block", "8"}},
                      CancelCase{Mode::kColor, 200, {"--rows-per-block", "8"}},
                      CancelCase{
                          Mode::kColor, 300, {"--layout", "jpeg", "--jpeg-event-bytes", "1500"}}));

}  // namespace
