// Job control helpers beside the start, read and cancel entry points.
#ifndef BACKEND_JOB_CONTROL_H
#define BACKEND_JOB_CONTROL_H

#include <stdint.h>

#include "support/export.h"

struct ScanDevice;

// How long a job is given to end after it was asked to (a cancel, a close, an exit) before the
// job thread stops waiting for the device; and how long the unlock then sent may take.
constexpr int64_t kJobEndPatienceMs = 10000;
constexpr int64_t kAbandonedUnlockMs = 2000;

extern "C" {
// Raises the cancel request of a running job, as far as the job kind allows.
SANE_EXPORT void dev_cancel_scan(ScanDevice *dev);
}

// Starts the patience of a job that is to end (kept when already running). Async-signal-safe.
void arm_job_deadline(ScanDevice *dev);
// Whether the job has been given up on: its patience ran out.
bool job_deadline_passed(const ScanDevice *dev);

// Before a device's connection is released (its transport's close): a job thread still running on
// the device is asked to stop and joined; it stops waiting for the device once the patience has
// run out, so this returns within that time. Nothing when no job thread runs, or when called from
// the job thread itself.
void end_job_before_close(ScanDevice *dev);

// Ends whatever job the device has (as end_job_before_close) and releases every page of it still
// queued or held, through the page buffers' own destroy, so nothing of a scan stays on disk.
void release_device_job(ScanDevice *dev);

#endif
