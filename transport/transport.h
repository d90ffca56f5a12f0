// The transport record: how the backend reaches a device.
//
// Each ScanDevice points to one record of available_transports for its whole life (chosen by its
// name when it is created) and reaches its scanner only through the record's operations. Of the
// device record a transport uses only the fields named below; `handle` is written by the
// transports alone (-1 while the device is closed; the record's creator sets -1 before the first
// open).
//
// The job deadline: when a job is to end (a cancel, a close, an exit), dev->transfer_deadline_ms
// holds a monotonic time in ms (0: none; armed by the front end's thread, counted again by the
// scan job thread from the cancel message it sends and reset for the unlock of a job it gives up
// on, cleared by the start of a job; see backend/core/job_deadline.h). The transports read it
// live at each step: a transfer still waiting for the device (USB: either direction; TCP: a
// receive) is given up once it has passed, and none starts after it; the request then returns
// SANE_STATUS_IO_ERROR. Every receive that brings bytes tells the job's patience that the device
// was heard (note_device_sent), which moves the deadline on: a device is given up on for its
// silence, not while it still sends.
//
// The close rule: a close may come while the job thread still uses the connection (a front end
// that closes without cancelling). Every close therefore first ends a running job through
// end_job_before_close (the job is asked to stop, and the thread joined within the deadline) and
// only then releases the connection, so that no request runs on a released handle and a reused
// descriptor is never read as the device's connection.
#ifndef TRANSPORT_TRANSPORT_H
#define TRANSPORT_TRANSPORT_H

#include <stddef.h>

#include <sane/sane.h>

#include "support/attach.h"
#include "support/export.h"

struct ScanDevice;

extern "C" {

struct DeviceTransport {
  // "usb" or "tcp"; nothing reads it: the backend picks a record by its index.
  const char *name;

  // Sends the command when it is given with a non-zero length (as one unit; a short or failed
  // send reads nothing), then, when both reply and reply_length are given, reads at most
  // *reply_length bytes into reply. USB: one bulk-in read (the USB layer tries up to six times);
  // *reply_length becomes the count received, which may be short; none received is a failure.
  // TCP: reads until exactly *reply_length bytes are in, leaving it unchanged.
  // Returns SANE_STATUS_GOOD or SANE_STATUS_IO_ERROR, nothing else; without a reply buffer or
  // length, GOOD once the command is sent. Each wait for the device lasts at most 180 s (USB: each
  // transfer attempt; TCP: each piece of a reply), and none lasts past the job deadline.
  // Thread: the scan job thread (device protocol, job thread, data handlers), one request at a
  // time per device. May assume: the buffers hold their lengths; the connection is not released
  // under it (the close rule). A transfer asked of a closed device (handle -1), or a request on
  // a null one, gives IO_ERROR.
  // USB: after a job given up on (job_given_up), the device may still be sending that job's data:
  // the request first reads and drops what bulk-in still holds (reads of 100 ms at most, 2 s in
  // all), so that it reads its own reply.
  // Fields: reads handle and transfer_deadline_ms (USB: the USB layer watches the field that the
  // open registered); each receive with bytes stamps device_heard_ms and moves
  // transfer_deadline_ms on while the job's patience runs (patience_from_ms read); USB: reads and
  // clears job_given_up.
  SANE_Status (*dev_request)(ScanDevice *dev, const void *command, size_t command_length,
                             void *reply, size_t *reply_length);

  // Opens the connection that sane.name names and stores it in handle (USB: the USB layer's
  // table index, with the job deadline registered for its transfers; TCP: a socket connected to
  // port 9200 within 6 s, with a receive time-out of 180 s). Returns SANE_STATUS_GOOD, also at
  // once and with nothing done when handle is not -1; on failure handle stays -1 and the result
  // is the failure (USB: the USB layer's open status after three attempts 1 s apart; TCP:
  // SANE_STATUS_INVAL). A null device gives SANE_STATUS_INVAL.
  // Thread: the front end's: attaching a device (list_one_device), sane_open's probe, and
  // sane_start before it starts a job thread. A job thread may run then (a feeder's next page),
  // but the device is open and nothing is done.
  // Fields: reads handle and sane.name; writes handle.
  SANE_Status (*dev_open)(ScanDevice *dev);

  // Ends a running job first (end_job_before_close, the close rule), then closes the connection
  // and sets handle to -1. No result. A null device is ignored; closing a closed device leaves it
  // closed (the USB layer refuses index -1 with its own lines). TCP: while the scanner runs the
  // job (scanning), it also sets cancel_started, calls the read entry point once for a front end
  // that has begun reading, and the cancel step when state is not SANE_STATUS_CANCELLED.
  // Thread: the front end's: attaching, sane_open, sane_cancel (after the job thread is joined),
  // sane_close and sane_exit (after the job is ended). The close rule holds all the same, for a
  // caller that has not ended the job.
  // Fields: reads and writes handle (USB: the job deadline's registration ends with it);
  // end_job_before_close works on the job fields (reader_tid, job_thread_ended, scanning,
  // cancel_started, transfer_deadline_ms); TCP also reads scanning, reading and state and sets
  // cancel_started.
  void (*dev_close)(ScanDevice *dev);

  // 1 when the device that sane.name names can be reached, else 0 (USB: the bus is scanned again
  // and the name looked up, one more use of the USB layer; TCP: the host answers a ping, waited
  // for). Nothing of the backend calls it; a caller would use the front end's thread.
  // Fields: reads sane.name.
  int (*dev_conn_state)(ScanDevice *dev);

  // Turns one configuration line into device names, each passed to attach (its result ignored);
  // returns 0. USB: a "usb [vendor product]" line attaches the matching devices, any other line
  // is attached as a device name. TCP: the line is not read; every network device discovery
  // finds is attached as "tcp <address> 9200-<model>" (the call waits for the discovery). USB:
  // the USB layer's process-wide transfer time-out is 1 s while the line is attached, 30 s after.
  // Thread: the front end's, in sane_get_devices while it builds the device list (once per line),
  // before any device of the list is opened. Touches no device record.
  int (*configure_device)(const char *config_line, DeviceAttachFn attach);
};

// Index 0 is "usb", index 1 is "tcp".
SANE_EXPORT extern const DeviceTransport available_transports[2];
}

constexpr int kUsbTransport = 0;
constexpr int kTcpTransport = 1;

#endif
