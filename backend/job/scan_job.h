// The scan job thread: runs one job against the device and hands its pages to the read side.
#ifndef BACKEND_JOB_SCAN_JOB_H
#define BACKEND_JOB_SCAN_JOB_H

#include <stddef.h>
#include <stdint.h>

#include "support/export.h"

struct ScanDevice;

extern "C" {
// Runs on its own thread with the transport already open; reports through dev's flags, state,
// page counters and the page queue. Sets dev->job_thread_ended when it returns.
SANE_EXPORT void reader_process(ScanDevice *dev);
}

// The unlock guard: the rest of the pause after an unlock recorded in the tick file by an
// earlier process, in seconds (0 when none is due). Reads the file into g_unlockTick.
uint32_t unlock_guard_wait(int64_t now);

// The job's audit line of a secure model (date, host, model, user, pages, result).
void format_job_audit_line(char *out, size_t size, const char *date, const char *host,
                           const char *model, const char *user, int32_t pages, bool success);

#endif
