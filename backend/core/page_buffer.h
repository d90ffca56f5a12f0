// The records of the page buffers: a slot of a device's pool (one temporary file per page) and
// the queue that carries started pages to the read side. Their operations: backend/pages.
#ifndef BACKEND_CORE_PAGE_BUFFER_H
#define BACKEND_CORE_PAGE_BUFFER_H

#include <pthread.h>
#include <stdint.h>
#include <stdio.h>

#include <atomic>

// One slot of a device's pool of page buffers. Its lock and wake are the slot's own, made with
// it and destroyed with it, never with a page: the read side gives a page up (at its end, or when
// the job fails) while the scan job thread may still complete or write it, and must find them
// still there.
struct PageFifo {
  PageFifo();
  ~PageFifo();
  PageFifo(const PageFifo &) = delete;
  PageFifo &operator=(const PageFifo &) = delete;

  FILE *fp = nullptr;
  char file_name[50] = {};
  int32_t page_id = 0;
  int32_t read_pos = 0;
  int32_t write_pos = 0;
  std::atomic<int32_t> complete{0};
  std::atomic<int32_t> reader_started{0};
  pthread_mutex_t lock;
  std::atomic<int32_t> waiting{0};
  int32_t wanted = 0;
  std::atomic<int32_t> in_use{0};  // taken by the scan job thread, given back by the read side
  // Signalled when the writer releases a waiting reader, so the reader need not sleep out its
  // poll step; guarded by `lock`. Timed waits on it count on the monotonic clock.
  pthread_cond_t wake;
  // A write to the file failed (a full disk, a short write): the page cannot be whole. Later
  // writes are refused, so the bytes the page holds stay the bytes written, in order.
  std::atomic<int32_t> write_failed{0};
};

struct FileQueueNode {
  FileQueueNode *next;
  PageFifo *fifo;
};

struct FileQueue {
  pthread_mutex_t lock;
  FileQueueNode *front;
  FileQueueNode *rear;
  int32_t count;
};

constexpr int kFifoPoolSize = 128;

#endif
