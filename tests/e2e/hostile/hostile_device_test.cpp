// scanimage, loading the built library, against a network scanner that misbehaves: the fake
// device of fake_scanner.py plays one scenario per case, and each case states what a user must
// see: scanimage ends (by itself, or soon after an interrupt), reports no success for a page that
// did not arrive whole, writes no byte the scanner did not send (white fill aside), and leaves
// nothing behind in /tmp.
#include <sys/resource.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <map>

#include <gtest/gtest.h>

#include "e2e/e2e_support.h"

namespace {

using namespace e2e;

constexpr const char *kFakeDevice = "tcp 127.0.0.3 9200-QTRX7700ADN";
// A case still running this long (after its interrupt, when it has one) hangs: a hang guard,
// not a measurement. A device that still sends is waited for up to 90 s after the cancel.
constexpr int kGuardSeconds = 150;
constexpr const char *kStages = "/tmp/fake.stages";
constexpr const char *kRecord = "/tmp/fake.record";
constexpr const char *kReady = "/tmp/fake.ready";

// The fake scanner on 127.0.0.3:9200, playing one scenario.
class FakeScanner {
 public:
  explicit FakeScanner(const std::vector<std::string> &scenario) {
    unlink(kReady);
    std::vector<std::string> argv = {PYTHON3, FAKE_SCANNER};
    argv.insert(argv.end(), scenario.begin(), scenario.end());
    argv.insert(argv.end(), {"--listen", "127.0.0.3:9200", "--record", kRecord, "--stage-file",
                             kStages, "--ready-file", kReady});
    pid_ = spawn(argv, {}, "/tmp/fake.out", "/tmp/fake.err");
    for (int i = 0; i < 1000 && !exists(kReady); ++i) usleep(10000);
  }
  ~FakeScanner() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  FakeScanner(const FakeScanner &) = delete;
  FakeScanner &operator=(const FakeScanner &) = delete;

  bool ready() const { return exists(kReady); }
  bool reached(const std::string &stage) const {
    std::istringstream lines(read_file(kStages));
    for (std::string line; std::getline(lines, line);)
      if (line == stage) return true;
    return false;
  }
  std::vector<uint32_t> commands() const {
    std::string s = read_file(kRecord);
    return codes(e2e::commands(Bytes(s.begin(), s.end())));
  }

