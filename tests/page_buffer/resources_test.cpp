// The disk-space and memory checks, against a mount table file and statistics the test controls.
#include "backend/job/resources.h"
#include "backend/core/document_source.h"

#include <mntent.h>
#include <stdio.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/core/scan_device.h"
#include "common/test_device.h"
#include "support/debug.h"

namespace {

// Runs the disk-space and memory checks on figures the tests choose, so a threshold can be probed
// one step either side. The fixture installs a mount table path and two fake statistics functions,
// which answer from one shared record. A test fills that record, calls bHave_enough_space or
// bHave_enough_memory and compares the yes or no. The last test goes back to the system's own
// sources and works out the expected answer from live figures.
constexpr uint64_t kMB = 1048576;
constexpr uint64_t kGB = 1073741824;

// The figures the fake statistics report, and what was asked of them.
struct Figures {
  int statfs_result = 0;
  int statfs_failures_first = 0;  // this many calls fail before the figures are given
  uint64_t blocks = 1000000;
  uint64_t available_blocks = 0;
  long block_size = 4096;
  int sysinfo_result = 0;
  unsigned long freeram = 0;
  unsigned long freeswap = 0;
  unsigned int mem_unit = 1;
  // Holds failed calls too, since the directory is recorded before the failure countdown is looked
  // at.
  std::vector<std::string> asked;
};
// Global because the fakes are plain functions without a context argument; SetUp resets it so no
// figures carry over between tests.
Figures g_fig;

int fake_statfs(const char *dir, struct statfs *out) {
  g_fig.asked.push_back(dir);
  if (g_fig.statfs_failures_first > 0) {
    --g_fig.statfs_failures_first;
    return -1;
  }
  // Zeroing first means a field the fake does not set reads as 0, not as stack leftovers.
  memset(out, 0, sizeof *out);
  out->f_blocks = g_fig.blocks;
  out->f_bavail = g_fig.available_blocks;
  out->f_bsize = g_fig.block_size;
  return g_fig.statfs_result;
}

int fake_sysinfo(struct sysinfo *out) {
  out->freeram = g_fig.freeram;
  out->freeswap = g_fig.freeswap;
  out->mem_unit = g_fig.mem_unit;
  return g_fig.sysinfo_result;
}

const char kMountTable[] = "/tmp/mtab";
// The root entry comes third, so a search has to pass over the proc and tmpfs lines to reach it.
const char kStandardTable[] =
    "proc /proc proc rw 0 0\n"
    "tmpfs /tmp tmpfs rw 0 0\n"
    "/dev/sda1 / ext4 rw 0 0\n"
    "/dev/sda2 /home ext4 rw 0 0\n";

// Mode "w" replaces the previous table, so a test can call this again for each case. A failed
// ASSERT_NE returns from this helper only; the calling test runs on.
void write_table(const char *text) {
  FILE *fp = fopen(kMountTable, "w");
  ASSERT_NE(fp, nullptr);
  fputs(text, fp);
  fclose(fp);
}

class ResourcesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_fig = Figures();
    // A member, not a local of SetUp, because its address is handed over and has to stay valid
    // through the test body. TearDown withdraws it before the fixture is destroyed.
    sources_ = {kMountTable, fake_statfs, fake_sysinfo};
    set_resource_sources(&sources_);
    write_table(kStandardTable);
  }
  void TearDown() override {
    set_resource_sources(nullptr);
    remove(kMountTable);
  }
  // Works in 1024-byte blocks and drops any remainder, so 1 KB is the smallest step a case can
  // express; hence the "+ 1024" in the boundary cases.
  static void set_available_bytes(uint64_t bytes) {
    g_fig.block_size = 1024;
    g_fig.available_blocks = bytes / 1024;
  }
  static bool space_for(int32_t bytes_per_line, int32_t lines) {
    return bHave_enough_space(&bytes_per_line, &lines);
  }
  ResourceSources sources_{};
};

