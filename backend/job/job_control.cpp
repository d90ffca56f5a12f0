// The front end's side of a scan job: start, read and close, talking to the scan job thread only
// through the device record's flags. Cancelling, and the waits that depend on the front end, are
// in cancel.cpp; a start or read runs in a DeferredCancelScope, so that a cancel arriving from a
// signal handler meanwhile is finished before it returns.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include "backend/core/api.h"
#include "backend/core/debug.h"
#include "backend/core/document_source.h"
#include "backend/core/feeder_state.h"
#include "backend/core/job_deadline.h"
#include "backend/core/lifecycle.h"
#include "backend/core/scan_device.h"
#include "backend/core/signal_context.h"
#include "backend/job/cancel.h"
#include "backend/job/job_end.h"
#include "backend/job/page_release.h"
#include "backend/job/resources.h"
#include "backend/job/scan_job.h"
#include "backend/pages/page_fifo.h"
#include "transport/transport.h"

namespace {

bool is_feeder(const ScanDevice *dev) { return is_feeder_source(dev->doc_source); }

void *job_thread_main(void *argument) {
  reader_process(static_cast<ScanDevice *>(argument));
  return nullptr;
}

// Creates the job thread with every signal blocked, so that the front end's handlers (which may
// cancel and join) never run on the job thread itself.
bool create_job_thread(ScanDevice *dev) {
  sigset_t all, saved;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &saved);
  pthread_t tid{};
  const int rc = pthread_create(&tid, nullptr, job_thread_main, dev);
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  if (rc != 0) return false;
  dev->reader_tid = tid;
  dev->job_thread_live = 1;
  return true;
}

bool resources_enough(ScanDevice *dev) {
  return bHave_enough_space(&dev->para.bytes_per_line, &dev->para.lines) &&
         bHave_enough_memory(dev);
}

// The answer when the page due has no buffer left: the status of a job that failed (and was not
// asked to end), else no document.
SANE_Status failure_or_no_docs(const ScanDevice *dev) {
  const SANE_Status failure = dev->state;
  return failure != SANE_STATUS_GOOD && !dev->cancel_started ? failure : SANE_STATUS_NO_DOCS;
}

// Whether the running job already answers the start of its next feeder page, and how (`*status`):
// CANCELLED after a cancel request, the job's failure when that ended the read of the page due,
// GOOD once the page is queued. `flag` names the job flag found set, for the debug line.
bool running_job_answers_start(const ScanDevice *dev, const char *flag, SANE_Status *status) {
  if (dev->cancel_started) {
    DBG(1, "%s: (%s == SANE_TRUE) return SANE_STATUS_CANCELLED\n", "sane_xelu_printer_start", flag);
    *status = SANE_STATUS_CANCELLED;
    return true;
  }
  // A read that the job's failure ended gave up the page due: that failure is the answer.
  const SANE_Status failure = dev->state;
  if (failure != SANE_STATUS_GOOD && dev->read_fifo == nullptr && !dev->next_fifo_needed) {
    DBG(1, "%s: (dev->state!=SANE_STATUS_GOOD), dev->state=%d\n", "sane_xelu_printer_start",
        static_cast<int>(failure));
    *status = failure;
    return true;
  }
  if (dev->scan_page_count >= dev->read_page_no) {
    DBG(1, "%s: (%s == SANE_TRUE) return SANE_STATUS_GOOD\n", "sane_xelu_printer_start", flag);
    *status = SANE_STATUS_GOOD;
    return true;
  }
  return false;
}

SANE_Status next_feeder_page(ScanDevice *dev) {
  DBG(1, "sane_start current pages num = %d. (from 1 to n)\n", static_cast<int>(dev->read_page_no));
  if (g_adf_present == 0) {
    dev->scanning = 0;
    dev->reading = 0;
    return SANE_STATUS_NO_DOCS;
  }
  if (!resources_enough(dev)) {
    dev->reading = 0;
    DBG(1,
        "%s: (!bHave_enough_space(dev) || !bHave_enough_memory(dev)) return SANE_STATUS_NO_MEM\n",
        "sane_xelu_printer_start");
    return SANE_STATUS_NO_MEM;
  }
  SANE_Status answer;
  if (dev->scanning == 1) {
    for (;;) {
      if (running_job_answers_start(dev, "dev->scanning", &answer)) return answer;
      job_poll_pause();
      if (dev->scanning != 1) break;
    }
  }
  if (dev->reading && running_job_answers_start(dev, "dev->reading", &answer)) return answer;
  dev->scanning = 0;
  dev->reading = 0;
  // No further page: a job that failed (a jam, a lost connection, a page file that could not be
  // made) says so; only one that ended well means the feeder is empty.
  const SANE_Status failure = dev->state;
  if (failure != SANE_STATUS_GOOD) {
    DBG(1, "%s: (dev->state!=SANE_STATUS_GOOD), dev->state=%d\n", "sane_xelu_printer_start",
        static_cast<int>(failure));
    return failure;
  }
  DBG(1, "%s: return SANE_STATUS_NO_DOCS\n", "sane_xelu_printer_start");
  return SANE_STATUS_NO_DOCS;
}