 private:
  pid_t pid_;
};

enum class Scan { kFlatbedGray, kFlatbedColour, kFeederGray };

constexpr const char *kBatch = "/tmp/hostile%d.pnm";

std::vector<std::string> scan_args(Scan scan) {
  std::vector<std::string> args = {"-d", kFakeDevice, "--resolution", "75", "--format=pnm"};
  switch (scan) {
    case Scan::kFlatbedGray:
      args.insert(args.end(), {"--mode", "Gray", "-x", "30", "-y", "30"});
      break;
    case Scan::kFlatbedColour:
      args.insert(args.end(), {"--mode", "Color", "-x", "30", "-y", "30"});
      break;
    case Scan::kFeederGray:
      args.insert(args.end(), {"--source", "Automatic Document Feeder", "--mode", "Gray", "-x",
                               "60", "-y", "60", std::string("--batch=") + kBatch});
      break;
  }
  return args;
}

std::string batch_file(int page) {
  char name[64];
  snprintf(name, sizeof name, kBatch, page);
  return name;
}

uint64_t tmp_bytes_in_use() {
  struct statvfs st;
  if (statvfs("/tmp", &st) != 0) return 0;
  return static_cast<uint64_t>(st.f_blocks - st.f_bfree) * st.f_frsize;
}

struct HostileRun {
  bool hung = false;
  int status = 0;
  long max_rss_kib = 0;
  uint64_t tmp_growth = 0;  // the most /tmp held above its use at the start
  std::string err;
  std::vector<Pnm> pages;  // what scanimage wrote: its output, or the batch files, whole or not
  int exit_code() const { return !hung && WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
};

// Runs scanimage on the fake; with `interrupt`, sends SIGINT 1 s after the fake reached that stage.
HostileRun run_scanimage(Scan scan, const FakeScanner &fake, const char *interrupt) {
  unlink("/tmp/com.xelu_printer.unlockTick");  // no pause owed to an earlier case's unlock
  for (int page = 1; page < 8; ++page) {
    unlink(batch_file(page).c_str());
    unlink((batch_file(page) + ".part").c_str());
  }
  std::vector<std::string> argv = {"scanimage"};
  std::vector<std::string> args = scan_args(scan);
  argv.insert(argv.end(), args.begin(), args.end());
  const uint64_t tmp_at_start = tmp_bytes_in_use();
  pid_t pid = spawn(argv, scanimage_env(1), "/tmp/scanimage.out", "/tmp/scanimage.err");

  HostileRun run;
  int ticks_left = kGuardSeconds * 100;
  int interrupt_in = -1;  // ticks until the interrupt, once the stage is reached
  struct rusage usage = {};
  while (wait4(pid, &run.status, WNOHANG, &usage) != pid) {
    const uint64_t in_use = tmp_bytes_in_use();
    if (in_use > tmp_at_start) run.tmp_growth = std::max(run.tmp_growth, in_use - tmp_at_start);
    if (interrupt != nullptr && interrupt_in < 0 && fake.reached(interrupt)) interrupt_in = 100;
    if (interrupt_in > 0 && --interrupt_in == 0) {
      kill(pid, SIGINT);
      ticks_left = kGuardSeconds * 100;  // the guard counts from the interrupt
    }
    if (--ticks_left == 0) {
      run.hung = true;
      kill(pid, SIGKILL);
      wait4(pid, &run.status, 0, &usage);
      break;
    }
    usleep(10000);
  }
  run.max_rss_kib = usage.ru_maxrss;
  run.err = read_file("/tmp/scanimage.err");
  auto add_page = [&run](const std::string &path) {
    Pnm img;
    if (exists(path) && parse_pnm(read_file(path), &img)) run.pages.push_back(img);
    return exists(path);
  };
  if (scan == Scan::kFeederGray) {
    for (int page = 1; page < 8; ++page)
      if (!add_page(batch_file(page)) && !add_page(batch_file(page) + ".part")) break;
  } else {
    add_page("/tmp/scanimage.out");
  }
  return run;
}

void remove_backend_temp_files() {
  for (const std::string &name : backend_temp_files()) unlink(("/tmp/" + name).c_str());
}

// What the honest scanner's pages become: the same scan against the fake's normal road.
const std::vector<Pnm> &reference_pages(Scan scan) {
  static std::map<Scan, std::vector<Pnm>> cache;
  auto found = cache.find(scan);
  if (found != cache.end()) return found->second;
  const int pages = scan == Scan::kFeederGray ? 2 : 1;
  FakeScanner fake({"normal", "--pages", std::to_string(pages)});
  HostileRun run = run_scanimage(scan, fake, nullptr);
  std::vector<Pnm> &ref = cache[scan];
  if (run.exit_code() != 0 || run.pages.size() != static_cast<size_t>(pages)) {
    ADD_FAILURE() << "the honest scanner's pages could not be scanned:\n" << run.err;
    return ref;
  }
  for (const Pnm &page : run.pages) {
    const size_t bytes_per_pixel = page.kind == '6' ? 3 : 1;
    if (page.data.size() != bytes_per_pixel * page.width * page.height ||
        std::all_of(page.data.begin(), page.data.end(), [](uint8_t b) { return b == 0xFF; })) {
      ADD_FAILURE() << "the honest scanner's page is not a whole page of the pattern";
      return ref;
    }
  }
  ref = run.pages;
  return ref;
}

enum class Outcome {
  kPages,         // scanimage succeeds; the pages are the reference's, rows never sent white
  kIoError,       // scanimage fails with an I/O error
  kError,         // scanimage fails with a status of the library's choice
  kPagesOrError,  // either kPages or kError: the library may pass over the event or refuse it
  kEnds,          // interrupted: scanimage ends, whatever it reports
};

enum class Rows { kWhole, kHalf };  // rows of a page that the fake sent

struct Case {
  const char *name;
  std::vector<std::string> fake;  // scenario and its options
  Scan scan;
  const char *interrupt;  // stage after which scanimage is interrupted, or none
  Outcome outcome;
  std::vector<Rows> pages;             // kPages: the pages scanimage must write
  std::vector<uint32_t> commands_end;  // the last commands the backend must have sent
  bool pattern_data;                   // the data is the fake's pattern (a JPEG is not)
};

const std::vector<std::string> kPaced = {"--pace", "0.2", "--rows-per-block", "2"};

std::vector<std::string> with(std::vector<std::string> scenario,
                              const std::vector<std::string> &more) {
  scenario.insert(scenario.end(), more.begin(), more.end());
  return scenario;
}

// clang-format off
const Case kCases[] = {
    // The honest road, and harmless oddities the backend must pass over.
    {"Normal", {"normal"}, Scan::kFlatbedGray, nullptr, Outcome::kPages, {Rows::kWhole},
     {0, 8, 6, 7, 2, 1}, true},
    {"NormalInterlacedColour", {"normal", "--layout", "brg"}, Scan::kFlatbedColour, nullptr,
     Outcome::kPages, {Rows::kWhole}, {0, 8, 6, 7, 2, 1}, true},
    {"NormalFeederTwoPages", {"normal", "--pages", "2"}, Scan::kFeederGray, nullptr,
     Outcome::kPages, {Rows::kWhole, Rows::kWhole}, {0, 15, 8, 6, 7, 2, 1}, true},
    {"ForeignEventCodes", {"foreign-codes"}, Scan::kFlatbedGray, nullptr, Outcome::kPages,
     {Rows::kWhole}, {2, 1}, true},
    {"TrailingGarbage", {"trailing-garbage"}, Scan::kFlatbedGray, nullptr, Outcome::kPages,
     {Rows::kWhole}, {2, 1}, true},
    {"DataEventShorterThanItsHeader", {"short-data-len"}, Scan::kFlatbedGray, nullptr,
     Outcome::kPagesOrError, {Rows::kWhole}, {}, true},
    // A page start while a page is open ends that page with white; the next page is whole.
    {"SecondPageStartWhilePageOpen", {"second-page-start", "--pages", "2"}, Scan::kFeederGray,
     nullptr, Outcome::kPages, {Rows::kHalf, Rows::kWhole}, {}, true},
    // Pages that never end: an I/O error, never success.
    {"ShortPageThenEndOfJob", {"short-page-end-job"}, Scan::kFlatbedGray, nullptr,
     Outcome::kIoError, {}, {}, true},
    {"ShortPageThenEndOfJobDuringRead", with({"short-page-end-job"}, kPaced), Scan::kFlatbedGray,
     nullptr, Outcome::kIoError, {}, {}, true},
    // Hostile sizes: an error, no crash, no memory or /tmp to speak of.
    {"RowCountNear2To31", {"huge-rows"}, Scan::kFlatbedGray, nullptr, Outcome::kError, {}, {}, true},
    {"RowCountNear2To31DuringRead", {"huge-rows", "--pace", "1"}, Scan::kFlatbedGray, nullptr,
     Outcome::kError, {}, {}, true},
    {"RowWidthNear2To30", {"huge-width"}, Scan::kFlatbedGray, nullptr, Outcome::kError, {}, {}, true},
    {"JpegDeclaring65500x65500", {"huge-jpeg"}, Scan::kFlatbedGray, nullptr, Outcome::kError, {},
     {}, false},
    // A cancel (SIGINT) at awkward moments: scanimage ends.
    {"CancelAnsweredByEndOfPageAndJob", with({"cancel-ends-page"}, kPaced), Scan::kFlatbedGray,
     "page", Outcome::kEnds, {}, {3, 1}, true},
    {"CancelIgnoredDataGoesOn", with({"ignore-cancel-data"}, kPaced), Scan::kFlatbedGray, "page",
     Outcome::kEnds, {}, {}, true},
    {"CancelIgnoredThenSilence", with({"ignore-cancel-silent"}, kPaced), Scan::kFlatbedGray,
     "page", Outcome::kEnds, {}, {}, true},
    {"SilenceAfterStart", {"silence"}, Scan::kFlatbedGray, "started", Outcome::kEnds, {}, {}, true},
    {"SilenceInPage", {"silence-in-page"}, Scan::kFlatbedGray, "page", Outcome::kEnds, {}, {}, true},
    {"DripAfterStart", {"drip"}, Scan::kFlatbedGray, "started", Outcome::kEnds, {}, {}, true},
    {"DripInPage", {"drip-in-page"}, Scan::kFlatbedGray, "page", Outcome::kEnds, {}, {}, true},
};
// clang-format on

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

// Rows of `page` at and after `rows` made white: what a page cut short and filled looks like.
Bytes whitened_from(const Pnm &page, int rows) {
  const size_t row_bytes = page.data.size() / page.height;
  Bytes out = page.data;
  std::fill(out.begin() + static_cast<long>(row_bytes * rows), out.end(), 0xFF);
  return out;
}

class HostileDevice : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override { remove_backend_temp_files(); }
  void TearDown() override { remove_backend_temp_files(); }
};

TEST_P(HostileDevice, UserSeesASoundEnd) {
  const Case &c = GetParam();
  const std::vector<Pnm> &ref = reference_pages(c.scan);
  ASSERT_FALSE(ref.empty());

  FakeScanner fake(c.fake);
  ASSERT_TRUE(fake.ready());
  HostileRun run = run_scanimage(c.scan, fake, c.interrupt);
  const std::string tail = run.err.substr(run.err.size() > 3000 ? run.err.size() - 3000 : 0);

  ASSERT_FALSE(run.hung) << "scanimage still running after " << kGuardSeconds << " s\n" << tail;
  if (c.interrupt != nullptr) {
    EXPECT_TRUE(fake.reached(c.interrupt)) << "never interrupted";
  }
  EXPECT_TRUE(WIFEXITED(run.status)) << "scanimage ended by signal " << WTERMSIG(run.status);
  for (const char *report : {"AddressSanitizer", "LeakSanitizer", "runtime error:"})
    EXPECT_EQ(run.err.find(report), std::string::npos) << tail;
  for (const std::string &name : backend_temp_files()) ADD_FAILURE() << "left in /tmp: " << name;
  EXPECT_LT(run.tmp_growth, 64u << 20) << "bytes of /tmp in use at the most";
  EXPECT_LT(run.max_rss_kib, 1L << 20) << "KiB resident at the most";

  // Every byte written is the scanner's (as the honest road turns it) or white.
  if (c.pattern_data) {
    ASSERT_LE(run.pages.size(), ref.size()) << "more pages than the scanner sent";
    for (size_t p = 0; p < run.pages.size(); ++p) {
      const Bytes &got = run.pages[p].data;
      const Bytes &want = ref[p].data;
      ASSERT_LE(got.size(), want.size()) << "page " << p + 1;
      size_t foreign = 0;
      while (foreign < got.size() && (got[foreign] == want[foreign] || got[foreign] == 0xFF))
        ++foreign;
      EXPECT_EQ(foreign, got.size()) << "page " << p + 1 << ": first byte the scanner never sent";
    }
  }

  Outcome outcome = c.outcome;
  if (outcome == Outcome::kPagesOrError)
    outcome = run.exit_code() == 0 ? Outcome::kPages : Outcome::kError;
  switch (outcome) {
    case Outcome::kPagesOrError:
    case Outcome::kPages:
      EXPECT_EQ(run.exit_code(), 0) << tail;
      ASSERT_EQ(run.pages.size(), c.pages.size()) << tail;
      for (size_t p = 0; p < c.pages.size(); ++p) {
        const Pnm &want = ref[p];
        ASSERT_EQ(run.pages[p].width, want.width) << "page " << p + 1;
        ASSERT_EQ(run.pages[p].height, want.height) << "page " << p + 1;
        EXPECT_TRUE(run.pages[p].data ==
                    (c.pages[p] == Rows::kWhole ? want.data : whitened_from(want, want.height / 2)))
            << "page " << p + 1;
      }
      break;
    case Outcome::kIoError:
      EXPECT_NE(run.exit_code(), 0);
      EXPECT_NE(run.err.find("Error during device I/O"), std::string::npos) << tail;
      break;
    case Outcome::kError:
      EXPECT_NE(run.exit_code(), 0);
      EXPECT_NE(run.err.find("scanimage: sane_"), std::string::npos) << tail;
      break;
    case Outcome::kEnds: break;
  }
  if (!c.commands_end.empty()) {
    std::vector<uint32_t> sent = fake.commands();
    ASSERT_GE(sent.size(), c.commands_end.size());
    sent.erase(sent.begin(), sent.end() - static_cast<long>(c.commands_end.size()));
    EXPECT_EQ(sent, c.commands_end);
  }
}

INSTANTIATE_TEST_SUITE_P(Scenarios, HostileDevice, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &info) {
                           return std::string(info.param.name);
                         });

}  // namespace
