// Benchmark (not a test): one A4 page from the simulated scanner to the end of sane_read, read 32
// KiB at a time, beside the floor measured in the same run: the same bytes sent over loopback TCP
// into a file and read back with one table lookup per byte (for JPEG, plus decoding the file with
// libjpeg). Also the peak resident memory of the reading process above its idle size.
//
//   tools/bench-scan.sh   (runs it inside a private network namespace)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <jpeglib.h>

#include <string>
#include <thread>
#include <vector>

#include "backend/core/api.h"
#include "backend/core/scan_device.h"
#include "common/simulator.h"
#include "sim/jpeg_encode.h"
#include "sim/scanner_sim_pattern.h"

namespace {

double now_s() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

long rss_kib() {
  FILE *f = fopen("/proc/self/status", "r");
  long kib = 0;
  char line[256];
  while (f && fgets(line, sizeof line, f))
    if (sscanf(line, "VmRSS: %ld", &kib) == 1) break;
  if (f) fclose(f);
  return kib;
}

long peak_kib() {
  FILE *f = fopen("/proc/self/status", "r");
  long kib = 0;
  char line[256];
  while (f && fgets(line, sizeof line, f))
    if (sscanf(line, "VmHWM: %ld", &kib) == 1) break;
  if (f) fclose(f);
  return kib;
}

void reset_peak() {
  int fd = open("/proc/self/clear_refs", O_WRONLY);
  if (fd >= 0) {
    (void)!write(fd, "5", 1);
    close(fd);
  }
}

struct Case {
  const char *mode;
  int resolution;
  bool jpeg;
};

struct Result {
  double seconds = 0;
  long bytes = 0;
  long idle_kib = 0;
  long peak_kib = 0;
  SANE_Parameters para{};
};

// One job through the backend: start to the end of the page, reading 32 KiB at a time.
bool scan_once(const Case &c, Result *r) {
  SANE_Handle h = nullptr;
  if (sane_xelu_printer_open(sim_run::kDevice, &h) != SANE_STATUS_GOOD) return false;
  SANE_Word res = c.resolution;
  SANE_Word br_x = SANE_FIX(210), br_y = SANE_FIX(297);
  sane_xelu_printer_control_option(h, OPT_MODE, SANE_ACTION_SET_VALUE, const_cast<char *>(c.mode),
                                   nullptr);
  sane_xelu_printer_control_option(h, OPT_RESOLUTION, SANE_ACTION_SET_VALUE, &res, nullptr);
  sane_xelu_printer_control_option(h, OPT_BR_X, SANE_ACTION_SET_VALUE, &br_x, nullptr);
  sane_xelu_printer_control_option(h, OPT_BR_Y, SANE_ACTION_SET_VALUE, &br_y, nullptr);
  unlink("/tmp/com.xelu_printer.unlockTick");
  std::vector<SANE_Byte> buf(32768);
  const double t0 = now_s();
  SANE_Status st = sane_xelu_printer_start(h);
  long total = 0;
  while (st == SANE_STATUS_GOOD) {
    SANE_Int len = 0;
    st = sane_xelu_printer_read(h, buf.data(), static_cast<SANE_Int>(buf.size()), &len);
    total += len;
  }
  r->seconds = now_s() - t0;
  r->peak_kib = peak_kib();
  r->bytes = total;
  sane_xelu_printer_get_parameters(h, &r->para);
  sane_xelu_printer_cancel(h);
  sane_xelu_printer_close(h);
  return st == SANE_STATUS_EOF;
}

// The floor: `wire` bytes over loopback TCP into a file, read back with a table lookup
// (and, for JPEG, the file decoded with libjpeg first).
double floor_seconds(const std::vector<uint8_t> &wire, bool jpeg, size_t frame_bytes) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(9300);
  inet_pton(AF_INET, "127.0.0.2", &a.sin_addr);
  bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a);
  listen(listener, 1);
  std::thread sender([&] {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
    size_t off = 0;
    while (off < wire.size()) {
      ssize_t n = send(s, wire.data() + off, wire.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    close(s);
  });
  const double t0 = now_s();
  int c = accept(listener, nullptr, nullptr);
  FILE *f = fopen("/tmp/floor.bin", "w+");
  std::vector<uint8_t> chunk(65536);
  for (;;) {
    ssize_t n = recv(c, chunk.data(), chunk.size(), 0);
    if (n <= 0) break;
    fwrite(chunk.data(), 1, static_cast<size_t>(n), f);
  }
  close(c);
  sender.join();
  close(listener);
  fflush(f);
  rewind(f);
  uint8_t table[256];
  for (int i = 0; i < 256; ++i) table[i] = static_cast<uint8_t>(255 - i);
  volatile uint8_t sink = 0;
  std::vector<uint8_t> out(32768);
  if (!jpeg) {
    size_t n;
    while ((n = fread(out.data(), 1, out.size(), f)) > 0) {
      for (size_t i = 0; i < n; ++i) out[i] = table[out[i]];
      sink = sink + out[0];
    }
  } else {
    jpeg_decompress_struct d;
    jpeg_error_mgr err;
    d.err = jpeg_std_error(&err);
    jpeg_create_decompress(&d);
    jpeg_stdio_src(&d, f);
    jpeg_read_header(&d, TRUE);
    jpeg_start_decompress(&d);
    std::vector<uint8_t> row(static_cast<size_t>(d.output_width) * d.output_components);
    size_t done = 0;
    while (d.output_scanline < d.output_height) {
      JSAMPROW p = row.data();
      jpeg_read_scanlines(&d, &p, 1);
      for (size_t i = 0; i < row.size(); ++i) row[i] = table[row[i]];
      done += row.size();
      sink = sink + row[0];
    }
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    (void)frame_bytes;
    (void)done;
  }
  fclose(f);
  unlink("/tmp/floor.bin");
  return now_s() - t0;
}

std::vector<uint8_t> encode_page_jpeg(const Case &c, int width, int rows) {
  const int comps = strcmp(c.mode, "Color") == 0 ? 3 : 1;
  jpeg_encode::Settings settings;
  settings.quality = 95;
  // Encoded as the simulator encodes its pages: full-resolution chroma.
  settings.full_chroma = true;
  return jpeg_encode::encode(width, rows, comps, settings, [&](int y, uint8_t *row) {
    for (int x = 0; x < width; ++x)
      for (int k = 0; k < comps; ++k)
        row[static_cast<size_t>(x) * comps + k] =
            comps == 3 ? scanner_sim::colour_value(1, x, y, k) : scanner_sim::gray_value(1, x, y);
    return row;
  });
}

}  // namespace