SANE_Status new_job(ScanDevice *dev) {
  // The scanner may still be ending a job whose cancel went out (or that was given up on) with no
  // end seen. A cancel raised only after the scanner had ended its job (a handler's cancel racing
  // the end of job) never went out: nothing is owed, and the next job may start.
  const bool cancel_owes_an_end = dev->cancel_sent || dev->job_given_up;
  if (dev->cancel_started && !dev->cancel_ended && cancel_owes_an_end) {
    DBG(1, "(dev->cancel_started && (dev->cancel_ended == SANE_FALSE) )\n");
    return SANE_STATUS_DEVICE_BUSY;
  }
  if (!resources_enough(dev)) return SANE_STATUS_NO_MEM;

  // The previous job's thread has ended by now (scanning is clear); collect it before the next.
  wait_for_job_thread(dev, CancelOnWait::kNone);
  release_pages(dev);

  dev->read_page_no = 1;
  dev->next_fifo_needed = 1;
  dev->scan_page_count = 0;
  dev->page_bytes_read = 0;
  dev->total_size_from_scanner = 0;
  dev->page_size = dev->para.bytes_per_line * dev->para.lines;
  dev->write_fifo = nullptr;
  dev->read_fifo = nullptr;
  dev->scanning = 0;
  dev->reading = 0;
  dev->cancel_started = 0;
  dev->cancel_sent = 0;
  dev->cancel_ended = 0;
  dev->job_thread_ended = 0;
  clear_job_deadline(dev);
  dev->state = SANE_STATUS_GOOD;

  DBG(1, "sane_start sanei_thread_begin(reader_process), current pages num = %d. (from 1 to n)\n",
      1);
  if (!create_job_thread(dev)) return SANE_STATUS_IO_ERROR;

  for (;;) {
    if (dev->scan_page_count != 0) return SANE_STATUS_GOOD;
    job_poll_pause();
    if (dev->cancel_started) return SANE_STATUS_CANCELLED;
    if (dev->cancel_ended) return SANE_STATUS_CANCELLED;
    // A page that began is the answer even when the job failed within the same poll: the page is
    // still read, and the failure comes with a later read or start. The status is read before the
    // page count because the job thread raises the count before any failure after that page: a
    // failure seen here while the count is still 0 came before any page.
    const SANE_Status failure = dev->state;
    if (dev->scan_page_count != 0) return SANE_STATUS_GOOD;
    if (failure != SANE_STATUS_GOOD) return failure;
    if (dev->job_thread_ended && dev->scan_page_count == 0) {
      // A failure stored just before the thread ended is still the answer.
      if (dev->state != SANE_STATUS_GOOD) return dev->state;
      // The scanner ended the job without a page.
      return is_feeder(dev) ? SANE_STATUS_NO_DOCS : SANE_STATUS_IO_ERROR;
    }
  }
}

SANE_Status start(ScanDevice *dev) {
  note_front_end_signal_mask();
  if (dev->transport == nullptr || dev->transport->dev_open(dev) != SANE_STATUS_GOOD)
    return SANE_STATUS_IO_ERROR;

  // A flatbed start while the scanner still runs the last job waits for it, three times 2 s at
  // most, then answers busy.
  if (!is_feeder(dev) && dev->scanning) {
    int attempt = 0;
    while (dev->scanning) {
      if (attempt == 3) return SANE_STATUS_DEVICE_BUSY;
      sleep(2);
      ++attempt;
      DBG(4, "scanning, please wait, retry times: %d\n", attempt);
    }
  }
  DBG(4, "%s: dev->doc_source = %x, scanning = %d, reading = %d\n", "sane_xelu_printer_start",
      static_cast<unsigned>(dev->doc_source), static_cast<int>(dev->scanning),
      static_cast<int>(dev->reading));
  if (is_feeder(dev) && (dev->reading || dev->scanning)) return next_feeder_page(dev);
  return new_job(dev);
}

