// Releasing image buffers: those of secure models are overwritten before they go, and every
// audited clearing step leaves a line in the system log (the lines of temporary files too, see
// backend/pages/file_clearing.h). Buffers are held through ImageBuffer (image_buffer.h).
#ifndef BACKEND_PAGES_SECURE_H
#define BACKEND_PAGES_SECURE_H

#include <stddef.h>
#include <stdint.h>

#include "support/export.h"

struct ScanDevice;

extern "C" {
// Gives a malloc'd buffer back; in secure mode its first `size` bytes are filled with 0xFF, then
// 0x00, each step audited, before it is freed.
SANE_EXPORT void secure_free(ScanDevice *dev, void *buffer, uint32_t size);
// Writes one clearing audit line naming a file (`path`) or a memory block (`address`).
SANE_EXPORT void clearMemLog(ScanDevice *dev, const char *path, const void *address, int32_t size,
                             const char *operation);
}

// The operation each audit line names.
constexpr char kWroteOnes[] = "写1";
constexpr char kWroteZeros[] = "写0";
constexpr char kMemoryFreed[] = "清除内存";
constexpr char kFileDeleted[] = "删除文件";

// Whether the device is a secure model's, whose image data is cleared (false for none).
bool is_secure(const ScanDevice *dev);

// secure_free for a buffer that stands in for a larger one, written from it piece by piece: the
// `size` bytes held are cleared, and the lines name `audited_size`, as they would for one buffer
// of that size.
void secure_free_standing_for(ScanDevice *dev, void *buffer, size_t size, int32_t audited_size);

// In secure mode the first `size` bytes of the buffer are filled with 0xFF, then 0x00, without
// an audit line (memory whose release the audit shows under another buffer); then it is freed.
void secure_free_silently(ScanDevice *dev, void *buffer, size_t size);

// Writes `line` to the system log (facility LOG_LOCAL0, priority LOG_INFO, option LOG_CONS)
// under the identity `ident` (the program's name when none). Opening, writing and closing happen
// under one process-wide lock, so no audit line ever goes out under another line's identity.
void write_audit_line(const char *ident, const char *line);

// Test hook, none by default: called after each clearing line has been written, with the line and
// what it names. For the "写1" and "写0" lines of a buffer the memory at `address` is still
// allocated and holds the fill just written; for "清除内存" it is already gone.
using ClearingObserver = void (*)(const char *line, const char *path, const void *address,
                                  int32_t size);
void set_clearing_observer(ClearingObserver observer);

// Overwrites `size` bytes of work memory of the backend's own with 0xFF, then 0x00, before the
// caller releases it, without audit lines (the audited buffers are those given to secure_free).
void clear_without_audit(void *buffer, size_t size);

// Test hook, none by default: called after each of the two fills of clear_without_audit, with
// the fill's value; the memory is still allocated and holds the fill just written.
using SilentClearingObserver = void (*)(const void *address, size_t size, unsigned char value);
void set_silent_clearing_observer(SilentClearingObserver observer);

#endif
