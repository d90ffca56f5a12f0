// Releasing the pages of a job, through the page buffers' own destroy.
#include "backend/job/page_release.h"

#include "backend/pages/page_fifo.h"

namespace {

bool fifo_of_device(const ScanDevice *dev, const PageFifo *fifo) {
  return fifo >= dev->fifo_pool && fifo < dev->fifo_pool + kFifoPoolSize;
}

// What the drain does with a page of no device it drains for.
enum class ForeignPage {
  kEndsDrain,  // it stays queued, and so do the pages behind it
  kTakenOut,   // it is taken out without being destroyed, and the drain goes on
};

// Takes the pages out of the queue from its front, in page order, and destroys each with the
// rules of the device that `owner_of` finds for it. Both releases below drain through this loop.
template <typename OwnerOf>
void drain_queue(OwnerOf owner_of, ForeignPage foreign) {
  while (!is_empty(g_file_queue)) {
    PageFifo *fifo = popqueue(g_file_queue);
    ScanDevice *owner = owner_of(fifo);
    if (owner == nullptr && foreign == ForeignPage::kEndsDrain) break;
    dequeue(g_file_queue, fifo);
    if (owner != nullptr) fifo_destroy(owner, fifo);
  }
}

}  // namespace

void destroy_read_fifo(ScanDevice *dev) {
  if (dev->read_fifo == nullptr) return;
  fifo_destroy(dev, dev->read_fifo);
  // A stale pointer could later name a slot the job thread has taken for another page.
  dev->read_fifo = nullptr;
}

void release_pages(ScanDevice *dev) {
  drain_queue(
      [dev](const PageFifo *fifo) {
        return fifo == nullptr || fifo_of_device(dev, fifo) ? dev : nullptr;
      },
      ForeignPage::kEndsDrain);
  for (PageFifo &slot : dev->fifo_pool)
    if (slot.in_use) fifo_destroy(dev, &slot);
  dev->read_fifo = nullptr;
  dev->write_fifo = nullptr;
}

void release_queued_pages(ScanDevice *devices) {
  drain_queue(
      [devices](const PageFifo *fifo) {
        for (ScanDevice *dev = devices; dev != nullptr; dev = dev->next)
          if (fifo_of_device(dev, fifo)) return dev;
        return static_cast<ScanDevice *>(nullptr);
      },
      ForeignPage::kTakenOut);
}
