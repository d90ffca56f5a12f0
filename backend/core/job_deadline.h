// The patience of a job that is to end (a cancel, a close, an exit): after it the job thread
// stops waiting for the device, and the transports give up a pending transfer and start none.
#ifndef BACKEND_CORE_JOB_DEADLINE_H
#define BACKEND_CORE_JOB_DEADLINE_H

#include <stdint.h>

#include "backend/core/scan_device.h"
#include "support/monotonic_clock.h"

// How long a job is given to end after it was asked to; and how long the unlock that a job given
// up on still sends may take.
constexpr int64_t kJobEndPatienceMs = 10000;
constexpr int64_t kAbandonedUnlockMs = 2000;

// Starts the patience (kept when already running). Async-signal-safe: a cancel from a signal
// handler arms it.
inline void arm_job_deadline(ScanDevice *dev) {
  int64_t none = 0;
  dev->transfer_deadline_ms.compare_exchange_strong(none, monotonic_ms() + kJobEndPatienceMs);
}

// Whether the job has been given up on: its patience ran out.
inline bool job_deadline_passed(const ScanDevice *dev) {
  return dev != nullptr && deadline_passed(dev->transfer_deadline_ms);
}

#endif
