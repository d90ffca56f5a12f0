// The front end's side of cancelling a job: sane_cancel (sane_xelu_printer_cancel, declared in
// backend/core/api.h), the cancel a signal handler defers to a running start or read or to our
// next call, the raise of the request to the job thread, and the waits on the job thread's flags.
//
// Two threads meet here: the front end's ("front": its calls, and a signal handler's cancel on
// it) and the scan job thread ("job"). They talk only through the device record's atomic flags:
//
//   flag               who sets it, who clears it, who polls it
//   reading            set     front: a read that reaches its page
//                      clear   front: a new job, an open, a cancel, a feeder start's end, a
//                              close, an exit
//                      polled  a start (a feeder's next page), the TCP close
//   scanning           set     job: the scanner accepted the job (its settings report)
//                      clear   job: the job's end; front: a new job, an open, a feeder start's end
//                      polled  waits 2, 3, 4 and 6, wait 1 and the raise (no cancel before it),
//                              a flatbed start, the TCP close
//   cancel_started     set     front: the raise (a feeder job, or a flatbed job before its page
//                              was read whole; only while scanning), wait 1 for a close or an
//                              exit (any job), the TCP close
//                      clear   front: a new job, an open
//                      polled  job: its event loop (sends the cancel message), its sleeps, JPEG
//                              decoding, a page's white fill, its end; front: waits 1, 2, 3, 5
//                              and 6, reads, the raise
//   cancel_sent        set     job: the cancel message went out
//                      clear   front: a new job
//                      polled  job: its event loop
//   cancel_ended       set     job: the scanner ended the job (end of job, abort) after a request
//                      clear   front: a new job, an open
//                      polled  a start (busy while a cancel is under way), wait 5, sane_cancel and
//                              wait 1 (no request after it)
//   job_thread_live    set     front: the job thread was created
//                      clear   front: wait 1, after the join
//                      polled  every wait for the thread, sane_cancel, an open
//   job_thread_ended   set     job: as it returns
//                      clear   front: a new job
//                      polled  waits 1 and 5, an open
//   transfer_deadline  set     front: the raise, sane_cancel, waits 1 and 2 (the patience is
//     _ms                      armed); job: counted again from the cancel message, a short time
//                              for the unlock of a job given up on; transports: moved on by
//                              what the device sends
//                      clear   front: a new job
//                      polled  job and transports: they stop waiting for the device after it
//   front_busy         set     front: a start or read runs (one count each, DeferredCancelScope)
//                      polled  sane_cancel: it defers to the running call
//   cancel_deferred    set     sane_cancel interrupting a start or read
//                      clear   that call, which finishes the cancel
//   cancel_pending     set     sane_cancel in a signal handler between our calls
//                      clear   our next start, read, cancel or close, which finishes it (an exit
//                              ends the job all the same)
//   cancel_running     set     whoever finishes a cancel, until it is done
//                      polled  sane_cancel and the finish of a pending cancel: no second one
//                              runs meanwhile (a handler's cancel leaves the rest to it)
//   handle_phase       set     front: an open (open), a close (closing, then closed)
//                      polled  sane_cancel acts on an open handle only
//
// The waits, each in steps of job_poll_pause (10 ms):
//   1  wait_for_job_thread (a cancel, a close, an exit, a new job): job_thread_ended. It raises
//      the request once the scanner has the job (scanning), as CancelOnWait says, and arms the
//      patience, so it ends when the device is given up on at the latest.
//   2  a cancel, for simple-scan, once the request is raised: scanning, then drops the page read.
//   3  a read after the request, for xsane and others: scanning, then drops the page read.
//   4  a read at a page's end, for xsane and others: scanning and scan_page_count (until the next
//      page has begun or the scanner stopped).
//   5  the start of a job (job control): scan_page_count, cancel_started, cancel_ended, state,
//      job_thread_ended.
//   6  the start of a further feeder page (job control): scanning, cancel_started, state,
//      scan_page_count.
// Besides: a flatbed start while the scanner still runs the last job waits for it, three times
// 2 s at most; the job thread's own sleeps (sleep_unless_cancelled) poll cancel_started and the
// patience in 10 ms steps of their own.
//
// Per front end:
//   simple-scan       sane_cancel: waits 2 and 1.  reads: no wait of their own.
//   xsane, others     sane_cancel: wait 1.         reads: waits 3 and 4.
//   EFileApp          sane_cancel: wait 1.         reads: no wait of their own.
#ifndef BACKEND_JOB_CANCEL_H
#define BACKEND_JOB_CANCEL_H

#include "backend/core/scan_device.h"
#include "support/export.h"

extern "C" {
// Raises the cancel request of a running job, as far as the job kind allows.
SANE_EXPORT void dev_cancel_scan(ScanDevice *dev);
}

// dev_cancel_scan, with its debug lines only when `write_debug` is set. Without them it is
// async-signal-safe (atomic words and the monotonic clock only): a cancel from a signal handler.
void raise_cancel_request(ScanDevice *dev, bool write_debug);

// One step of the front end's waits on the job thread's flags (10 ms).
void job_poll_pause();

inline bool job_thread_running(const ScanDevice *dev) { return dev->job_thread_live != 0; }

// What a wait for the job thread asks of a job the scanner is running.
enum class CancelOnWait {
  kNone,             // nothing: the job has ended, or is waited out as it is
  kIfJobKindAllows,  // the front end's cancel: as the raise of the request allows
  kAlways,           // a close or an exit: whatever the job kind
};

// Waits for the job thread to end and joins it (wait 1). The wait is bounded: the job's patience
// is armed, after which the thread stops waiting for the device. A job the scanner has not
// accepted yet (`scanning` clear) cannot be cancelled yet; once it is, the cancel is raised as
// `cancel` says, so the scanner gets its cancel rather than being given up on. Nothing without a
// job thread, or on the job thread itself.
void wait_for_job_thread(ScanDevice *dev, CancelOnWait cancel);

// A read after the request (wait 3, xsane and others): waits until the scanner has stopped and
// drops the page being read. True when it did: the read answers CANCELLED.
bool read_ended_by_cancel(ScanDevice *dev);

// A read at a page's end (wait 4, xsane and others): waits until the next page has begun or the
// scanner has stopped.
void wait_for_next_page_or_stop(ScanDevice *dev);

// The scope of a start or a read: a cancel arriving meanwhile (from a signal handler on this
// thread) only raises the request and is finished by finish(), so nothing is joined or destroyed
// under the interrupted code. A handler's cancel left over from before the call is finished first.
class DeferredCancelScope {
 public:
  explicit DeferredCancelScope(ScanDevice *dev);
  DeferredCancelScope(const DeferredCancelScope &) = delete;
  DeferredCancelScope &operator=(const DeferredCancelScope &) = delete;
  ~DeferredCancelScope() { leave(); }

  // Ends the scope with the call's answer: a cancel that came meanwhile is finished, and a good
  // answer (or an end of page) becomes CANCELLED.
  SANE_Status finish(SANE_Status status);

 private:
  void leave();
  ScanDevice *dev_;
  bool left_ = false;
};

#endif
