// Ending a job: the cancel request, the bounded wait for the job thread, and the release of the
// job's pages. Used by job control (cancel, close, a new job), by shut-down, and by the transports'
// close, which must not release a connection the job thread still uses.
#ifndef BACKEND_JOB_JOB_END_H
#define BACKEND_JOB_JOB_END_H

#include <pthread.h>

#include "backend/core/scan_device.h"
#include "support/export.h"

extern "C" {
// Raises the cancel request of a running job, as far as the job kind allows.
SANE_EXPORT void dev_cancel_scan(ScanDevice *dev);
}

// dev_cancel_scan, with its debug lines only when `write_debug` is set. Without them it is
// async-signal-safe (atomic words and the monotonic clock only): a cancel from a signal handler.
void raise_cancel_request(ScanDevice *dev, bool write_debug);

// One step of the front end's waits on the job thread's flags (10 ms).
void job_poll_pause();

inline bool job_thread_running(const ScanDevice *dev) { return dev->job_thread_live != 0; }

// What a wait for the job thread asks of a job the scanner is running.
enum class CancelOnWait {
  kNone,       // nothing: the job has ended, or is waited out as it is
  kAsAllowed,  // the front end's cancel: as soon as the job kind allows it
  kAlways,     // a close: whatever the job kind
};

// Waits for the job thread to end and joins it. The wait is bounded: the job's patience is armed,
// after which the thread stops waiting for the device. A job the scanner has not accepted yet
// (`scanning` clear) cannot be cancelled yet; once it is, the cancel is raised as `cancel` says,
// so the scanner gets its cancel rather than being given up on. Nothing without a job thread, or
// on the job thread itself.
void wait_for_job_thread(ScanDevice *dev, CancelOnWait cancel);

// Destroys the device's queued pages (the queue holds one job's pages, in page order) and any page
// buffer of its pool still taken, through the page buffers' own destroy.
void release_pages(ScanDevice *dev);

// Whatever pages the queue still holds, in page order, each destroyed under the rules of its
// device among the list that starts at `devices`; a page of none is only taken out.
void release_queued_pages(ScanDevice *devices);

// Before a device's connection is released (its transport's close): a job thread still running on
// the device is asked to stop and joined, within the job's patience.
void end_job_before_close(ScanDevice *dev);

// Ends whatever job the device has (as end_job_before_close) and releases every page of it, so
// nothing of a scan stays on disk.
void release_device_job(ScanDevice *dev);

#endif
