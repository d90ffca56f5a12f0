// Releasing image data: buffers and temporary files of secure models are overwritten before they
// go, and every clearing step leaves an audit line in the system log.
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
// Deletes a file; in secure mode it is overwritten with 0xFF, then 0x00, each step audited.
SANE_EXPORT void secure_remove(ScanDevice *dev, const char *path);
// Overwrites the whole file in 2 MiB blocks of `value`; the file's length before the pass, or 0
// when it cannot be opened or measured.
SANE_EXPORT int64_t OverWriteFile(const char *path, unsigned char value);
// Writes one clearing audit line naming a file (`path`) or a memory block (`address`).
SANE_EXPORT void clearMemLog(ScanDevice *dev, const char *path, const void *address, int32_t size,
                             const char *operation);
}

// secure_remove for a temporary file the caller created and still holds open as `fd`: the same
// passes and audit lines, but written through that descriptor, so a name that was replaced
// (another file, a hard or symbolic link) is never written through; the name is removed only
// while it still names that file (same device and inode), else it stays and no deletion line
// is written.
void secure_remove_open_file(ScanDevice *dev, const char *path, int fd);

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
