// The patience of a job that is to end (a cancel, a close, an exit): after it the job thread
// stops waiting for the device, and the transports give up a pending transfer and start none.
//
// The patience counts from the cancel message sent to the scanner, or from the request to end
// the job where no cancel goes out (a job the scanner has not accepted, a flatbed page already
// read). The job is given up on once the device has sent nothing for kSilencePatienceMs since
// then, or has not ended the job kJobEndPatienceMs after it: a device that finishes what was due
// and ends the job is waited for; one that goes silent, or drips bytes for ever, is not.
// transfer_deadline_ms holds the time this comes to, which the transports read live: armed at the
// request, counted again from the cancel message, moved on by each receive.
#ifndef BACKEND_CORE_JOB_DEADLINE_H
#define BACKEND_CORE_JOB_DEADLINE_H

#include <stdint.h>

#include "backend/core/scan_device.h"
#include "support/monotonic_clock.h"

// How long a device that is to end its job may stay silent; how long it may take to end it; and
// how long the unlock that a job given up on still sends may take.
constexpr int64_t kSilencePatienceMs = 30000;
constexpr int64_t kJobEndPatienceMs = 90000;
constexpr int64_t kAbandonedUnlockMs = 2000;

// When a job whose patience counts from `from_ms`, and whose device last sent something at
// `heard_ms` (0: not since the job began), is given up on.
constexpr int64_t patience_deadline(int64_t from_ms, int64_t heard_ms) {
  const int64_t silent_since = heard_ms > from_ms ? heard_ms : from_ms;
  const int64_t silence_ends = silent_since + kSilencePatienceMs;
  const int64_t job_end_due = from_ms + kJobEndPatienceMs;
  return silence_ends < job_end_due ? silence_ends : job_end_due;
}

// Starts the patience at a request to end the job (kept when a deadline is already set).
// Async-signal-safe (lock-free atomics and the monotonic clock only): a cancel from a signal
// handler arms it.
inline void arm_job_deadline(ScanDevice *dev) {
  const int64_t now = monotonic_ms();
  int64_t none = 0;
  if (dev->transfer_deadline_ms.compare_exchange_strong(none, patience_deadline(now, now)))
    dev->patience_from_ms = now;
}

// Whether the job has been given up on: its patience ran out.
inline bool job_deadline_passed(const ScanDevice *dev) {
  return dev != nullptr && deadline_passed(dev->transfer_deadline_ms);
}

// The job thread has sent the cancel message: the patience counts from now. A job already given
// up on stays so, and a deadline that is not the patience's (the abandoned unlock's) is kept.
inline void count_patience_from_cancel(ScanDevice *dev) {
  if (job_deadline_passed(dev)) return;
  const int64_t now = monotonic_ms();
  if (dev->patience_from_ms == 0) {
    // Sent before the front end's request armed the patience: it is armed from here.
    int64_t none = 0;
    if (dev->transfer_deadline_ms.compare_exchange_strong(none, patience_deadline(now, now)))
      dev->patience_from_ms = now;
    return;
  }
  dev->patience_from_ms = now;
  dev->transfer_deadline_ms = patience_deadline(now, dev->device_heard_ms);
}

// The device has sent something (a transport's receive, on the job thread): its silence counts
// from now. A job already given up on stays so.
inline void note_device_sent(ScanDevice *dev) {
  const int64_t now = monotonic_ms();
  dev->device_heard_ms = now;
  const int64_t from = dev->patience_from_ms;
  if (from != 0 && !job_deadline_passed(dev))
    dev->transfer_deadline_ms = patience_deadline(from, now);
}

// The job was given up on: its unlock gets a little time of its own, which no receive moves.
inline void arm_abandoned_unlock(ScanDevice *dev) {
  dev->patience_from_ms = 0;
  dev->transfer_deadline_ms = monotonic_ms() + kAbandonedUnlockMs;
}

// A new job: no patience, nothing heard yet.
inline void clear_job_deadline(ScanDevice *dev) {
  dev->transfer_deadline_ms = 0;
  dev->patience_from_ms = 0;
  dev->device_heard_ms = 0;
}

#endif
