// Page buffers backed by temporary files, and the queue that hands them to the read side.
#ifndef BACKEND_PAGE_FIFO_H
#define BACKEND_PAGE_FIFO_H

#include <pthread.h>
#include <stdint.h>
#include <stdio.h>

#include <atomic>

#include "support/export.h"

struct ScanDevice;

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

extern "C" {
SANE_EXPORT extern FileQueue *g_file_queue;

SANE_EXPORT PageFifo *get_available_fifo(ScanDevice *dev);
SANE_EXPORT int fifo_init(PageFifo *fifo, int32_t page_no);
SANE_EXPORT void fifo_write(PageFifo *fifo, const void *data, int32_t count);
SANE_EXPORT void fifo_read(ScanDevice *dev, PageFifo *fifo, void *data, int32_t count);
SANE_EXPORT void fifo_destroy(ScanDevice *dev, PageFifo *fifo);
// Allocates with malloc: sane_xelu_printer_exit destroys the lock and frees the record.
SANE_EXPORT FileQueue *creat_queue(void);
SANE_EXPORT bool is_empty(FileQueue *queue);
SANE_EXPORT int enqueue(FileQueue *queue, PageFifo *fifo);
SANE_EXPORT int dequeue(FileQueue *queue, PageFifo *fifo);
SANE_EXPORT PageFifo *popqueue(FileQueue *queue);
}

// fifo_read, telling how many bytes it delivered. It waits (while the page is incomplete) until
// `count` bytes are there, and also ends when the job status turns bad (nothing delivered), when
// the page is marked complete (what it holds is delivered) or when the job thread has ended.
int32_t fifo_take(ScanDevice *dev, PageFifo *fifo, void *data, int32_t count);

// The writer's last act on a page: marks it complete and wakes a reader waiting for bytes.
void fifo_mark_complete(PageFifo *fifo);

#endif
