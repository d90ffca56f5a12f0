// A simulated network scanner: the device side of the job protocol on TCP, scripted per test.
//
//   scanner_sim --listen 127.0.0.2[:9200] [--script FILE] [options]
//
// Options (a script file holds the same options, one per line, without the leading "--";
// "#" starts a comment):
//   record FILE          append every byte received to FILE
//   ready-file FILE      create FILE once listening
//   connections N        exit after serving N connections (default: serve until killed)
//   lock A,B,...         answers to successive lock commands (then 0); "c3" answers with code 3
//   lock-code C          reply code of every lock reply (default: the command's own)
//   jobinfo A            answer to the job information (default 0)
//   adf RESP[,CODE]      feeder status answer (default 0, code 15)
//   paper N              sheets in the feeder (default 1); 0 = no paper
//   default A | get A | set A | start A | unlock A    answers of these commands (default 0)
//   foreign CODE         reply code for default/get/start/unlock replies (default: the command's)
//   pages N              pages (sheets) of a job (default 1; a feeder job stops early when paper
//                        runs out); a duplex job sends both sides of every sheet
//   layout L             rgb xrgb brg brgm rgbdata other jpeg (colour jobs; default rgb)
//   gray-jpeg            gray jobs send JPEG too (one component)
//   rows-per-block N     rows per data block (default: what fits into 1 MiB)
//   jpeg-rows N          rows per JPEG block (default: the whole page in one image)
//   jpeg-scan-bytes N    simplex: every JPEG image's coded data ends after its first N bytes (its
//                        end marker follows: "premature end of data segment")
//   jpeg-exact           JPEG images that decode to exactly the pattern: quality 100, full
//                        chroma, RGB stored as RGB, gray images in the 8x8 block pattern
//   jpeg-copy FILE       append every JPEG image made to FILE (what a memory search looks for)
//   noise                pixels of a pseudo-random pattern of 0 and 255 instead (any 64 bytes
//                        of a page unlike any other memory, for the memory searches)
//   side-order S         duplex: which side sends the next data event, "f" front or "b" back,
//                        cycling through S (default "fb"); a side that is done lets the other go on
//   jpeg-event-bytes N   duplex: bytes of a side's JPEG stream per data event (default 65536)
//   back-short-rows N[,K]  duplex: the back side sends N rows fewer than the front (none when N
//                        is the page's rows or more, more when N is negative), from sheet K on
//                        (default 1)
//   back-jpeg-bytes N    duplex: the back side's JPEG stream is cut after its first N bytes
//   pad N                fill pixels at the end of every row (sent black)
//   short-rows N         send N rows fewer than the window asks for
//   width-delta N        send rows N pixels wider (or narrower when negative)
//   block-bytes N        claim N data bytes in the first block (oversized block check)
//   abort-page K,R       abort with reason R before page (sheet) K begins
//   drop-page K          close the connection halfway through page K
//   drop-at N            close the connection when the N-th command arrives
//   on-cancel MODE       abort:R (default abort:2), endjob, endpage (an end of page, then an end
//                        of job), ignore (nothing more is sent)
//   cancel-after-ms N    the answer to a cancel comes N ms after the cancel arrived, the device
//                        silent meanwhile (a slow device that still ends its job)
//   stall WHERE          the device stops talking, the connection staying open until the backend
//                        closes it (commands are still read and recorded): command:N (the N-th
//                        command gets no answer), page:K (halfway through page K), page-end:K
//                        (after the end of page K: no end of job)
//   drip-ms N            a stall sends one byte every N ms instead of nothing
//   restart-page K       halfway through page K the next page starts (page K never ends)
//   no-settings-event    send no e_ScanJobSettings report before the first page (sent by default)
//   events A,B,...       send these event codes (no data) before the first page
//   trailing N           send N garbage bytes after the end of the job
//   header-rows-delta N  claim N rows more in every raw block header than the block holds
//   data-before-page     send a data block before the first page start
//   cache                keep every block made, so that a repeated job costs the simulator only
//                        its sends (for benchmarks)
//   chunk N              send in pieces of at most N bytes (1 ms apart)
//   delay-ms D           sleep D ms before every piece sent
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <jpeglib.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sim/jpeg_encode.h"
#include "sim/scanner_sim_pattern.h"

