// A front end's memory after a secure model's job: the built library, loaded with dlopen, scans a
// page of noise from the simulated scanner; after sane_exit the client searches every writable
// mapping of its own for 64-byte windows of what it read and of the JPEG images the scanner sent.
// None may be there: every copy the library made on its way (stream buffers, row buffers,
// libjpeg's memory) was cleared before it was given back.
//
// The client keeps no copy of the page itself: it keeps only hashes of the windows it read, and
// clears its read buffers before it searches.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sane/sane.h>

#include "common/simulator.h"
#include "foundation/test_support.h"

namespace {

constexpr size_t kWindow = 64;
constexpr uint64_t kBase = 0x100000001b3ULL;  // odd: the rolling hash loses no byte

// kBase to the power kWindow - 1: the weight of a window's first byte.
uint64_t first_byte_weight() {
  uint64_t w = 1;
  for (size_t i = 1; i < kWindow; ++i) w *= kBase;
  return w;
}

void clear_kept(void *p, size_t n) {
  memset(p, 0, n);
  __asm__ __volatile__("" : : "r"(p) : "memory");
}

// The hashes of the page's windows, taken back to back from the bytes read; windows mostly of
// one byte value (white, black) are left out, as any memory may hold them.
class WindowHashes {
 public:
  void add(const unsigned char *data, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      window_[filled_++] = data[i];
      if (filled_ == kWindow) {
        take_window();
        filled_ = 0;
      }
    }
  }
  // Sorted, with a filter on the high bits that spares most look-ups.
  void finish() {
    clear_kept(window_, sizeof window_);
    std::sort(hashes_.begin(), hashes_.end());
    hashes_.erase(std::unique(hashes_.begin(), hashes_.end()), hashes_.end());
    filter_.assign(kFilterBits / 64, 0);
    for (uint64_t h : hashes_) filter_[(h >> 42) / 64] |= uint64_t{1} << ((h >> 42) % 64);
  }
  bool contains(uint64_t h) const {
    if ((filter_[(h >> 42) / 64] & (uint64_t{1} << ((h >> 42) % 64))) == 0) return false;
    return std::binary_search(hashes_.begin(), hashes_.end(), h);
  }
  size_t size() const { return hashes_.size(); }

 private:
  static constexpr uint64_t kFilterBits = uint64_t{1} << 22;
  static constexpr size_t kMostOfOneValue = 48;
  void take_window() {
    // A window mostly of one value (a margin's edge) might be anything's; the noise of the page
    // has about as many bytes of each value.
    size_t count[256] = {};
    for (unsigned char b : window_) ++count[b];
    if (*std::max_element(count, count + 256) > kMostOfOneValue) return;
    uint64_t h = 0;
    for (unsigned char b : window_) h = h * kBase + b;
    hashes_.push_back(h);
  }
  unsigned char window_[kWindow] = {};
  size_t filled_ = 0;
  std::vector<uint64_t> hashes_;
  std::vector<uint64_t> filter_;
};

struct Region {
  uintptr_t begin;
  uintptr_t end;
  std::string name;
};

constexpr size_t kChunkPages = 256;

std::vector<Region> writable_regions() {
  std::vector<Region> out;
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream fields(line);
    std::string range, perms, offset, device, inode, name;
    fields >> range >> perms >> offset >> device >> inode;
    std::getline(fields >> std::ws, name);
    if (perms.size() < 2 || perms[0] != 'r' || perms[1] != 'w') continue;
    const size_t dash = range.find('-');
    out.push_back({std::stoull(range.substr(0, dash), nullptr, 16),
                   std::stoull(range.substr(dash + 1), nullptr, 16), name});
  }
  return out;
}

// Whether any page of [at, at + n) is in memory (n a multiple of the page size).
bool resident(uintptr_t at, size_t n) {
  static unsigned char pages[kChunkPages];
  if (mincore(reinterpret_cast<void *>(at), n, pages) != 0) return true;
  const size_t count = (n + 4095) / 4096;
  return std::any_of(pages, pages + count, [](unsigned char p) { return (p & 1) != 0; });
}

// The search reads memory through /proc/self/mem into this buffer, which it leaves out.
constexpr size_t kChunk = kChunkPages * 4096;
alignas(4096) unsigned char g_chunk[kChunk];

struct Found {
  size_t windows = 0;
  std::string where;  // the first regions that hold any
};

