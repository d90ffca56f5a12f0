// The record of one attached device, shared by the front end's thread and the scan job thread.
#ifndef BACKEND_CORE_SCAN_DEVICE_H
#define BACKEND_CORE_SCAN_DEVICE_H

#include <pthread.h>
#include <stdint.h>
#include <stdio.h>

#include <atomic>

#include <sane/sane.h>

#include "backend/core/page_buffer.h"

struct DeviceTransport;

enum OptionIndex {
  OPT_NUM_OPTS = 0,
  OPT_STANDARD_GROUP,
  OPT_PREVIEW,
  OPT_RESOLUTION,
  OPT_MODE,
  OPT_THRESHOLD,
  OPT_SOURCE,
  OPT_GEOMETRY,
  OPT_TL_X,
  OPT_TL_Y,
  OPT_BR_X,
  OPT_BR_Y,
  NUM_OPTIONS
};

union OptionValue {
  SANE_Word w;
  const char *s;
};

// Two threads share a record: the front end's (the SANE calls, and a signal handler's cancel on
// it) and the scan job thread of the running job. Each field below says which of them writes it,
// who reads or polls it, and what it means. A field both threads touch while a job runs is an
// atomic word, written by one side and polled by the other; the rest is written while no job
// thread runs (before its start, after its join) or by one thread alone.
struct ScanDevice {
  // The device. Written when the record is made and opened, on the front end's thread.
  ScanDevice *next;                  // the device list's link
  SANE_Device sane;                  // owns its four texts
  const DeviceTransport *transport;  // chosen by the device's name, for the record's whole life
  int32_t handle;                    // transports only: USB table index or TCP socket, -1 closed
  int32_t model_index;               // the model table's row (open); read by both threads
  int32_t secure_mode;               // job thread at its start: 1 for a secure model; both read

  // The options and what they allow. Front end's thread (open, control_option); the job thread
  // sets `para` once more before it starts the scan.
  SANE_Option_Descriptor opt[NUM_OPTIONS];
  OptionValue val[NUM_OPTIONS];
  SANE_Parameters para;    // the frame parameters of the next page
  SANE_Word dpi_list[30];  // the resolution option's word list (count first)
  int32_t source_cap;      // a SourceCapability: 0 flatbed only, 1 feeder, 2 feeder with duplex
  SANE_Range x_range;      // the geometry options' ranges
  SANE_Range y_range;

  // The scan window, from the option values (fix_window, front end's thread); the job thread
  // reads it for the job settings and the page margins.
  int32_t win_width;    // 1/100 inch
  int32_t win_len;      // 1/100 inch
  int32_t win_off_x;    // 1/100 inch from the left edge
  int32_t win_off_y;    // 1/100 inch from the top edge
  int32_t resolution;   // dpi; 200 is scanned at 300 and resized
  int32_t composition;  // a Composition: 1 lineart, 2 gray, 3 colour
  int32_t doc_source;   // a DocumentSource in bits 8-15: 0x100 flatbed, 0x200 feeder, 0x400 duplex
  int32_t threshold;    // lineart threshold
  int32_t paper_index;  // position in the paper list of the source

  // The job flags. A new job's start clears them all on the front end's thread; the table at the
  // top of backend/job/cancel.h tells who else sets and clears each, and which wait polls it for
  // which front end.
  std::atomic<int32_t> reading;         // front end's read: a page is in reading
  std::atomic<int32_t> scanning;        // job thread: the scanner accepted the job, until its end
  std::atomic<int32_t> cancel_started;  // front end: the job is to end; the job thread then cancels
  std::atomic<int32_t> cancel_sent;     // job thread: the cancel message went out
  std::atomic<int32_t> cancel_ended;    // job thread: the scanner ended the job it was asked to end
  std::atomic<SANE_Status> state;       // job thread: the job's failure (GOOD while none)

  // The page counters. The job thread queues pages; the front end's reads take them in order.
  std::atomic<int32_t> read_page_no;     // front end: the page being read, from 1
  std::atomic<int32_t> scan_page_count;  // job thread: pages begun; the front end's waits poll it
  int32_t next_fifo_needed;              // front end: the next read takes the next queued page
  int32_t page_size;        // front end at the job's start: bytes of a whole page (frame size)
  int32_t page_bytes_read;  // front end: bytes of the current page handed out
  int32_t total_size_from_scanner;    // job thread: bytes written into the current page
  PageFifo fifo_pool[kFifoPoolSize];  // page buffers: taken by the job thread, destroyed by either
  PageFifo *read_fifo;                // front end: the page being read (null: none at hand)
  PageFifo *write_fifo;  // job thread: the page being written; cleared by a new job's start

  // The 200 dpi path's files and sizes: the job thread alone, per page (backend/data/resize_200).
  FILE *file_200;         // the resized page
  FILE *file_300_odd;     // the front side as the scanner sent it, at 300 dpi
  FILE *file_300_even;    // the back side, likewise
  int64_t data_type_300;  // the data type of the 300 dpi data (raw layout or JPEG)
  int64_t height_odd;     // rows and pixels per row of the 300 dpi sides
  int64_t height_even;
  int64_t width_odd;
  int64_t width_even;

  // The job thread and the guards of a cancel (backend/job/cancel.h). reader_tid is stored
  // before job_thread_live is raised and cleared after it is lowered, so that another thread (a
  // cancel) that sees the flag may rely on it.
  pthread_t reader_tid;                   // front end: the job thread
  std::atomic<int32_t> job_thread_live;   // front end: a job thread was created, not yet joined
  std::atomic<int32_t> job_thread_ended;  // job thread, as it returns: it touches nothing more
  std::atomic<int32_t> front_busy;        // front end: starts and reads running now
  std::atomic<int32_t> cancel_running;    // front end: a cancel is being finished
  std::atomic<int32_t> cancel_deferred;   // a cancel interrupted a start or read, which finishes it
  std::atomic<int32_t> cancel_pending;    // a handler's cancel between calls: the next call ends it
  std::atomic<int32_t> handle_phase;      // a HandlePhase: a cancel acts only on an open handle
  // The patience of a job that is to end (a cancel, a close, an exit; backend/core/job_deadline.h),
  // in monotonic ms, 0: none. After transfer_deadline_ms the job thread stops waiting for the
  // device, and the transports give up a pending transfer and start none.
  std::atomic<int64_t> transfer_deadline_ms;  // armed by the front end, moved by the job thread
  std::atomic<int64_t> patience_from_ms;      // the time the patience counts from
  std::atomic<int64_t> device_heard_ms;       // the transports' receives: the device last sent
  // Job thread: the last job was given up on, so the device may still be sending its data; the
  // USB transport reads and drops it before the next exchange (a TCP job has its own connection).
  std::atomic<int32_t> job_given_up;
};

// The records start zero-filled: `new ScanDevice()` value-initialises every field.

#endif