int main() {
  const Case cases[] = {{"Color", 300, false}, {"Gray", 300, false}, {"Color", 600, false},
                        {"Gray", 600, false},  {"Color", 300, true}, {"Gray", 300, true},
                        {"Color", 600, true},  {"Gray", 600, true},  {"Color", 1200, false}};
  printf("%-6s %5s %-4s %10s %9s %9s %6s %10s\n", "mode", "dpi", "data", "bytes", "backend_s",
         "floor_s", "ratio", "rss_over_idle_MiB");
  fflush(stdout);
  for (const Case &c : cases) {
    // Each case in a child of its own, so that its peak memory is its own.
    pid_t pid = fork();
    if (pid == 0) {
      const bool measure_speed = c.resolution < 1200;
      std::vector<std::string> sim = {"--rows-per-block", "64"};
      if (measure_speed) sim.push_back("--cache");
      if (c.jpeg) {
        sim.push_back(strcmp(c.mode, "Color") == 0 ? "--layout" : "--gray-jpeg");
        if (strcmp(c.mode, "Color") == 0) sim.push_back("jpeg");
      }
      sim_run::Simulator simulator(sim);
      sane_xelu_printer_init(nullptr, nullptr);
      // Idle: the library loaded and initialised, before any job.
      const long idle = rss_kib();
      reset_peak();
      Result warm, r;
      // Best of three after a warm-up (the simulator's blocks are made during the warm-up).
      bool ok = !measure_speed || scan_once(c, &warm);
      for (int rep = 0; ok && rep < (measure_speed ? 3 : 1); ++rep) {
        Result one;
        ok = scan_once(c, &one);
        if (rep == 0 || one.seconds < r.seconds) r = one;
      }
      if (!ok) {
        printf("%-6s %5d %-4s failed\n", c.mode, c.resolution, c.jpeg ? "jpeg" : "raw");
        _exit(1);
      }
      r.idle_kib = idle;
      r.peak_kib = peak_kib();
      std::vector<uint8_t> wire;
      double floor = 0;
      if (measure_speed) {
        if (c.jpeg)
          wire = encode_page_jpeg(c, r.para.pixels_per_line, r.para.lines);
        else
          wire.assign(static_cast<size_t>(r.bytes), 0x80);
        for (int rep = 0; rep < 3; ++rep) {
          const double one = floor_seconds(wire, c.jpeg, static_cast<size_t>(r.bytes));
          if (rep == 0 || one < floor) floor = one;
        }
      }
      printf("%-6s %5d %-4s %10ld %9.3f %9.3f %6.2f %10.1f\n", c.mode, c.resolution,
             c.jpeg ? "jpeg" : "raw", r.bytes, r.seconds, floor,
             floor > 0 ? r.seconds / floor : 0.0, (r.peak_kib - r.idle_kib) / 1024.0);
      fflush(stdout);
      sane_xelu_printer_exit();
      _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
  }
  return 0;
}
