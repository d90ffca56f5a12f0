// Page buffers: one temporary file per page, written by the scan job thread and drained by the
// front end's thread, and the process-wide queue of started pages.
#include "backend/pages/page_fifo.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <limits>

#include "backend/core/debug.h"
#include "backend/core/scan_device.h"
#include "backend/core/temp_names.h"
#include "backend/pages/temp_file.h"
#include "support/fd_io.h"

extern "C" {
SANE_EXPORT FileQueue *g_file_queue = nullptr;
}

namespace {

// The reader looks at the job status at least this often while it waits for bytes.
constexpr long kReaderPollNanos = 10L * 1000 * 1000;

class LockGuard {
 public:
  explicit LockGuard(pthread_mutex_t *m) : m_(m) { pthread_mutex_lock(m_); }
  ~LockGuard() { pthread_mutex_unlock(m_); }
  LockGuard(const LockGuard &) = delete;
  LockGuard &operator=(const LockGuard &) = delete;

 private:
  pthread_mutex_t *m_;
};

// Waits up to one poll step for the writer's signal; the caller holds `lock`.
void wait_one_step(PageFifo *fifo) {
  timespec until;
  clock_gettime(CLOCK_MONOTONIC, &until);
  until.tv_nsec += kReaderPollNanos;
  if (until.tv_nsec >= 1000000000L) {
    until.tv_sec += 1;
    until.tv_nsec -= 1000000000L;
  }
  pthread_cond_timedwait(&fifo->wake, &fifo->lock, &until);
}

// Transfers at a file offset leave the stream's own position alone, so the two threads never
// disturb each other's place in the one file.
bool write_at(FILE *fp, const unsigned char *data, size_t count, off_t offset) {
  return pwrite_full(fileno(fp), data, count, offset);
}

// The bytes read; fewer than asked only when the file does not hold them.
size_t read_at(FILE *fp, unsigned char *data, size_t count, off_t offset) {
  return pread_full(fileno(fp), data, count, offset);
}

const char *name_of(const PageFifo *fifo) { return fifo != nullptr ? fifo->file_name : ""; }

}  // namespace