namespace {

struct Config {
  std::string host = "127.0.0.2";
  int port = 9200;
  std::string record;
  std::string ready_file;
  int connections = -1;
  std::vector<std::string> lock_answers;
  int lock_code = -1;
  int jobinfo = 0;
  int adf_resp = 0;
  int adf_code = 15;
  int paper = 1;
  int default_answer = 0, get_answer = 0, set_answer = 0, start_answer = 0, unlock_answer = 0;
  int foreign = -1;
  int pages = 1;
  std::string layout = "rgb";
  bool gray_jpeg = false;
  int rows_per_block = 0;
  int jpeg_rows = 0;
  bool jpeg_exact = false;
  bool noise = false;
  std::string jpeg_copy;
  long jpeg_scan_bytes = -1;
  std::string side_order = "fb";
  int jpeg_event_bytes = 65536;
  int back_short_rows = 0;
  int back_short_from = 1;
  long back_jpeg_bytes = -1;
  int pad = 0;
  int short_rows = 0;
  int width_delta = 0;
  long block_bytes = -1;
  int abort_page = -1, abort_reason = 0;
  int drop_page = -1;
  int drop_at = -1;
  std::string on_cancel = "abort:2";
  int cancel_after_ms = 0;
  std::string stall_where;
  int stall_at = -1;
  int drip_ms = 0;
  int restart_page = -1;
  bool settings_event = true;
  std::vector<int> events;
  int trailing = 0;
  int header_rows_delta = 0;
  bool cache = false;
  bool data_before_page = false;
  int chunk = 0;
  int delay_ms = 0;
};

Config g_cfg;

uint32_t be32(const uint8_t *p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
void put32(uint8_t *p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

std::vector<std::string> split(const std::string &s, char sep) {
  std::vector<std::string> out;
  std::stringstream in(s);
  std::string item;
  while (std::getline(in, item, sep)) out.push_back(item);
  return out;
}

[[noreturn]] void usage(const std::string &what) {
  fprintf(stderr, "scanner_sim: bad option %s\n", what.c_str());
  exit(2);
}

void apply_option(const std::string &key, const std::string &value);

void read_script(const std::string &path) {
  std::ifstream in(path);
  if (!in) usage("script " + path);
  std::string line;
  while (std::getline(in, line)) {
    auto hash = line.find('#');
    if (hash != std::string::npos) line.erase(hash);
    std::stringstream words(line);
    std::string key, value;
    if (!(words >> key)) continue;
    words >> value;
    apply_option(key, value);
  }
}

int to_int(const std::string &v) { return static_cast<int>(strtol(v.c_str(), nullptr, 0)); }

void apply_option(const std::string &key, const std::string &v) {
  Config &c = g_cfg;
  if (key == "listen") {
    auto colon = v.find(':');
    c.host = v.substr(0, colon);
    if (colon != std::string::npos) c.port = to_int(v.substr(colon + 1));
  } else if (key == "script")
    read_script(v);
  else if (key == "record")
    c.record = v;
  else if (key == "ready-file")
    c.ready_file = v;
  else if (key == "connections")
    c.connections = to_int(v);
  else if (key == "lock")
    c.lock_answers = split(v, ',');
  else if (key == "lock-code")
    c.lock_code = to_int(v);
  else if (key == "jobinfo")
    c.jobinfo = to_int(v);
  else if (key == "adf") {
    auto parts = split(v, ',');
    c.adf_resp = to_int(parts.at(0));
    if (parts.size() > 1) c.adf_code = to_int(parts[1]);
  } else if (key == "paper")
    c.paper = to_int(v);
  else if (key == "default")
    c.default_answer = to_int(v);
  else if (key == "get")
    c.get_answer = to_int(v);
  else if (key == "set")
    c.set_answer = to_int(v);
  else if (key == "start")
    c.start_answer = to_int(v);
  else if (key == "unlock")
    c.unlock_answer = to_int(v);
  else if (key == "foreign")
    c.foreign = to_int(v);
  else if (key == "pages")
    c.pages = to_int(v);
  else if (key == "layout")
    c.layout = v;
  else if (key == "gray-jpeg")
    c.gray_jpeg = true;
  else if (key == "rows-per-block")
    c.rows_per_block = to_int(v);
  else if (key == "jpeg-rows")
    c.jpeg_rows = to_int(v);
  else if (key == "jpeg-exact")
    c.jpeg_exact = true;
  else if (key == "noise")
    c.noise = true;
  else if (key == "jpeg-copy")
    c.jpeg_copy = v;
  else if (key == "jpeg-scan-bytes")
    c.jpeg_scan_bytes = strtol(v.c_str(), nullptr, 0);
  else if (key == "side-order") {
    if (v.empty() || v.find_first_not_of("fb") != std::string::npos) usage("side-order " + v);
    c.side_order = v;
  } else if (key == "jpeg-event-bytes") {
    c.jpeg_event_bytes = to_int(v);
    if (c.jpeg_event_bytes <= 0) usage("jpeg-event-bytes " + v);
  } else if (key == "back-jpeg-bytes")
    c.back_jpeg_bytes = strtol(v.c_str(), nullptr, 0);
  else if (key == "back-short-rows") {
    auto parts = split(v, ',');
    c.back_short_rows = to_int(parts.at(0));
    if (parts.size() > 1) c.back_short_from = to_int(parts[1]);
  } else if (key == "pad")
    c.pad = to_int(v);
  else if (key == "short-rows")
    c.short_rows = to_int(v);
  else if (key == "width-delta")
    c.width_delta = to_int(v);
  else if (key == "block-bytes")
    c.block_bytes = strtol(v.c_str(), nullptr, 0);
  else if (key == "abort-page") {
    auto parts = split(v, ',');
    c.abort_page = to_int(parts.at(0));
    c.abort_reason = parts.size() > 1 ? to_int(parts[1]) : 2;
  } else if (key == "drop-page")
    c.drop_page = to_int(v);
  else if (key == "drop-at")
    c.drop_at = to_int(v);
  else if (key == "on-cancel")
    c.on_cancel = v;
  else if (key == "cancel-after-ms")
    c.cancel_after_ms = to_int(v);
  else if (key == "stall") {
    auto parts = split(v, ':');
    if (parts.size() != 2 ||
        (parts[0] != "command" && parts[0] != "page" && parts[0] != "page-end"))
      usage("stall " + v);
    c.stall_where = parts[0];
    c.stall_at = to_int(parts[1]);
  } else if (key == "drip-ms")
    c.drip_ms = to_int(v);
  else if (key == "restart-page")
    c.restart_page = to_int(v);
  else if (key == "no-settings-event")
    c.settings_event = false;
  else if (key == "events") {
    for (auto &e : split(v, ',')) c.events.push_back(to_int(e));
  } else if (key == "trailing")
    c.trailing = to_int(v);
  else if (key == "header-rows-delta")
    c.header_rows_delta = to_int(v);
  else if (key == "data-before-page")
    c.data_before_page = true;
  else if (key == "cache")
    c.cache = true;
  else if (key == "chunk")
    c.chunk = to_int(v);
  else if (key == "delay-ms")
    c.delay_ms = to_int(v);
  else
    usage(key);
}

bool takes_value(const std::string &key) {
  return key != "no-settings-event" && key != "gray-jpeg" && key != "data-before-page" &&
         key != "cache" && key != "jpeg-exact" && key != "noise";
}

// Thrown-free control flow: every failed exchange closes the connection.
struct Connection {
  int fd;
  FILE *record = nullptr;
  int commands = 0;
  bool closed = false;
  bool cancelled = false;
  std::chrono::steady_clock::time_point cancelled_at;
  int lock_index = 0;
  uint8_t settings[100] = {};
  int paper_left = 0;

  bool send_all(const void *data, size_t len) {
    const uint8_t *p = static_cast<const uint8_t *>(data);
    while (len > 0 && !closed) {
      size_t piece = len;
      if (g_cfg.chunk > 0) piece = std::min(piece, static_cast<size_t>(g_cfg.chunk));
      if (g_cfg.delay_ms > 0)
        usleep(g_cfg.delay_ms * 1000);
      else if (g_cfg.chunk > 0)
        usleep(1000);
      ssize_t n = send(fd, p, piece, MSG_NOSIGNAL);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        closed = true;
        return false;
      }
      p += n;
      len -= static_cast<size_t>(n);
    }
    return !closed;
  }

  bool recv_all(uint8_t *data, size_t len) {
    size_t got = 0;
    while (got < len) {
      ssize_t n = recv(fd, data + got, len - got, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        closed = true;
        return false;
      }
      got += static_cast<size_t>(n);
    }
    if (record) {
      fwrite(data, 1, len, record);
      fflush(record);
    }
    return true;
  }

  bool send_message(uint32_t code, uint32_t resp, uint32_t param = 0, uint32_t data_len = 0) {
    uint8_t m[32] = {};
    m[0] = 0x53, m[1] = 0x41, m[2] = 0x50, m[3] = 0x02;  // the device's own magic, never checked
    put32(m + 4, code);
    put32(m + 8, param);
    put32(m + 16, resp);
    put32(m + 20, data_len);
    return send_all(m, sizeof m);
  }

  uint32_t reply_code(uint32_t code) const {
    return g_cfg.foreign >= 0 ? static_cast<uint32_t>(g_cfg.foreign) : code;
  }

  // A command arriving while pages are sent: only a cancel is expected.
  void poll_cancel() {
    if (cancelled || closed) return;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) return;
    uint8_t m[32];
    if (!recv_all(m, sizeof m)) return;
    ++commands;
    if (be32(m + 4) == 3) {
      cancelled = true;
      cancelled_at = std::chrono::steady_clock::now();
    }
  }

  bool stalls_at(const char *where, int n) const {
    return g_cfg.stall_where == where && g_cfg.stall_at == n;
  }

  // The device stops answering: it reads (and records) what arrives, sends nothing or drips one
  // byte at a time, until the backend closes the connection.
  void stall() {
    const uint8_t drop = 0;
    while (!closed) {
      pollfd p{fd, POLLIN, 0};
      int ready = poll(&p, 1, g_cfg.drip_ms > 0 ? g_cfg.drip_ms : 1000);
      if (ready > 0) {
        uint8_t m[32];
        ssize_t n = recv(fd, m, sizeof m, 0);
        if (n <= 0) {
          closed = true;
          return;
        }
        if (record) {
          fwrite(m, 1, static_cast<size_t>(n), record);
          fflush(record);
        }
      } else if (ready == 0 && g_cfg.drip_ms > 0) {
        if (send(fd, &drop, 1, MSG_NOSIGNAL) != 1) closed = true;
      }
    }
  }

  void serve();
  void run_job();
  bool send_page(int page, int width, int rows, bool colour);
  bool send_sheet(int sheet, int page, int width, int rows, bool colour);
  bool send_block(const std::vector<uint8_t> &data, uint32_t type, uint32_t rows, uint32_t ppr,
                  long claimed, uint32_t side = 0);
  bool finish_cancel();
};

void default_settings(uint8_t *s) {
  for (int i = 0; i < 25; ++i) put32(s + 4 * i, 0xA0000000u + static_cast<uint32_t>(i));
  put32(s + 0x0c, 300);
  put32(s + 0x3c, 0);
  put32(s + 0x40, 0), put32(s + 0x44, 0), put32(s + 0x48, 1169), put32(s + 0x4c, 850);
  put32(s + 0x50, 0), put32(s + 0x54, 0), put32(s + 0x58, 1400), put32(s + 0x5c, 850);
}

void Connection::serve() {
  paper_left = g_cfg.paper;
  default_settings(settings);
  uint8_t m[32];
  while (!closed && recv_all(m, sizeof m)) {
    ++commands;
    if (g_cfg.drop_at == commands) return;
    if (stalls_at("command", commands)) {
      stall();
      return;
    }
    uint32_t code = be32(m + 4);
    switch (code) {
      case 0: {  // lock
        std::string a = lock_index < static_cast<int>(g_cfg.lock_answers.size())
                            ? g_cfg.lock_answers[lock_index++]
                            : "0";
        if (a == "c3") {
          send_message(3, 0);
        } else {
          uint32_t c = g_cfg.lock_code >= 0 ? static_cast<uint32_t>(g_cfg.lock_code) : 0;
          send_message(c, static_cast<uint32_t>(to_int(a)));
        }
        break;
      }
      case 0x2e: {  // job information follows in a write of its own
        uint8_t info[100];
        if (!recv_all(info, sizeof info)) return;
        send_message(0x2e, static_cast<uint32_t>(g_cfg.jobinfo));
        break;
      }
      case 15:
        send_message(static_cast<uint32_t>(g_cfg.adf_code), static_cast<uint32_t>(g_cfg.adf_resp),
                     paper_left > 0 ? 1 : 0);
        break;
      case 8: send_message(reply_code(8), static_cast<uint32_t>(g_cfg.default_answer)); break;
      case 6:
        send_message(reply_code(6), static_cast<uint32_t>(g_cfg.get_answer));
        if (g_cfg.get_answer == 0 && reply_code(6) == 6) send_all(settings, sizeof settings);
        break;
      case 7: {
        uint8_t block[100];
        if (!recv_all(block, sizeof block)) return;
        memcpy(settings, block, sizeof block);
        send_message(7, static_cast<uint32_t>(g_cfg.set_answer));
        break;
      }
      case 2:
        send_message(reply_code(2), static_cast<uint32_t>(g_cfg.start_answer));
        if (g_cfg.start_answer == 0 && reply_code(2) == 2) run_job();
        break;
      case 1: send_message(reply_code(1), static_cast<uint32_t>(g_cfg.unlock_answer)); break;
      case 3: cancelled = true; break;  // a cancel outside a job has nothing to stop
      default: break;
    }
  }
}

bool Connection::finish_cancel() {
  if (g_cfg.on_cancel == "ignore") return false;
  if (g_cfg.cancel_after_ms > 0)
    std::this_thread::sleep_until(cancelled_at + std::chrono::milliseconds(g_cfg.cancel_after_ms));
  if (g_cfg.on_cancel == "endjob") return send_message(12, 0);
  if (g_cfg.on_cancel == "endpage") return send_message(14, 0) && send_message(12, 0);
  auto parts = split(g_cfg.on_cancel, ':');
  uint32_t reason = parts.size() > 1 ? static_cast<uint32_t>(to_int(parts[1])) : 2;
  return send_message(4, reason);
}

bool Connection::send_block(const std::vector<uint8_t> &data, uint32_t type, uint32_t rows,
                            uint32_t ppr, long claimed, uint32_t side) {
  size_t len = claimed >= 0 ? static_cast<size_t>(claimed) : data.size();
  if (!send_message(5, 0, side, static_cast<uint32_t>(24 + len))) return false;
  uint8_t h[24] = {};
  put32(h, type);
  put32(h + 8, rows);
  put32(h + 20, ppr);
  if (!send_all(h, sizeof h)) return false;
  if (len <= data.size()) return send_all(data.data(), len);
  if (!send_all(data.data(), data.size())) return false;
  std::vector<uint8_t> rest(len - data.size(), 0x80);
  return send_all(rest.data(), rest.size());
}

std::vector<uint8_t> encode_jpeg(const std::vector<uint8_t> &pixels, int width, int rows,
                                 int components) {
  jpeg_encode::Settings settings;
  // Flat 8x8 blocks survive quality 100 exactly, and so do colours kept out of YCbCr.
  settings.rgb = g_cfg.jpeg_exact;
  settings.quality = g_cfg.jpeg_exact ? 100 : 95;
  // Full-resolution chroma: the test pattern's colour edges survive the round trip.
  settings.full_chroma = true;
  const size_t row_bytes = static_cast<size_t>(width) * static_cast<size_t>(components);
  std::vector<uint8_t> image = jpeg_encode::encode(
      width, rows, components, settings,
      [&](int y, uint8_t *) { return &pixels[static_cast<size_t>(y) * row_bytes]; });
  if (!g_cfg.jpeg_copy.empty())
    std::ofstream(g_cfg.jpeg_copy, std::ios::binary | std::ios::app)
        .write(reinterpret_cast<const char *>(image.data()),
               static_cast<std::streamsize>(image.size()));
  return image;
}

// A one-scan JPEG whose coded data is cut after `keep` bytes, the end marker after them.
std::vector<uint8_t> cut_scan_data(const std::vector<uint8_t> &jpeg, size_t keep) {
  for (size_t i = 0; i + 3 < jpeg.size(); ++i) {
    if (jpeg[i] != 0xFF || jpeg[i + 1] != 0xDA) continue;
    const size_t data = i + 2 + ((jpeg[i + 2] << 8) | jpeg[i + 3]);
    if (data + keep + 2 >= jpeg.size()) break;
    std::vector<uint8_t> out(jpeg.begin(), jpeg.begin() + static_cast<long>(data + keep));
    out.insert(out.end(), {0xFF, 0xD9});
    return out;
  }
  return jpeg;
}

// Rows [y0, y0 + n) of the page in the wire layout.
std::vector<uint8_t> raw_rows(int page, int y0, int n, int width, int ppr, bool colour,
                              const std::string &layout) {
  std::vector<uint8_t> out;
  if (!colour || layout == "jpeg-gray") {
    const bool blocks = layout == "jpeg-gray" && g_cfg.jpeg_exact;
    out.assign(static_cast<size_t>(n) * ppr, 0);
    for (int r = 0; r < n; ++r)
      for (int x = 0; x < width; ++x)
        out[static_cast<size_t>(r) * ppr + x] =
            g_cfg.noise ? scanner_sim::noise_value(page, x, y0 + r, 0)
            : blocks    ? scanner_sim::block_gray_value(page, x, y0 + r)
                        : scanner_sim::gray_value(page, x, y0 + r);
    return out;
  }
  const bool xrgb = layout == "xrgb";
  const size_t bpp = xrgb ? 4 : 3;
  out.assign(static_cast<size_t>(n) * ppr * bpp, 0);
  for (int r = 0; r < n; ++r) {
    uint8_t *row = &out[static_cast<size_t>(r) * ppr * bpp];
    for (int x = 0; x < width; ++x) {
      // Both kinds of pixel called directly, so that each stays inlined in this loop.
      const auto value = [&](int channel) {
        return g_cfg.noise ? scanner_sim::noise_value(page, x, y0 + r, channel)
                           : scanner_sim::colour_value(page, x, y0 + r, channel);
      };
      uint8_t red = value(0);
      uint8_t green = value(1);
      uint8_t blue = value(2);
      if (layout == "xrgb") {
        row[4 * x] = blue, row[4 * x + 1] = green, row[4 * x + 2] = red, row[4 * x + 3] = 0x55;
      } else if (layout == "rgbdata") {
        row[3 * x] = blue, row[3 * x + 1] = green, row[3 * x + 2] = red;
      } else if (layout == "brg" || layout == "brgm") {
        int j = layout == "brg" ? x : ppr - 1 - x;
        row[j] = blue, row[ppr + j] = red, row[2 * ppr + j] = green;
      } else {  // rgb, other, jpeg
        row[3 * x] = red, row[3 * x + 1] = green, row[3 * x + 2] = blue;
      }
    }
  }
  return out;
}

// A block made once per key when caching, else made afresh (and kept only until the next one).
template <typename Make>
const std::vector<uint8_t> &cached_block(const std::string &key, Make make) {
  static std::map<std::string, std::vector<uint8_t>> cache;
  static std::vector<uint8_t> scratch;
  if (!g_cfg.cache) {
    scratch = make();
    return scratch;
  }
  auto it = cache.find(key);
  if (it == cache.end()) it = cache.emplace(key, make()).first;
  return it->second;
}

uint32_t layout_type(const std::string &layout) {
  if (layout == "xrgb") return 1;
  if (layout == "brg") return 10;
  if (layout == "brgm") return 12;
  if (layout == "rgbdata") return 14;
  if (layout == "other") return 2;
  return 0;
}

bool Connection::send_page(int page, int width, int rows, bool colour) {
  const Config &c = g_cfg;
  const bool jpeg = colour ? c.layout == "jpeg" : c.gray_jpeg;
  const int ppr = width + c.pad;
  if (!send_message(11, 0)) return false;
  if (jpeg) {
    int step = c.jpeg_rows > 0 ? c.jpeg_rows : rows;
    for (int y = 0; y < rows && !closed; y += step) {
      int n = std::min(step, rows - y);
      if (c.drop_page == page && y >= rows / 2) {
        closed = true;
        return false;
      }
      const auto &data = cached_block(
          std::to_string(page) + "j" + std::to_string(y) + "/" + std::to_string(n) + "/" +
              std::to_string(ppr) + "/" + std::to_string(colour),
          [&] {
            auto pixels = raw_rows(page, y, n, ppr, ppr, colour, colour ? "jpeg" : "jpeg-gray");
            return encode_jpeg(pixels, ppr, n, colour ? 3 : 1);
          });
      const std::vector<uint8_t> sent =
          c.jpeg_scan_bytes >= 0 ? cut_scan_data(data, static_cast<size_t>(c.jpeg_scan_bytes))
                                 : data;
      if (!send_block(sent, 15, static_cast<uint32_t>(n), static_cast<uint32_t>(ppr), -1))
        return false;
      poll_cancel();
    }
  } else {
    const size_t row_bytes = static_cast<size_t>(ppr) * (colour ? (c.layout == "xrgb" ? 4 : 3) : 1);
    int step = c.rows_per_block > 0 ? c.rows_per_block
                                    : std::max<int>(1, static_cast<int>((1u << 20) / row_bytes));
    bool first = true;
    for (int y = 0; y < rows && !closed; y += step) {
      int n = std::min(step, rows - y);
      if (c.drop_page == page && y >= rows / 2) {
        closed = true;
        return false;
      }
      if (y >= rows / 2 && (stalls_at("page", page) || c.restart_page == page)) {
        if (c.restart_page == page) return true;  // no end of page: the next page starts
        stall();
        return false;
      }
      const auto &data =
          cached_block(std::to_string(page) + "r" + std::to_string(y) + "/" + std::to_string(n) +
                           "/" + std::to_string(width) + "/" + std::to_string(ppr) + "/" +
                           std::to_string(colour) + c.layout,
                       [&] { return raw_rows(page, y, n, width, ppr, colour, c.layout); });
      long claimed = first ? c.block_bytes : -1;
      first = false;
      if (!send_block(data, colour ? layout_type(c.layout) : 0,
                      static_cast<uint32_t>(n + c.header_rows_delta), static_cast<uint32_t>(ppr),
                      claimed))
        return false;
      poll_cancel();
      if (cancelled) return true;  // the page is given up: its end never comes
    }
  }
  return send_message(14, 0);
}

// A duplex sheet: page `page` is the front (side 0), `page` + 1 the back (side 1). Each side is a
// sequence of data events, raw blocks or pieces of the side's one JPEG stream; side-order picks
// the side of every next event.
bool Connection::send_sheet(int sheet, int page, int width, int rows, bool colour) {
  const Config &c = g_cfg;
  const bool jpeg = colour ? c.layout == "jpeg" : c.gray_jpeg;
  const int ppr = width + c.pad;
  const int back_short = sheet >= c.back_short_from ? c.back_short_rows : 0;
  const int side_rows[2] = {rows, std::max(0, rows - back_short)};
  if (!send_message(11, 0)) return false;
  std::vector<uint8_t> streams[2];
  if (jpeg) {
    for (int side = 0; side < 2; ++side) {
      if (side_rows[side] == 0) continue;
      auto pixels = raw_rows(page + side, 0, side_rows[side], ppr, ppr, colour,
                             colour ? "jpeg" : "jpeg-gray");
      streams[side] = encode_jpeg(pixels, ppr, side_rows[side], colour ? 3 : 1);
    }
    if (c.back_jpeg_bytes >= 0 && static_cast<size_t>(c.back_jpeg_bytes) < streams[1].size())
      streams[1].resize(static_cast<size_t>(c.back_jpeg_bytes));
  }
  const size_t row_bytes = static_cast<size_t>(ppr) * (colour ? (c.layout == "xrgb" ? 4 : 3) : 1);
  const int step = c.rows_per_block > 0
                       ? c.rows_per_block
                       : std::max<int>(1, static_cast<int>((1u << 20) / row_bytes));
  size_t sent[2] = {0, 0};  // JPEG: stream bytes; raw: rows
  auto done = [&](int side) {
    return jpeg ? sent[side] >= streams[side].size()
                : sent[side] >= static_cast<size_t>(side_rows[side]);
  };
  for (size_t turn = 0; !(done(0) && done(1)); ++turn) {
    int side = c.side_order[turn % c.side_order.size()] == 'b' ? 1 : 0;
    if (done(side)) side = 1 - side;
    if (c.drop_page == page && side == 0 && 2 * sent[0] >= (jpeg ? streams[0].size() : rows)) {
      closed = true;
      return false;
    }
    if (jpeg) {
      const size_t n =
          std::min(static_cast<size_t>(c.jpeg_event_bytes), streams[side].size() - sent[side]);
      std::vector<uint8_t> piece(streams[side].begin() + static_cast<long>(sent[side]),
                                 streams[side].begin() + static_cast<long>(sent[side] + n));
      sent[side] += n;
      if (!send_block(piece, 15, static_cast<uint32_t>(side_rows[side]), static_cast<uint32_t>(ppr),
                      -1, static_cast<uint32_t>(side)))
        return false;
    } else {
      const int y = static_cast<int>(sent[side]);
      const int n = std::min(step, side_rows[side] - y);
      sent[side] += static_cast<size_t>(n);
      const auto &data =
          cached_block(std::to_string(page + side) + "d" + std::to_string(y) + "/" +
                           std::to_string(n) + "/" + std::to_string(width) + "/" +
                           std::to_string(ppr) + "/" + std::to_string(colour) + c.layout,
                       [&] { return raw_rows(page + side, y, n, width, ppr, colour, c.layout); });
      const long claimed = side == 0 && y == 0 ? c.block_bytes : -1;
      if (!send_block(data, colour ? layout_type(c.layout) : 0,
                      static_cast<uint32_t>(n + c.header_rows_delta), static_cast<uint32_t>(ppr),
                      claimed, static_cast<uint32_t>(side)))
        return false;
    }
    poll_cancel();
    if (cancelled) return true;  // the sheet is given up: its end never comes
  }
  return send_message(14, 0);
}

void Connection::run_job() {
  const Config &c = g_cfg;
  const int res = static_cast<int>(be32(settings + 0x0c));
  const int top = static_cast<int>(be32(settings + 0x40));
  const int left = static_cast<int>(be32(settings + 0x44));
  const int bottom = static_cast<int>(be32(settings + 0x48));
  const int right = static_cast<int>(be32(settings + 0x4c));
  const uint32_t source = be32(settings + 0x38);
  const bool colour = be32(settings + 0x60) == 1;
  const bool feeder = (source & 0xff00) == 0x200 || (source & 0xff00) == 0x400;
  const bool duplex = (source & 0xff00) == 0x400;
  const int width = std::max(1, (right - left) * res / 100 + c.width_delta);
  const int rows = std::max(0, (bottom - top) * res / 100 - c.short_rows);

  if (c.settings_event) {
    if (!send_message(9, 0, 0, 100) || !send_all(settings, sizeof settings)) return;
  }
  for (int e : c.events)
    if (!send_message(static_cast<uint32_t>(e), 0)) return;
  if (c.data_before_page) {
    auto data = raw_rows(1, 0, 1, width, width, colour, c.layout);
    if (!send_block(data, 0, 1, static_cast<uint32_t>(width), -1)) return;
  }

  for (int sheet = 1; sheet <= c.pages; ++sheet) {
    const int page = duplex ? 2 * sheet - 1 : sheet;
    poll_cancel();
    if (cancelled) {
      finish_cancel();
      return;
    }
    if (c.abort_page == sheet) {
      send_message(4, static_cast<uint32_t>(c.abort_reason));
      return;
    }
    if (feeder && paper_left <= 0) break;
    if (!(duplex ? send_sheet(sheet, page, width, rows, colour)
                 : send_page(page, width, rows, colour)))
      return;
    if (feeder) --paper_left;
    if (stalls_at("page-end", sheet)) {
      stall();
      return;
    }
    if (cancelled) {
      finish_cancel();
      return;
    }
  }
  poll_cancel();
  if (cancelled && c.on_cancel != "endjob") {
    finish_cancel();
    return;
  }
  if (!send_message(12, 0)) return;
  if (c.trailing > 0) {
    std::vector<uint8_t> junk(static_cast<size_t>(c.trailing), 0xEE);
    send_all(junk.data(), junk.size());
  }
}

}  // namespace

