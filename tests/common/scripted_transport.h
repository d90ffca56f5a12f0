// A device transport that plays the device from a script and records every request: queued
// replies, a stream of bytes the backend reads, and a front end's cancel at a set point of it.
#ifndef TESTS_COMMON_SCRIPTED_TRANSPORT_H
#define TESTS_COMMON_SCRIPTED_TRANSPORT_H

#include <stdint.h>
#include <string.h>

#include <deque>
#include <utility>
#include <vector>

#include "backend/core/scan_device.h"
#include "backend/protocol/protocol.h"
#include "transport/transport.h"

namespace script {

using Bytes = std::vector<uint8_t>;

struct Request {
  Bytes command;        // every byte sent with it (none for a plain read)
  size_t reply_length;  // reply bytes asked for
  // A message (a read carries none).
  bool has_command() const { return command.size() >= kScanMessageSize; }
  uint32_t command_code() const { return has_command() ? get_be32(command.data() + 4) : 0; }
};

// A front end's cancel: once the backend has read the stream up to `offset`, `dev`'s cancel is
// requested, as sane_cancel does from the front end's thread. Keyed to what the job has read,
// never to time, so a slow machine sees the same order.
struct CancelPoint {
  ScanDevice *dev = nullptr;
  size_t offset = SIZE_MAX;
};

// The device side. A request that wants a reply takes the next of `replies` whole (cut or padded
// with zeros to the length asked). With none queued, a message is answered "done" (the feeder:
// paper present) and a read takes the next bytes of `stream`, at most `max_answer` of them; after
// `fail_after` reads every read fails, after `empty_after` every read is GOOD with zero bytes.
// With `fail` set every request fails.
struct Script {
  std::deque<Bytes> replies;
  Bytes stream;
  size_t offset = 0;
  size_t max_answer = SIZE_MAX;
  size_t fail_after = SIZE_MAX;
  size_t empty_after = SIZE_MAX;
  bool fail = false;
  CancelPoint cancel;
  std::vector<Request> requests;
  size_t reads = 0;
};

inline Script &current() {
  static Script s;
  return s;
}

inline SANE_Status answer(Script &s, const Request &r, void *reply, size_t *reply_length) {
  if (s.fail) return SANE_STATUS_IO_ERROR;
  if (reply == nullptr || reply_length == nullptr || *reply_length == 0) return SANE_STATUS_GOOD;
  if (!s.replies.empty()) {
    Bytes next = s.replies.front();
    s.replies.pop_front();
    next.resize(*reply_length, 0);
    memcpy(reply, next.data(), *reply_length);
    return SANE_STATUS_GOOD;
  }
  if (r.has_command()) {
    uint8_t *out = static_cast<uint8_t *>(reply);
    memset(out, 0, *reply_length);
    if (*reply_length >= kScanMessageSize) {
      put_be32(out + 4, r.command_code());
      if (r.command_code() == e_CheckADFStatus) put_be32(out + 8, 1);  // paper in the feeder
    }
    return SANE_STATUS_GOOD;
  }
  size_t index = s.reads++;
  if (index >= s.fail_after) return SANE_STATUS_IO_ERROR;
  if (index >= s.empty_after) {
    *reply_length = 0;
    return SANE_STATUS_GOOD;
  }
  size_t left = s.stream.size() - s.offset;
  size_t n = *reply_length;
  if (n > s.max_answer) n = s.max_answer;
  if (n > left) n = left;
  if (n == 0) return SANE_STATUS_IO_ERROR;  // the device has nothing more to say
  memcpy(reply, s.stream.data() + s.offset, n);
  s.offset += n;
  *reply_length = n;
  return SANE_STATUS_GOOD;
}

inline SANE_Status scripted_request(ScanDevice *dev, const void *command, size_t command_length,
                                    void *reply, size_t *reply_length) {
  Script &s = current();
  Request r{};
  if (command != nullptr && command_length > 0) {
    const auto *p = static_cast<const uint8_t *>(command);
    r.command.assign(p, p + command_length);
  }
  r.reply_length = (reply != nullptr && reply_length != nullptr) ? *reply_length : 0;
  s.requests.push_back(r);
  const SANE_Status status = answer(s, r, reply, reply_length);
  if (dev == s.cancel.dev && s.offset >= s.cancel.offset) {
    dev->cancel_started = 1;
    s.cancel = CancelPoint{};
  }
  return status;
}

inline SANE_Status no_open(ScanDevice *) { return SANE_STATUS_GOOD; }
inline void no_close(ScanDevice *) {}
inline int no_state(ScanDevice *) { return 1; }
inline int no_configure(const char *, DeviceAttachFn) { return 0; }

inline const DeviceTransport kScriptedTransport = {"script", scripted_request, no_open,
                                                   no_close, no_state,         no_configure};

// A fresh script whose reads take `stream`.
inline void reset(Bytes stream = {}) {
  current() = Script{};
  current().stream = std::move(stream);
}

// Read requests (no command) after the first `skip`, as the sizes asked for.
inline std::vector<size_t> read_sizes(size_t skip = 0) {
  std::vector<size_t> out;
  for (const Request &r : current().requests)
    if (!r.has_command()) out.push_back(r.reply_length);
  if (skip >= out.size()) return {};
  return std::vector<size_t>(out.begin() + static_cast<long>(skip), out.end());
}

inline size_t commands_sent(uint32_t code) {
  size_t n = 0;
  for (const Request &r : current().requests)
    if (r.has_command() && r.command_code() == code) ++n;
  return n;
}

// A 32-byte event.
inline Bytes event_message(uint32_t code, uint32_t param = 0, uint32_t data_len = 0,
                           uint32_t resp = 0) {
  Bytes out(kScanMessageSize, 0);
  memcpy(out.data(), kScanMessageMagic, 4);
  put_be32(out.data() + 4, code);
  put_be32(out.data() + 8, param);
  put_be32(out.data() + 16, resp);
  put_be32(out.data() + 20, data_len);
  return out;
}

// A 24-byte data header followed by the data.
inline Bytes block(uint32_t data_type, uint32_t rows, uint32_t ppr, const Bytes &data) {
  Bytes out(kScanDataHeaderSize, 0);
  put_be32(out.data(), data_type);
  put_be32(out.data() + 8, rows);
  put_be32(out.data() + 20, ppr);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

}  // namespace script

#endif