Found search_own_memory(const WindowHashes &page) {
  Found found;
  const int mem = open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
  if (mem < 0) {
    found.where = "cannot open /proc/self/mem";
    found.windows = ~size_t{0};
    return found;
  }
  const uint64_t weight = first_byte_weight();
  const uintptr_t skip_begin = reinterpret_cast<uintptr_t>(g_chunk);
  const uintptr_t skip_end = skip_begin + sizeof g_chunk;
  int regions_named = 0;
  for (const Region &region : writable_regions()) {
    size_t in_region = 0;
    uint64_t h = 0;
    size_t run = 0;  // bytes of the current window so far (the window restarts after a gap)
    unsigned char ring[kWindow] = {};
    for (uintptr_t at = region.begin; at < region.end;) {
      if (at >= skip_begin && at < skip_end) {
        at = skip_end;
        run = 0;
        h = 0;
        continue;
      }
      size_t want = std::min<uintptr_t>(kChunk, region.end - at);
      if (at < skip_begin && at + want > skip_begin) want = skip_begin - at;
      if (!resident(at, want)) {
        // Never touched (or given back): it holds no bytes, and reading it would make it.
        at += want;
        run = 0;
        h = 0;
        continue;
      }
      const ssize_t got = pread(mem, g_chunk, want, static_cast<off_t>(at));
      if (got <= 0) {
        at += want;
        run = 0;
        h = 0;
        continue;
      }
      for (ssize_t i = 0; i < got; ++i) {
        const unsigned char in = g_chunk[i];
        const unsigned char out = ring[run % kWindow];
        if (run >= kWindow) h -= out * weight;
        h = h * kBase + in;
        ring[run % kWindow] = in;
        ++run;
        if (run >= kWindow && page.contains(h)) ++in_region;
      }
      at += static_cast<uintptr_t>(got);
    }
    clear_kept(ring, sizeof ring);
    if (in_region > 0) {
      found.windows += in_region;
      if (regions_named++ < 8) {
        char text[160];
        snprintf(text, sizeof text, "  %zu in %lx-%lx %s\n", in_region,
                 static_cast<unsigned long>(region.begin), static_cast<unsigned long>(region.end),
                 region.name.empty() ? "(anonymous)" : region.name.c_str());
        found.where += text;
      }
    }
  }
  clear_kept(g_chunk, sizeof g_chunk);
  close(mem);
  return found;
}

// Every JPEG image the scanner sends, as it made them: data the job held besides the page.
constexpr const char *kJpegCopy = "/tmp/released-memory.jpeg";

// Adds the windows of the JPEG images sent (none for a raw job), read through a buffer cleared
// afterwards.
void add_jpeg_images(WindowHashes *hashes) {
  const int fd = open(kJpegCopy, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  unsigned char buffer[32768];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) hashes->add(buffer, static_cast<size_t>(n));
  clear_kept(buffer, sizeof buffer);
  close(fd);
}

// The simulator's options for one job: a page of noise, so that a window of it found anywhere is
// a copy of the page, and a copy of every JPEG image it sends.
std::vector<std::string> noise_job(std::vector<std::string> options) {
  unlink(kJpegCopy);
  options.insert(options.begin(), {"--noise", "--jpeg-copy", kJpegCopy});
  return options;
}

struct JobCase {
  const char *name;
  const char *mode;
  int resolution;
  const char *source;
  std::vector<std::string> sim;
};

void PrintTo(const JobCase &c, std::ostream *os) { *os << c.name; }

template <typename Fn>
Fn *entry(void *library, const char *name) {
  return reinterpret_cast<Fn *>(dlsym(library, name));
}