// The rows pin this rule: over 1 GB is always enough; otherwise more than 1 MB must be free and
// twice the image plus 300 MB must be strictly less than the free space. With 1024 MB free, a 361
// MB image needs 1022 and passes, while 362 needs 1024 and does not.
TEST_F(ResourcesTest, DiskCheckBoundaries) {
  // bytes per line x lines: 1 MB per 1048576-byte line.
  struct Case {
    const char *what;
    uint64_t available;
    int32_t image_mb;
    bool expected;
  } cases[] = {
      {"2 GB free, any image", 2 * kGB, 2000, true},
      {"just over 1 GB", kGB + 1024, 2000, true},
      {"exactly 1 GB, need 1022 < 1024", kGB, 361, true},
      {"exactly 1 GB, need 1024 not < 1024", kGB, 362, false},
      {"exactly 1 MB", kMB, 0, false},
      {"below 1 MB", kMB - 1024, 0, false},
      {"just over 1 MB, need 300", kMB + 1024, 0, false},
      {"100 MB image, 500 MB free", 500 * kMB, 100, false},
      {"100 MB image, 501 MB free", 501 * kMB, 100, true},
      {"no image, 301 MB free", 301 * kMB, 0, true},
      {"no image, 300 MB free", 300 * kMB, 0, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    set_available_bytes(c.available);
    EXPECT_EQ(space_for(1048576, c.image_mb), c.expected);
  }
  // Only "/" is measured, though /tmp (where the files go) is a file system of its own.
  for (const std::string &dir : g_fig.asked) EXPECT_EQ(dir, "/");
}

TEST_F(ResourcesTest, DiskImageSizeIsSinglePrecisionMegabytes) {
  // 150.5 MB: need 601, so 601 MB free is not enough and 601 MB + 1 KB is.
  set_available_bytes(601 * kMB);
  // 524288 x 301 bytes is 150.5 MB, doubled plus 300 gives 601. Cutting the size to 150 whole
  // megabytes would need only 600 and wrongly pass here.
  EXPECT_FALSE(space_for(1048576 / 2, 301));
  set_available_bytes(601 * kMB + 1024);
  EXPECT_TRUE(space_for(1048576 / 2, 301));
  // Large block counts multiply in 64 bits: 2^32 blocks of 4096 bytes is plenty.
  g_fig.block_size = 4096;
  // The block count alone does not fit in 32 bits, where it would become 0. The image of 2047 MB
  // is the largest whole number of megabytes a signed 32-bit byte count can hold.
  g_fig.available_blocks = 1ull << 32;
  EXPECT_TRUE(space_for(1048576, 2047));
}

TEST_F(ResourcesTest, DiskCheckAnswersYesWhenItCannotFindOut) {
  set_available_bytes(0);  // would be "no" if the figures were had
  struct Case {
    const char *what;
    const char *table;
    int failures;
    bool expected;
    size_t statfs_calls;
  } cases[] = {
      {"no root entry", "proc /proc proc rw 0 0\ntmpfs /tmp tmpfs rw 0 0\n", 0, true, 0},
      {"empty table", "", 0, true, 0},
      {"root statistics fail", kStandardTable, 1, true, 1},
      {"first root entry fails, second answers",
       "rootfs / rootfs rw 0 0\n/dev/sda1 / ext4 rw 0 0\n", 1, false, 2},
      {"root without blocks", kStandardTable, 0, false, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    write_table(c.table);
    // The record lives for the whole test, so it is emptied here to make the call count belong to
    // one case.
    g_fig.asked.clear();
    g_fig.statfs_failures_first = c.failures;
    g_fig.blocks = std::string(c.what) == "root without blocks" ? 0 : 1000000;
    // This image needs about 302 MB and no blocks are available, so a yes can only come from the
    // figures not being had.
    EXPECT_EQ(space_for(1000, 1000), c.expected);
    EXPECT_EQ(g_fig.asked.size(), c.statfs_calls);
  }

  remove(kMountTable);
  // The debug level is global; it is raised for the one captured call and put back to 0 so later
  // tests stay quiet.
  sanei_debug_xelu_printer = 4;
  testing::internal::CaptureStderr();
  EXPECT_TRUE(space_for(1000, 1000));
  const std::string debug = testing::internal::GetCapturedStderr();
  sanei_debug_xelu_printer = 0;
  EXPECT_NE(debug.find("bHave_enough_space: get mount table fails.\n"), std::string::npos);
}

// The flatbed rows fit a need of twice the image but at least 200 MB, the feeder and duplex rows
// 4.5 times the image: 101 MB gives 454.5, cut to 454. Free memory equal to the need is enough,
// and RAM and swap count together, so 10 + 1000 MB covers 450.
TEST_F(ResourcesTest, MemoryCheckThresholds) {
  struct Case {
    const char *what;
    int32_t doc_source;
    int32_t image_mb;
    unsigned long freeram_mb, freeswap_mb;
    unsigned int unit;
    bool expected;
  } cases[] = {
      {"flatbed 50 MB, 200 free", kDocFlatbed, 50, 200, 0, 1, true},
      {"flatbed 50 MB, 199 free", kDocFlatbed, 50, 199, 0, 1, false},
      {"flatbed 150 MB, 300 free", kDocFlatbed, 150, 300, 0, 1, true},
      {"flatbed 150 MB, 299 free", kDocFlatbed, 150, 299, 0, 1, false},
      {"feeder 100 MB, 450 free", kDocFeeder, 100, 450, 0, 1, true},
      {"feeder 100 MB, 449 free", kDocFeeder, 100, 449, 0, 1, false},
      {"duplex 100 MB, 449 free", kDocFeederDuplex, 100, 449, 0, 1, false},
      {"duplex 101 MB, need 454.5 -> 454", 0x401, 101, 454, 0, 1, true},
      {"little RAM, large swap", kDocFeeder, 100, 10, 1000, 1, true},
      {"memory in 4 KB units", kDocFeeder, 100, 450, 1, 4096, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    test_device::DevicePtr dev = test_device::make_device();
    dev->doc_source = c.doc_source;
    dev->para.bytes_per_line = 1048576;
    dev->para.lines = c.image_mb;
    g_fig.mem_unit = c.unit;
    // Converts megabytes to the case's unit: 450 MB in units of 4096 is 115200. A check that
    // ignored mem_unit would see far too little.
    g_fig.freeram = static_cast<unsigned long>(c.freeram_mb * kMB / c.unit);
    g_fig.freeswap = static_cast<unsigned long>(c.freeswap_mb * kMB / c.unit);
    EXPECT_EQ(bHave_enough_memory(dev.get()), c.expected);
  }
}

TEST_F(ResourcesTest, MemoryCheckCountsWholeMegabytesAndRefusesWithoutFigures) {
  test_device::DevicePtr dev = test_device::make_device();
  dev->para.bytes_per_line = 1048575;  // just under 1 MB: 0 MB, threshold 200
  dev->para.lines = 1;
  g_fig.freeram = 200 * kMB;
  EXPECT_TRUE(bHave_enough_memory(dev.get()));
  // One byte short counts as 199 whole megabytes, below the threshold.
  g_fig.freeram = 200 * kMB - 1;
  EXPECT_FALSE(bHave_enough_memory(dev.get()));

  g_fig.freeram = 100000 * kMB;
  // The fake still fills in the ample figures, so the refusal comes from the return value alone.
  // This is the reverse of the disk check, which says yes when it cannot find out.
  g_fig.sysinfo_result = -1;
  EXPECT_FALSE(bHave_enough_memory(dev.get()));
  EXPECT_FALSE(bHave_enough_memory(nullptr));
}

// The system's own sources answer on this machine as the rules say for the figures they report.
TEST(ResourcesSystemTest, SystemSourcesFollowTheSameRules) {
  set_resource_sources(nullptr);
  struct statfs fs;
  ASSERT_EQ(statfs("/", &fs), 0);
  const uint64_t available = static_cast<uint64_t>(fs.f_bavail) * static_cast<uint64_t>(fs.f_bsize);
  int32_t bytes_per_line = 1048576, lines = 1;
  // For the 1 MB image, 2 x 1 + 300 gives the 302.
  const bool expected =
      fs.f_blocks != 0 && (available > kGB || (available > kMB && 302.0 < double(available) / kMB));
  FILE *mtab = setmntent("/etc/mtab", "r");
  if (mtab == nullptr) {
    EXPECT_TRUE(bHave_enough_space(&bytes_per_line, &lines));
  } else {
    // Only whether the table opens matters here; its entries are not read.
    endmntent(mtab);
    EXPECT_EQ(bHave_enough_space(&bytes_per_line, &lines), expected);
  }
  test_device::DevicePtr dev = test_device::make_device();
  struct sysinfo info;
  ASSERT_EQ(sysinfo(&info), 0);
  // A frame of 0 bytes needs 200 MB: the answer is whether the machine has that much free.
  const double free_mb = (double(info.freeram) + double(info.freeswap)) * info.mem_unit / kMB;
  // Free memory can change between the two readings, so nothing is asserted from 100 to 400 MB, a
  // wide margin around the 200 MB threshold.
  if (free_mb > 400 || free_mb < 100) {
    EXPECT_EQ(bHave_enough_memory(dev.get()), free_mb > 400);
  }
}

}  // namespace
