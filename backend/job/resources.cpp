// The disk-space and memory checks made before a job and before each further feeder page.
#include "backend/job/resources.h"

#include <mntent.h>
#include <stdio.h>
#include <string.h>

#include <atomic>

#include "backend/core/debug.h"
#include "backend/core/document_source.h"
#include "backend/core/scan_device.h"

namespace {

// The factors are powers of two, so each reciprocal is exact in floating point and multiplying by
// it loses nothing against a division.
constexpr uint64_t kMegabyte = 1048576;
constexpr uint64_t kGigabyte = 1073741824;
constexpr float kPerMegabyteF = 0x1p-20f;
constexpr double kPerMegabyte = 0x1p-20;
constexpr double kPerGigabyte = 0x1p-30;
// Room kept on disk beyond twice the image, in MB.
constexpr float kDiskReserveMb = 300.0f;
// The least free memory a job asks for, in MB.
constexpr uint64_t kMemoryFloorMb = 200;

const ResourceSources kSystemSources = {"/etc/mtab", statfs, sysinfo};
// Each check loads this pointer once and works from that one set of sources, so a switch made
// meanwhile takes effect from the next check.
std::atomic<const ResourceSources *> g_sources{&kSystemSources};

// Bytes per line times lines as the frame parameters give them: a 32-bit product that wraps
// instead of being undefined when a caller's figures are absurd.
int32_t image_size(int32_t bytes_per_line, int32_t lines) {
  return static_cast<int32_t>(static_cast<uint32_t>(bytes_per_line) * static_cast<uint32_t>(lines));
}

// Owns the stream from setmntent, so every return of the disk check closes it. Copying is deleted
// because two owners would close it twice.
class MountTable {
 public:
  explicit MountTable(const char *path) : fp_(setmntent(path, "r")) {}
  ~MountTable() {
    if (fp_ != nullptr) endmntent(fp_);
  }
  MountTable(const MountTable &) = delete;
  MountTable &operator=(const MountTable &) = delete;
  bool is_open() const { return fp_ != nullptr; }
  // Call this only when is_open() is true. The entry lives in storage that getmntent reuses, so it
  // is good only until the next call.
  mntent *next() { return getmntent(fp_); }

 private:
  FILE *fp_;
};

}  // namespace

void set_resource_sources(const ResourceSources *sources) {
  // Only the pointer is kept, so the caller's struct must outlive its use here.
  g_sources = sources != nullptr ? sources : &kSystemSources;
}

extern "C" {

bool bHave_enough_space(const int32_t *bytes_per_line, const int32_t *lines) {
  const ResourceSources &src = *g_sources.load();
  DBG(4, "%s: check if there is enough space available or not.\n", __func__);
  MountTable table(src.mount_table);
  if (!table.is_open()) {
    DBG(4, "%s: get mount table fails.\n", __func__);
    return true;
  }
  struct statfs fs;
  bool have_stats = false;
  // A "/" entry whose statistics fail does not end the search, as a later "/" entry may still
  // answer. Until have_stats is set, fs holds nothing that may be read.
  while (mntent *entry = table.next()) {
    if (strcmp(entry->mnt_dir, "/") != 0) {
      DBG(4, "%s: mount point is: %s\n", __func__, entry->mnt_dir);
      continue;
    }
    DBG(4, "%s: successfully get root mounting point.\n", __func__);
    if (src.file_system_stats(entry->mnt_dir, &fs) != 0) {
      DBG(4, "%s: statfs failed!\n", __func__);
      continue;
    }
    have_stats = true;
    break;
  }
  if (!have_stats) {
    DBG(4, "%s: get mount entty fails\n", __func__);
    return true;
  }
  if (fs.f_blocks == 0) {
    DBG(4, "No enough space left at disk, return false.\n");
    return false;
  }
  const float image_mb = static_cast<float>(image_size(*bytes_per_line, *lines)) * kPerMegabyteF;
  DBG(4, "total image size = %0.2f\n", image_mb);
  // f_bavail counts the blocks open to unprivileged users. Both factors are widened first so that
  // the product is formed in 64 bits.
  const uint64_t available = static_cast<uint64_t>(fs.f_bavail) * static_cast<uint64_t>(fs.f_bsize);
  // The image size decides only when the free space is above 1 MB and at most 1 GB.
  if (available > kGigabyte) {
    DBG(4, "%s: available size is %0.2f GB\n", __func__,
        static_cast<double>(available) * kPerGigabyte);
    return true;
  }
  if (available <= kMegabyte) {
    DBG(4, "No enough space left at disk, return false.\n");
    return false;
  }
  const double available_mb = static_cast<double>(available) * kPerMegabyte;
  DBG(4, "%s: available size is %0.2f\n", __func__, available_mb);
  // 7650 bytes per line by 3300 lines is about 24.08 MB, so about 348.15 MB is needed. Exactly
  // that much free is still refused.
  const float need_mb = 2.0f * image_mb + kDiskReserveMb;
  if (static_cast<double>(need_mb) < available_mb) return true;
  DBG(4, "No enough space left at disk, return false.\n");
  return false;
}

bool bHave_enough_memory(ScanDevice *dev) {
  if (dev == nullptr) return false;
  struct sysinfo info;
  // The debug line below prints these fields before the result is checked, so they need defined
  // values even when the call fails.
  memset(&info, 0, sizeof info);
  const int result = g_sources.load()->memory_stats(&info);
  DBG(4, "%s: sizeof(s_info)=%lu\n, mem_unit=%lu, freeram=%lu, freeswap=%lu\n", __func__,
      static_cast<unsigned long>(sizeof info), static_cast<unsigned long>(info.mem_unit),
      static_cast<unsigned long>(info.freeram), static_cast<unsigned long>(info.freeswap));
  // Unlike the disk check, missing figures count as a refusal here.
  if (result != 0) {
    DBG(1, "%s: error=%d", __func__, result);
    return false;
  }
  const double unit = static_cast<double>(info.mem_unit);
  // The counts are in units of mem_unit bytes: 262144 free units of 4096 bytes give 0.25 * 4096 =
  // 1024 MB. Swap counts as much as RAM.
  const uint64_t free_mb =
      static_cast<uint64_t>(static_cast<double>(info.freeram) * kPerMegabyte * unit +
                            static_cast<double>(info.freeswap) * kPerMegabyte * unit);
  // The shift drops the part megabyte: 15300 bytes by 6600 lines is 100980000 bytes, taken as 96
  // MB.
  const int32_t image_mb = image_size(dev->para.bytes_per_line, dev->para.lines) >> 20;
  DBG(4, "current memory left: %dM, total image size = %dM\n", static_cast<int>(free_mb), image_mb);
  const bool feeder = is_feeder_source(dev->doc_source);
  const double need = static_cast<double>(image_mb) * (feeder ? 4.5 : 2.0);
  // For those 96 MB a feeder job needs 432 MB, while any other source comes to 192 MB and is
  // raised to the 200 MB floor.
  const uint64_t threshold = need > 200.0 ? static_cast<uint64_t>(need) : kMemoryFloorMb;
  // Free memory equal to the threshold is enough.
  if (free_mb < threshold) {
    DBG(4, "current memory left less than 4.5*image_size or less than 200M, return false.\n");
    return false;
  }
  return true;
}

}  // extern "C"
