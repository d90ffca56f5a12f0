// The front end's side of cancelling a job (the table of flags and waits is in cancel.h).
//
// A cancel may arrive from a signal handler (scanimage cancels from its SIGINT handler) while a
// start or read runs on the same thread, possibly inside a page buffer's or the queue's lock.
// Such a cancel only raises the request and is finished by the interrupted call before it
// returns, so nothing is joined or destroyed under the interrupted code. A handler's cancel that
// lands between our calls (the front end writing its output, maybe inside the allocator or stdio)
// raises the request too and leaves the rest to our next call; one during a close or an exit, or
// after them, does nothing.
#include "backend/job/cancel.h"

#include <errno.h>
#include <pthread.h>
#include <unistd.h>

#include "backend/core/api.h"
#include "backend/core/debug.h"
#include "backend/core/document_source.h"
#include "backend/core/front_end.h"
#include "backend/core/job_deadline.h"
#include "backend/core/lifecycle.h"
#include "backend/core/signal_context.h"
#include "backend/job/page_release.h"
#include "transport/transport.h"

namespace {

// xsane and the front ends we do not know wait in their reads for the scanner (waits 3 and 4);
// simple-scan waits in its cancel instead (wait 2), EFileApp not at all.
bool reads_wait_for_scanner() {
  return g_front_end == FRONT_END_XSANE || g_front_end == FRONT_END_OTHERS;
}

// The rest of a cancel once the request is raised: simple-scan first waits until the scanner has
// stopped (wait 2); then the job thread is joined, the job's pages released and the connection
// closed.
void finish_cancel(ScanDevice *dev) {
  if (g_front_end == FRONT_END_SIMPLE_SCAN && dev->cancel_started) {
    if (job_thread_running(dev)) arm_job_deadline(dev);
    do {
      job_poll_pause();
    } while (dev->scanning);
    destroy_read_fifo(dev);
  }
  if (job_thread_running(dev)) {
    wait_for_job_thread(dev, CancelOnWait::kIfJobKindAllows);
    DBG(4, "%s: ***pthread_join***\n", "sane_xelu_printer_cancel");
  }
  release_pages(dev);
  dev->reading = 0;
  if (dev->transport != nullptr) dev->transport->dev_close(dev);
  DBG(4, "sane_cancel return\n");
}

// Finishes a cancel that a signal handler raised between our calls, now that the front end's
// thread is out of the handler, as a cancel outside a handler is finished.
void finish_pending_cancel(ScanDevice *dev) {
  if (dev->cancel_pending.exchange(0) == 0 || dev->cancel_running.exchange(1) != 0) return;
  finish_cancel(dev);
  dev->cancel_running = 0;
}

// Keeps errno as the caller had it: a cancel from a signal handler must not change it under the
// interrupted code.
class ErrnoKept {
 public:
  ErrnoKept() : saved_(errno) {}
  ErrnoKept(const ErrnoKept &) = delete;
  ErrnoKept &operator=(const ErrnoKept &) = delete;
  ~ErrnoKept() { errno = saved_; }

 private:
  int saved_;
};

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
  // A feeder job is cancelled at any page, a flatbed job only before its one page was read whole.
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

bool read_ended_by_cancel(ScanDevice *dev) {
  if (!reads_wait_for_scanner() || !dev->cancel_started) return false;
  DBG(4, "sane_read: general cancel routine\n");
  while (dev->scanning) job_poll_pause();
  destroy_read_fifo(dev);
  return true;
}

void wait_for_next_page_or_stop(ScanDevice *dev) {
  if (!reads_wait_for_scanner()) return;
  while (dev->scanning && dev->scan_page_count < dev->read_page_no) job_poll_pause();
}

DeferredCancelScope::DeferredCancelScope(ScanDevice *dev) : dev_(dev) {
  finish_pending_cancel(dev_);
  ++dev_->front_busy;
}

SANE_Status DeferredCancelScope::finish(SANE_Status status) {
  leave();
  // A handler's cancel that came just before or after the busy mark found no call running and was
  // left pending; it came during this call all the same, so this call finishes it.
  const bool pending = dev_->cancel_pending.exchange(0) != 0;
  if (dev_->cancel_deferred.exchange(0) != 0 || pending) {
    dev_->cancel_running = 1;
    finish_cancel(dev_);
    dev_->cancel_running = 0;
    if (status == SANE_STATUS_GOOD || status == SANE_STATUS_EOF) status = SANE_STATUS_CANCELLED;
  }
  return status;
}

void DeferredCancelScope::leave() {
  if (!left_) --dev_->front_busy;
  left_ = true;
}

extern "C" void sane_xelu_printer_cancel(SANE_Handle handle) {
  const ErrnoKept errno_kept;
  // Once exit has begun the records are being freed: nothing of them is touched, not even to
  // write the handle's line.
  if (g_library_phase.load() != kLibraryRunning) return;
  const bool in_handler = interrupts_front_end_thread();
  if (!in_handler) DBG(3, "%s: %p\n", "sane_xelu_printer_cancel", handle);
  if (handle == nullptr) return;
  auto *dev = static_cast<ScanDevice *>(handle);
  // A handle being closed or closed: the close ends the job itself.
  if (dev->handle_phase.load() != kHandleOpen) return;
  if (!dev->cancel_ended) raise_cancel_request(dev, !in_handler);
  // The cancel waits for the job thread; that wait is bounded from this request on.
  if (job_thread_running(dev)) arm_job_deadline(dev);
  if (dev->front_busy > 0) {
    // Interrupting a start or a read: the request is raised; the interrupted call finishes the
    // cancel.
    dev->cancel_deferred = 1;
  } else if (in_handler) {
    // Between our calls (or interrupting another cancel, which finishes itself): nothing that
    // waits, frees or locks runs in a handler; our next call finishes the cancel.
    if (dev->cancel_running.load() == 0) dev->cancel_pending = 1;
  } else if (dev->cancel_running.exchange(1) == 0) {
    dev->cancel_pending = 0;
    finish_cancel(dev);
    dev->cancel_running = 0;
  }
}