extern "C" {

PageFifo *get_available_fifo(ScanDevice *dev) {
  if (dev != nullptr) {
    for (PageFifo &slot : dev->fifo_pool) {
      int32_t free_slot = 0;
      if (slot.in_use.compare_exchange_strong(free_slot, 1)) return &slot;
    }
  }
  DBG(1, "Error: no available fifo file! return NULL.");
  return nullptr;
}

int fifo_init(PageFifo *fifo, int32_t page_no) {
  if (fifo == nullptr) return 0;
  if (fifo->fp != nullptr) {
    // A slot initialised again without being destroyed: do not leak its stream.
    fclose(fifo->fp);
    fifo->fp = nullptr;
  }
  snprintf(fifo->file_name, sizeof fifo->file_name, "%s%d", kPageFilePrefix, page_no);
  FILE *fp = create_temp_file(fifo->file_name);
  if (fp == nullptr) {
    DBG(4, "open file %s fail, try again with another file name.\n", fifo->file_name);
    const size_t used = strlen(fifo->file_name);
    snprintf(fifo->file_name + used, sizeof fifo->file_name - used, "%s", kPageFileRetrySuffix);
    fp = create_temp_file(fifo->file_name);
  }
  if (fp == nullptr) {
    DBG(4, "fifo_init failed after 2 attempts!\n");
    fifo->fp = nullptr;
    return 0;
  }
  fifo->fp = fp;
  fifo->page_id = page_no;
  fifo->read_pos = 0;
  fifo->write_pos = 0;
  fifo->complete = 0;
  fifo->reader_started = 0;
  fifo->waiting = 0;
  fifo->wanted = 0;
  fifo->write_failed = 0;
  fifo->in_use = 1;
  return 1;
}

void fifo_write(PageFifo *fifo, const void *data, int32_t count) {
  if (fifo == nullptr || data == nullptr || count <= 0) return;
  LockGuard hold(&fifo->lock);
  // Destroyed under the writer's feet (the read side gave up on the job): nothing to write to.
  if (fifo->fp == nullptr || fifo->write_failed) return;
  // The offsets are 32-bit: a write that would carry the page past 2 GiB is refused rather than
  // wrapping the offsets round onto bytes already written.
  if (count > std::numeric_limits<int32_t>::max() - fifo->write_pos) {
    DBG(1, "%s: page %s would exceed 2 GiB, %d bytes dropped\n", __func__, fifo->file_name, count);
    fifo->write_failed = 1;
    return;
  }
  if (!write_at(fifo->fp, static_cast<const unsigned char *>(data), static_cast<size_t>(count),
                fifo->write_pos)) {
    // A part of the bytes may have reached the file; write_pos keeps counting only whole writes,
    // so the reader never takes a byte that was not written.
    DBG(1, "%s: cannot write page %s: %s\n", __func__, fifo->file_name, strerror(errno));
    fifo->write_failed = 1;
    pthread_cond_signal(&fifo->wake);
    return;
  }
  fifo->write_pos += count;
  if (fifo->reader_started && fifo->waiting && fifo->write_pos - fifo->read_pos >= fifo->wanted) {
    fifo->waiting = 0;
    pthread_cond_signal(&fifo->wake);
  }
}

void fifo_read(ScanDevice *dev, PageFifo *fifo, void *data, int32_t count) {
  (void)fifo_take(dev, fifo, data, count);
}

void fifo_destroy(ScanDevice *dev, PageFifo *fifo) {
  if (fifo == nullptr || !fifo->in_use) return;
  FILE *page_file = nullptr;
  {
    // Once the stream is taken out, a writer or reader still at work on this slot finds none.
    LockGuard hold(&fifo->lock);
    page_file = fifo->fp;
    fifo->fp = nullptr;
  }
  // Only the file this slot created and holds goes, overwritten through its own descriptor:
  // after a failed or missing fifo_init there is none, and file_name may name something that is
  // not ours (what blocked the create, or an older page's name that another slot may be using
  // now); a name replaced meanwhile is left alone.
  discard_temp_file(dev, &page_file, fifo->file_name);
  fifo->page_id = -1;
  fifo->in_use = 0;
}

FileQueue *creat_queue(void) {
  // Released with free() at shut-down.
  FileQueue *queue = static_cast<FileQueue *>(malloc(sizeof(FileQueue)));
  if (queue == nullptr) {
    DBG(4, "malloc error\n");
    return nullptr;
  }
  pthread_mutex_init(&queue->lock, nullptr);
  queue->front = nullptr;
  queue->rear = nullptr;
  queue->count = 0;
  return queue;
}

bool is_empty(FileQueue *queue) {
  if (queue == nullptr) return true;
  LockGuard hold(&queue->lock);
  return queue->count == 0;
}

int enqueue(FileQueue *queue, PageFifo *fifo) {
  if (queue == nullptr || fifo == nullptr) return 0;
  FileQueueNode *node = static_cast<FileQueueNode *>(malloc(sizeof(FileQueueNode)));
  if (node == nullptr) return 0;
  node->next = nullptr;
  node->fifo = fifo;
  LockGuard hold(&queue->lock);
  if (queue->count == 0) {
    queue->front = node;
    queue->rear = node;
  } else {
    queue->rear->next = node;
    queue->rear = node;
  }
  DBG(4, "enqueue this file: %p,%s\n", static_cast<void *>(fifo), fifo->file_name);
  queue->count += 1;
  return 1;
}

int dequeue(FileQueue *queue, PageFifo *fifo) {
  if (queue == nullptr) return 0;
  FileQueueNode *gone = nullptr;
  {
    LockGuard hold(&queue->lock);
    if (queue->count == 0) {
      DBG(1, "empty queue!\n");
      return 0;
    }
    DBG(4, "dequeue this file: %p,%s\n", static_cast<void *>(fifo), name_of(fifo));
    gone = queue->front;
    queue->front = gone->next;
    if (queue->front == nullptr) queue->rear = nullptr;
    queue->count -= 1;
  }
  free(gone);
  return 1;
}

PageFifo *popqueue(FileQueue *queue) {
  if (queue == nullptr) return nullptr;
  LockGuard hold(&queue->lock);
  if (queue->count == 0) {
    DBG(4, "popqueue: empty queue, return null.\n");
    return nullptr;
  }
  PageFifo *front = queue->front->fifo;
  DBG(4, "pop from front: %p,%s\n", static_cast<void *>(front), front->file_name);
  return front;
}

}  // extern "C"

int32_t fifo_take(ScanDevice *dev, PageFifo *fifo, void *data, int32_t count) {
  if (dev == nullptr || data == nullptr || fifo == nullptr) return 0;
  fifo->reader_started = 1;
  unsigned char *out = static_cast<unsigned char *>(data);
  LockGuard hold(&fifo->lock);
  if (fifo->fp == nullptr || count < 0) return 0;
  // Takes up to `wanted` of the bytes written and not yet read.
  auto take = [&](int32_t wanted) {
    const int32_t k = std::min(fifo->write_pos - fifo->read_pos, wanted);
    fifo->waiting = 0;
    if (k <= 0 || fifo->fp == nullptr) return 0;
    const int32_t got =
        static_cast<int32_t>(read_at(fifo->fp, out, static_cast<size_t>(k), fifo->read_pos));
    fifo->read_pos += got;
    return got;
  };
  for (;;) {
    // A complete page hands out what it holds at once; an incomplete one waits for `count`.
    if (fifo->complete || fifo->write_pos - fifo->read_pos >= count) return take(count);
    fifo->wanted = count;
    fifo->waiting = 1;
    // The writer's signal comes with new bytes and with the page's end; the job status and the
    // thread's end come without one, hence the bounded step.
    while (fifo->waiting) {
      wait_one_step(fifo);
      if (dev->state != SANE_STATUS_GOOD) {
        fifo->waiting = 0;
        return 0;
      }
      // No more bytes will come: what the page holds is all there is.
      if (fifo->complete || fifo->write_failed || dev->job_thread_ended) return take(count);
    }
  }
}

void fifo_mark_complete(PageFifo *fifo) {
  if (fifo == nullptr) return;
  LockGuard hold(&fifo->lock);
  fifo->complete = 1;
  pthread_cond_signal(&fifo->wake);
}
