// The records of the page buffers: a slot of a device's pool (one temporary file per page) and
// the queue that carries started pages to the read side. Their operations: backend/pages.
#ifndef BACKEND_CORE_PAGE_BUFFER_H
#define BACKEND_CORE_PAGE_BUFFER_H

#include <pthread.h>
#include <stdint.h>
#include <stdio.h>

#include <atomic>

// One slot of a device's pool of page buffers.
struct PageFifo {
  FILE *fp;
  char file_name[50];
  int32_t page_id;
  int32_t read_pos;
  int32_t write_pos;
  std::atomic<int32_t> complete;
  std::atomic<int32_t> reader_started;
  pthread_mutex_t lock;
  std::atomic<int32_t> waiting;
  int32_t wanted;
  std::atomic<int32_t> in_use;  // taken by the scan job thread, given back by the read side
  // Signalled when the writer releases a waiting reader, so the reader need not sleep out its
  // poll step; guarded by `lock`.
  pthread_cond_t wake;
  // A write to the file failed (a full disk, a short write): the page cannot be whole. Later
  // writes are refused, so the bytes the page holds stay the bytes written, in order.
  std::atomic<int32_t> write_failed;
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
