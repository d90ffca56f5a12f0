// The operations of the page buffers (one temporary file per page) and of the queue that hands
// them to the read side.
#ifndef BACKEND_PAGES_PAGE_FIFO_H
#define BACKEND_PAGES_PAGE_FIFO_H

#include <stdint.h>

#include "backend/core/page_buffer.h"
#include "support/export.h"

struct ScanDevice;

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
