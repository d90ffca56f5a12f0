// Clearing of image buffers on secure models, and the audit lines of the system log.
#include "backend/pages/secure.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "backend/core/debug.h"
#include "backend/core/model_table.h"
#include "backend/core/scan_device.h"
#include "support/c_boundary.h"
#include "support/fd_io.h"
#include "support/posix_owners.h"

namespace {

constexpr size_t kDetailSize = 512;
constexpr size_t kLineSize = 1024;

// The system log's identity is process-wide: one lock for every audit line of the process.
std::mutex g_audit_lock;
std::atomic<ClearingObserver> g_clearing_observer{nullptr};
std::atomic<SilentClearingObserver> g_silent_clearing_observer{nullptr};

// A fill the compiler may not drop although the memory is released right after: the empty asm
// claims to read everything `p` points at.
void fill_kept(void *p, unsigned char value, size_t n) {
  memset(p, value, n);
  __asm__ __volatile__("" : : "r"(p) : "memory");
}

const char *clearing_ident(const ScanDevice *dev) {
  if (dev->model_index < 0 || dev->model_index >= kModelRowCount) return nullptr;
  return printerInfoMap[dev->model_index].syslog_ident_clear;
}

}  // namespace

void write_audit_line(const char *ident, const char *line) {
  // Every caller is an exported function; taking the lock is what may throw.
  c_boundary::run(
      [&] {
        std::lock_guard<std::mutex> hold(g_audit_lock);
        openlog(ident, LOG_CONS, LOG_LOCAL0);
        syslog(LOG_INFO, "%s", line);
        closelog();
      },
      [] { DBG(1, "%s: audit lock failed\n", "write_audit_line"); });
}

void set_clearing_observer(ClearingObserver observer) { g_clearing_observer = observer; }

void clear_without_audit(void *buffer, size_t size) {
  if (buffer == nullptr) return;
  for (unsigned char value : {0xFF, 0x00}) {
    fill_kept(buffer, value, size);
    if (SilentClearingObserver observe = g_silent_clearing_observer) observe(buffer, size, value);
  }
}

void set_silent_clearing_observer(SilentClearingObserver observer) {
  g_silent_clearing_observer = observer;
}

void secure_free_standing_for(ScanDevice *dev, void *buffer, size_t size, int32_t audited_size) {
  if (!is_secure(dev)) {
    free(buffer);
    return;
  }
  if (buffer == nullptr) return;
  fill_kept(buffer, 0xFF, size);
  clearMemLog(dev, nullptr, buffer, audited_size, kWroteOnes);
  fill_kept(buffer, 0x00, size);
  clearMemLog(dev, nullptr, buffer, audited_size, kWroteZeros);
  // Only the address is named after the release; the memory is not touched again (kept as a
  // number, which the compiler cannot mistake for a use of the freed pointer).
  volatile uintptr_t former = reinterpret_cast<uintptr_t>(buffer);
  free(buffer);
  clearMemLog(dev, nullptr, reinterpret_cast<const void *>(former), audited_size, kMemoryFreed);
}

void secure_free_silently(ScanDevice *dev, void *buffer, size_t size) {
  if (is_secure(dev)) clear_without_audit(buffer, size);
  free(buffer);
}

bool is_secure(const ScanDevice *dev) { return dev != nullptr && dev->secure_mode != 0; }

extern "C" {

void clearMemLog(ScanDevice *dev, const char *path, const void *address, int32_t size,
                 const char *operation) {
  if (dev == nullptr || operation == nullptr) return;
  char detail[kDetailSize];
  if (path != nullptr) {
    snprintf(detail, sizeof detail, "临时文件路径=%s, 文件大小=%d, 操作=%s", path, size, operation);
  } else if (address != nullptr) {
    snprintf(detail, sizeof detail, "内存地址=%p, 内存大小=%d, 操作=%s", address, size, operation);
  } else {
    return;
  }
  char line[kLineSize];
  const char *model = dev->sane.model != nullptr ? dev->sane.model : "";
  snprintf(line, sizeof line, "[scan_log]:扫描仪=%s, %s", model, detail);
  DBG(4, "%s\n", line);
  write_audit_line(clearing_ident(dev), line);
  if (ClearingObserver observe = g_clearing_observer) observe(line, path, address, size);
}

void secure_free(ScanDevice *dev, void *buffer, uint32_t size) {
  secure_free_standing_for(dev, buffer, size, static_cast<int32_t>(size));
}

}  // extern "C"
