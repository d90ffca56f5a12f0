// Ending a job: the cancel request, the bounded wait for the job thread, the release of pages.
#include "backend/job/job_end.h"

#include <unistd.h>

#include "backend/core/debug.h"
#include "backend/core/document_source.h"
#include "backend/core/job_deadline.h"
#include "backend/pages/page_fifo.h"

namespace {

bool fifo_of_device(const ScanDevice *dev, const PageFifo *fifo) {
  return fifo >= dev->fifo_pool && fifo < dev->fifo_pool + kFifoPoolSize;
}

// What ends the drain of the queue: a page of no device it drains for.
enum class OtherPage {
  kStays,    // stays queued, and so do the pages behind it
  kDropped,  // is taken out without being destroyed; the drain goes on
};

// The one drain of the page queue: from its front, in page order, each page is taken out and
// destroyed through the page buffers' own destroy for the device `owner_of` names for it.
template <typename OwnerOf>
void drain_queue(OwnerOf owner_of, OtherPage other) {
  while (!is_empty(g_file_queue)) {
    PageFifo *fifo = popqueue(g_file_queue);
    ScanDevice *owner = owner_of(fifo);
    if (owner == nullptr && other == OtherPage::kStays) break;
    dequeue(g_file_queue, fifo);
    if (owner != nullptr) fifo_destroy(owner, fifo);
  }
}

}  // namespace

void job_poll_pause() {
  constexpr useconds_t kPollMicroseconds = 10000;
  usleep(kPollMicroseconds);
}

extern "C" void dev_cancel_scan(ScanDevice *dev) { raise_cancel_request(dev, true); }

void raise_cancel_request(ScanDevice *dev, bool write_debug) {
  if (write_debug) DBG(3, "%s: %p\n", "dev_cancel_scan", static_cast<void *>(dev));
  if (!dev->scanning || dev->cancel_started) {
    if (write_debug)
      DBG(3, "%s: %p... nothing happen here.\n", "dev_cancel_scan", static_cast<void *>(dev));
    return;
  }
  const bool flatbed = (dev->doc_source & kDocSourceMask) == kDocFlatbed;
  if (is_feeder_source(dev->doc_source) || (flatbed && dev->read_page_no == 1)) {
    dev->cancel_started = 1;
    arm_job_deadline(dev);
  }
}

void wait_for_job_thread(ScanDevice *dev, CancelOnWait cancel) {
  if (!job_thread_running(dev) || pthread_equal(dev->reader_tid, pthread_self())) return;
  arm_job_deadline(dev);
  bool cancel_tried = cancel == CancelOnWait::kNone || dev->cancel_started != 0;
  while (!dev->job_thread_ended) {
    if (!cancel_tried && dev->scanning) {
      cancel_tried = true;
      if (cancel == CancelOnWait::kAlways)
        dev->cancel_started = 1;
      else if (!dev->cancel_ended)
        dev_cancel_scan(dev);
    }
    job_poll_pause();
  }
  pthread_join(dev->reader_tid, nullptr);
  dev->job_thread_live = 0;
  dev->reader_tid = pthread_t{};
}

void release_pages(ScanDevice *dev) {
  drain_queue(
      [dev](const PageFifo *fifo) {
        return fifo == nullptr || fifo_of_device(dev, fifo) ? dev : nullptr;
      },
      OtherPage::kStays);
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
      OtherPage::kDropped);
}

void end_job_before_close(ScanDevice *dev) {
  // Whatever the job kind, a job whose connection goes away is cancelled.
  if (dev != nullptr) wait_for_job_thread(dev, CancelOnWait::kAlways);
}

void release_device_job(ScanDevice *dev) {
  if (dev == nullptr) return;
  end_job_before_close(dev);
  release_pages(dev);
  dev->reading = 0;
}
