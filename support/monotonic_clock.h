// Milliseconds of the monotonic clock: deadlines that a change of the wall clock cannot move.
#ifndef SUPPORT_MONOTONIC_CLOCK_H
#define SUPPORT_MONOTONIC_CLOCK_H

#include <stdint.h>
#include <time.h>

// Async-signal-safe (clock_gettime is), so a signal handler may arm a deadline.
inline int64_t monotonic_ms() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Whether a deadline (0: none) has come.
inline bool deadline_passed(int64_t deadline_ms) {
  return deadline_ms != 0 && monotonic_ms() >= deadline_ms;
}

#endif
