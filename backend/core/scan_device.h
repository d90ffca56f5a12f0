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

// Flags and counters that both job threads touch are atomic words: each is written by one side and
// polled by the other.
struct ScanDevice {
  ScanDevice *next;
  SANE_Device sane;  // owns its four texts
  int32_t handle;    // transport connection: USB table index or TCP socket, -1 while closed
  SANE_Option_Descriptor opt[NUM_OPTIONS];
  OptionValue val[NUM_OPTIONS];
  SANE_Parameters para;
  std::atomic<int32_t> reading;
  std::atomic<int32_t> scanning;
  std::atomic<int32_t> cancel_started;
  std::atomic<int32_t> cancel_sent;
  std::atomic<int32_t> cancel_ended;
  std::atomic<SANE_Status> state;
  int32_t next_fifo_needed;
  SANE_Word dpi_list[30];
  int32_t source_cap;  // a SourceCapability: 0 flatbed only, 1 feeder, 2 feeder with duplex
  SANE_Range x_range;
  SANE_Range y_range;
  int32_t win_width;  // scan window, 1/100 inch
  int32_t win_len;
  int32_t win_off_x;
  int32_t win_off_y;
  int32_t resolution;
  int32_t composition;  // a Composition: 1 lineart, 2 gray, 3 colour
  int32_t doc_source;   // a DocumentSource in bits 8-15: 0x100 flatbed, 0x200 feeder, 0x400 duplex
  int32_t threshold;
  int32_t paper_index;
  int32_t page_size;
  int32_t page_bytes_read;
  int32_t total_size_from_scanner;
  pthread_t reader_tid;
  PageFifo fifo_pool[kFifoPoolSize];
  PageFifo *read_fifo;
  PageFifo *write_fifo;
  std::atomic<int32_t> read_page_no;
  std::atomic<int32_t> scan_page_count;
  const DeviceTransport *transport;
  int32_t secure_mode;
  int32_t model_index;
  FILE *file_200;
  FILE *file_300_odd;
  FILE *file_300_even;
  int64_t data_type_300;
  int64_t height_odd;
  int64_t height_even;
  int64_t width_odd;
  int64_t width_even;
  // Job control's own guards: the scan job thread has returned; a start or read is running on
  // the front end's thread (a cancel arriving then, e.g. from a signal handler, is deferred to
  // its end); a cancel is running; a deferred cancel is due.
  std::atomic<int32_t> job_thread_ended;
  // A job thread has been created and not yet joined. reader_tid names it: it is stored before
  // this flag is raised and cleared after it is lowered, so another thread (a cancel) that sees
  // the flag may rely on it.
  std::atomic<int32_t> job_thread_live;
  std::atomic<int32_t> front_busy;
  std::atomic<int32_t> cancel_running;
  std::atomic<int32_t> cancel_deferred;
  // A HandlePhase: a cancel acts only on an open handle, never on one being closed or closed.
  std::atomic<int32_t> handle_phase;
  // A cancel from a signal handler between our calls raised the request only: the rest (the
  // join, the release of the pages, the close) is left to the next start, read, close or exit.
  std::atomic<int32_t> cancel_pending;
  // When a job is to be ended (a cancel, a close, an exit), the time (monotonic ms, 0: none) after
  // which the job thread stops waiting for the device: the transports abandon a pending transfer
  // at this time and refuse new ones after it. It follows the job's patience (job_deadline.h):
  // the time that patience counts from (0: none), and the last time the device sent something
  // (stamped by the transports' receives).
  std::atomic<int64_t> transfer_deadline_ms;
  std::atomic<int64_t> patience_from_ms;
  std::atomic<int64_t> device_heard_ms;
  // The last job was given up on, so the device may still be sending that job's data: the USB
  // transport reads and drops it before the next exchange (a TCP job has a connection of its own).
  std::atomic<int32_t> job_given_up;
};

// The records start zero-filled: `new ScanDevice()` value-initialises every field.

#endif
