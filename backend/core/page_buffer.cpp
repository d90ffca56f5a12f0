// The page-buffer slot's own lock and wake signal.
#include "backend/core/page_buffer.h"

#include <time.h>

PageFifo::PageFifo() {
  pthread_mutex_init(&lock, nullptr);
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  pthread_cond_init(&wake, &attr);
  pthread_condattr_destroy(&attr);
}

PageFifo::~PageFifo() {
  pthread_cond_destroy(&wake);
  pthread_mutex_destroy(&lock);
}