SANE_Status read_page(ScanDevice *dev, SANE_Byte *buffer, SANE_Int max_length, SANE_Int *length) {
  if (length != nullptr) *length = 0;
  if (read_ended_by_cancel(dev)) return SANE_STATUS_CANCELLED;
  DBG(9, "%s: %p, %p, %d, %p\n", "sane_xelu_printer_read", static_cast<void *>(dev),
      static_cast<void *>(buffer), max_length, static_cast<void *>(length));
  if (buffer == nullptr) {
    DBG(4, "return 1\n");
    return SANE_STATUS_INVAL;
  }

  const int32_t remaining = dev->page_size - dev->page_bytes_read;
  if (remaining <= 0) {
    DBG(4, "end 1\n");
    DBG(4, is_feeder(dev) ? "end 1 - adf ing\n" : "end 1 - flabt ing\n");
    dev->page_bytes_read = 0;
    DBG(4, "return 2\n");
    if (dev->read_fifo != nullptr) {
      dequeue(g_file_queue, dev->read_fifo);
      destroy_read_fifo(dev);
    }
    dev->read_page_no = dev->read_page_no + 1;
    dev->next_fifo_needed = 1;
    wait_for_next_page_or_stop(dev);
    return SANE_STATUS_EOF;
  }

  dev->reading = 1;
  if (dev->next_fifo_needed) {
    if (is_empty(g_file_queue)) return failure_or_no_docs(dev);
    dev->read_fifo = popqueue(g_file_queue);
    dev->next_fifo_needed = 0;
  }
  // No page at hand: a cancel or a failed read destroyed it, or the queue gave none.
  if (dev->read_fifo == nullptr)
    return dev->cancel_started ? SANE_STATUS_CANCELLED : failure_or_no_docs(dev);
  const uint32_t wanted = static_cast<uint32_t>(max_length);
  const uint32_t left = static_cast<uint32_t>(remaining > 0 ? remaining : 0);
  const int32_t n = static_cast<int32_t>(wanted < left ? wanted : left);
  const int32_t got = fifo_take(dev, dev->read_fifo, buffer, n);
  // A page the job completed before it failed is still handed out whole; the failure comes with
  // a page it cut short, or with the next start. After a cancel request it ends the read at once.
  const bool from_whole_page =
      dev->read_fifo->complete && !dev->read_fifo->write_failed && got == n && !dev->cancel_started;
  if (dev->state != SANE_STATUS_GOOD && !from_whole_page) {
    DBG(4, "%s: (dev->state!=SANE_STATUS_GOOD), dev->state=%d\n  ", "sane_xelu_printer_read",
        static_cast<int>(dev->state.load()));
    destroy_read_fifo(dev);
    return dev->state;
  }
  if (got == 0 && n > 0) {
    // The page ended short of its frame and no more bytes will come: it cannot be delivered
    // whole (after a cancel it was cut short on purpose).
    DBG(1, "%s: page %d ended %d bytes short of its frame\n", "sane_xelu_printer_read",
        static_cast<int>(dev->read_page_no), remaining);
    return dev->cancel_started ? SANE_STATUS_CANCELLED : SANE_STATUS_IO_ERROR;
  }
  if (length != nullptr) *length = got;
  dev->page_bytes_read += got;
  DBG(4, "return 5 *lenp = %d\n  ", got);
  return SANE_STATUS_GOOD;
}

}  // namespace

extern "C" {

SANE_Status sane_xelu_printer_start(SANE_Handle handle) {
  if (handle == nullptr) return SANE_STATUS_INVAL;
  auto *dev = static_cast<ScanDevice *>(handle);
  DeferredCancelScope scope(dev);
  return scope.finish(start(dev));
}

SANE_Status sane_xelu_printer_read(SANE_Handle handle, SANE_Byte *data, SANE_Int max_length,
                                   SANE_Int *length) {
  if (length != nullptr) *length = 0;
  if (handle == nullptr) return SANE_STATUS_INVAL;
  auto *dev = static_cast<ScanDevice *>(handle);
  DeferredCancelScope scope(dev);
  const SANE_Status status = scope.finish(read_page(dev, data, max_length, length));
  // Only a good read delivers bytes (a cancel finished at its end turns it into CANCELLED).
  if (status != SANE_STATUS_GOOD && length != nullptr) *length = 0;
  return status;
}

void sane_xelu_printer_close(SANE_Handle handle) {
  if (handle == nullptr) return;
  auto *dev = static_cast<ScanDevice *>(handle);
  // From here on a cancel (a signal handler's, maybe interrupting this close) leaves the handle
  // alone: this close joins the job thread, and no one else may.
  dev->handle_phase = kHandleClosing;
  DBG(3, "%s: %p (%s)\n", "sane_xelu_printer_close", handle,
      dev->sane.name != nullptr ? dev->sane.name : "");
  // A close without a cancel ends the job and releases its pages first: no job thread keeps using
  // the connection, and nothing of the scan stays on disk.
  release_device_job(dev);
  dev->transport->dev_close(dev);
  // A handler's cancel that was left for a later call needs nothing more: the close ended the job.
  dev->cancel_pending = 0;
  dev->handle_phase = kHandleClosed;
}

}  // extern "C"