// The job as a front end runs it, in a child of its own (a fresh library and heap); the child
// reports "pages=N bytes=N windows=N found=N" and where the windows were found.
int run_job_and_search(const JobCase &c, int out_fd) {
  auto report = [out_fd](const std::string &text) { test_support::write_all(out_fd, text); };
  void *library = dlopen(SANE_TEST_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    report(std::string("dlopen: ") + dlerror());
    return 1;
  }
  auto init = entry<decltype(sane_init)>(library, "sane_init");
  auto open = entry<decltype(sane_open)>(library, "sane_open");
  auto descriptor =
      entry<decltype(sane_get_option_descriptor)>(library, "sane_get_option_descriptor");
  auto control = entry<decltype(sane_control_option)>(library, "sane_control_option");
  auto start = entry<decltype(sane_start)>(library, "sane_start");
  auto read = entry<decltype(sane_read)>(library, "sane_read");
  auto cancel = entry<decltype(sane_cancel)>(library, "sane_cancel");
  auto close = entry<decltype(sane_close)>(library, "sane_close");
  auto exit_ = entry<decltype(sane_exit)>(library, "sane_exit");
  if (init(nullptr, nullptr) != SANE_STATUS_GOOD) return 1;
  SANE_Handle handle = nullptr;
  if (open("tcp 127.0.0.2 9200-TV8850", &handle) != SANE_STATUS_GOOD) {
    report("sane_open failed");
    return 1;
  }
  auto set = [&](const char *name, void *value) {
    for (SANE_Int i = 1;; ++i) {
      const SANE_Option_Descriptor *d = descriptor(handle, i);
      if (d == nullptr) return false;
      if (d->name != nullptr && strcmp(d->name, name) == 0)
        return control(handle, i, SANE_ACTION_SET_VALUE, value, nullptr) == SANE_STATUS_GOOD;
    }
  };
  std::string source = c.source, mode = c.mode;
  SANE_Word resolution = c.resolution;
  SANE_Fixed width = SANE_FIX(60), height = SANE_FIX(70);
  if (!set("source", &source[0]) || !set("mode", &mode[0]) || !set("resolution", &resolution) ||
      !set("br-x", &width) || !set("br-y", &height)) {
    report("an option cannot be set");
    return 1;
  }
  WindowHashes page;
  int pages = 0;
  long bytes = 0;
  SANE_Status last = SANE_STATUS_GOOD;
  {
    SANE_Byte buffer[32768];
    // A flatbed gives a page at every start: one is taken; a feeder's job ends with its sheets.
    const bool flatbed = strcmp(c.source, "Flatbed") == 0;
    while ((!flatbed || pages == 0) && start(handle) == SANE_STATUS_GOOD) {
      ++pages;
      SANE_Int length = 0;
      while ((last = read(handle, buffer, sizeof buffer, &length)) == SANE_STATUS_GOOD) {
        page.add(buffer, static_cast<size_t>(length));
        bytes += length;
      }
      if (last != SANE_STATUS_EOF) break;
    }
    clear_kept(buffer, sizeof buffer);
  }
  cancel(handle);
  close(handle);
  exit_();
  add_jpeg_images(&page);
  page.finish();
  const Found found = search_own_memory(page);
  report("pages=" + std::to_string(pages) + " bytes=" + std::to_string(bytes) + " last=" +
         std::to_string(static_cast<int>(last)) + " windows=" + std::to_string(page.size()) +
         " found=" + std::to_string(found.windows) + "\n" + found.where);
  return 0;
}

long field(const std::string &text, const std::string &name) {
  const size_t at = text.find(name + "=");
  if (at == std::string::npos) return -1;
  return strtol(text.c_str() + at + name.size() + 1, nullptr, 10);
}

class ReleasedMemory : public ::testing::TestWithParam<JobCase> {};

TEST_P(ReleasedMemory, HoldsNoWindowOfThePageAfterExit) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer keeps released memory in its quarantine and shadow: the search means nothing
  // there. The plain build runs it.
  GTEST_SKIP() << "memory search not meaningful under AddressSanitizer";
#endif
  const JobCase &c = GetParam();
  sim_run::Simulator scanner(noise_job(c.sim));
  ASSERT_TRUE(scanner.ready());
  setenv("SANE_CONFIG_DIR", "/tmp", 1);
  unlink("/tmp/com.xelu_printer.unlockTick");
  const test_support::ChildResult child =
      test_support::run_in_child([&](int out_fd) { return run_job_and_search(c, out_fd); });
  ASSERT_EQ(child.exit_code, 0) << child.output;
  const long expected_pages = c.source == std::string("Flatbed") ? 1 : 2;
  EXPECT_EQ(field(child.output, "pages"), expected_pages) << child.output;
  EXPECT_EQ(field(child.output, "last"), static_cast<long>(SANE_STATUS_EOF)) << child.output;
  // The page has windows to look for, and none of them is left.
  EXPECT_GT(field(child.output, "windows"), 10) << child.output;
  EXPECT_EQ(field(child.output, "found"), 0) << child.output;
}

constexpr const char *kDuplex = "Automatic Document Feeder(Duplex)";

// Every kind of job whose data passes through a temporary stream or libjpeg (a raw simplex page at
// 300 dpi goes from the block buffer straight to the page buffer's file).

INSTANTIATE_TEST_SUITE_P(
    SecureModel, ReleasedMemory,
    ::testing::Values(JobCase{"Colour200", "Color", 200, "Flatbed", {}},
                      JobCase{"Gray200", "Gray", 200, "Flatbed", {}},
                      JobCase{"ColourJpeg300", "Color", 300, "Flatbed", {"--layout", "jpeg"}},
                      JobCase{"GrayJpeg300", "Gray", 300, "Flatbed", {"--gray-jpeg"}},
                      JobCase{"ColourJpeg200", "Color", 200, "Flatbed", {"--layout", "jpeg"}},
                      JobCase{"GrayDuplex300", "Gray", 300, kDuplex, {"--rows-per-block", "64"}},
                      JobCase{"ColourDuplex300", "Color", 300, kDuplex, {}},
                      JobCase{"GrayJpegDuplex300", "Gray", 300, kDuplex, {"--gray-jpeg"}},
                      JobCase{"ColourDuplex200", "Color", 200, kDuplex, {}}),
    [](const ::testing::TestParamInfo<JobCase> &info) { return std::string(info.param.name); });

}  // namespace