int main(int argc, char **argv) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("--", 0) != 0) usage(arg);
    std::string key = arg.substr(2), value;
    if (takes_value(key)) {
      if (i + 1 >= argc) usage(arg);
      value = argv[++i];
    }
    apply_option(key, value);
  }
  signal(SIGPIPE, SIG_IGN);

  int listener = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(g_cfg.port));
  if (inet_pton(AF_INET, g_cfg.host.c_str(), &addr.sin_addr) != 1) usage("listen " + g_cfg.host);
  if (bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
      listen(listener, 8) != 0) {
    perror("scanner_sim: listen");
    return 1;
  }
  if (!g_cfg.ready_file.empty()) {
    FILE *f = fopen(g_cfg.ready_file.c_str(), "w");
    if (f) fclose(f);
  }
  printf("scanner_sim listening on %s:%d\n", g_cfg.host.c_str(), g_cfg.port);
  fflush(stdout);

  FILE *record = g_cfg.record.empty() ? nullptr : fopen(g_cfg.record.c_str(), "ab");
  for (int served = 0; g_cfg.connections < 0 || served < g_cfg.connections; ++served) {
    int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) {
      if (errno == EINTR) {
        --served;
        continue;
      }
      break;
    }
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    Connection conn;
    conn.fd = fd;
    conn.record = record;
    conn.serve();
    close(fd);
  }
  if (record) fclose(record);
  close(listener);
  return 0;
}
