// Running scanimage (against the built library) on the simulated scanner and reading its results:
// the job settings it sent, the images it wrote. The simulator itself is in common/simulator.h.
#ifndef TESTS_E2E_E2E_SUPPORT_H
#define TESTS_E2E_E2E_SUPPORT_H

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "backend/core/wire_types.h"
#include "common/backend_temp_files.h"
#include "common/simulator.h"

namespace e2e {

using sim_run::be32;
using sim_run::Bytes;
using sim_run::codes;
using sim_run::Command;
using sim_run::commands;
using sim_run::exists;
using sim_run::kDevice;
using sim_run::read_file;
using sim_run::Simulator;
using sim_run::spawn;
using temp_files::backend_temp_files;

inline std::string library_dir() {
  std::string lib = SANE_TEST_LIBRARY;
  return lib.substr(0, lib.rfind('/'));
}

// Waits for a child; a child still running after `limit_s` seconds is killed (a hang guard,
// not a measurement). Returns the wait status.
inline int wait_child(pid_t pid, int limit_s) {
  int status = 0;
  for (int i = 0; i < limit_s * 100; ++i) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    usleep(10000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return status;
}

// The scan modes, by the value scanimage's --mode takes.
enum class Mode { kLineart, kGray, kColor };

inline const char *mode_name(Mode m) {
  return m == Mode::kColor ? "Color" : m == Mode::kGray ? "Gray" : "Lineart";
}

// The job settings the backend sent (the last e_SetScanJobSettings of the stream).
struct SentSettings {
  int resolution = 0, top = 0, left = 0, bottom = 0, right = 0, color = 0, source = 0, word34 = -1;
  Bytes block;
};

inline SentSettings sent_settings(const std::vector<Command> &cmds) {
  SentSettings s;
  for (const Command &c : cmds) {
    if (c.code != e_SetScanJobSettings || c.block.size() != 100) continue;
    const uint8_t *b = c.block.data();
    s.resolution = static_cast<int>(be32(b + 0x0c));
    s.word34 = static_cast<int>(be32(b + 0x34));
    s.source = static_cast<int>(be32(b + 0x38));
    s.top = static_cast<int>(be32(b + 0x40));
    s.left = static_cast<int>(be32(b + 0x44));
    s.bottom = static_cast<int>(be32(b + 0x48));
    s.right = static_cast<int>(be32(b + 0x4c));
    s.color = static_cast<int>(be32(b + 0x60));
    s.block = c.block;
  }
  return s;
}

inline SentSettings sent_settings(const Bytes &stream) { return sent_settings(commands(stream)); }

struct ScanRun {
  int status;
  std::string out;
  std::string err;
  bool exited_normally() const { return WIFEXITED(status); }
  int exit_code() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
};

#ifndef E2E_PRELOAD
#define E2E_PRELOAD ""
#endif

inline std::vector<std::string> scanimage_env(int debug_level) {
  std::vector<std::string> env = {"LD_LIBRARY_PATH=" + library_dir(),
                                  "SANE_DEBUG_XELU_PRINTER=" + std::to_string(debug_level),
                                  "SANE_CONFIG_DIR=/tmp", "LANG=C"};
  if (std::string(E2E_PRELOAD).size() > 0) env.push_back(std::string("LD_PRELOAD=") + E2E_PRELOAD);
  return env;
}

// Runs scanimage on the simulated device; `on_started` (if any) runs once it is going.
template <typename F>
ScanRun scanimage(const std::vector<std::string> &args, F on_started, int debug_level = 1) {
  // Each case starts as a fresh device would: no pause owed to an earlier unlock.
  unlink("/tmp/com.xelu_printer.unlockTick");
  std::vector<std::string> argv = {"scanimage", "-d", kDevice};
  argv.insert(argv.end(), args.begin(), args.end());
  pid_t pid = spawn(argv, scanimage_env(debug_level), "/tmp/scanimage.out", "/tmp/scanimage.err");
  on_started(pid);
  int status = wait_child(pid, 120);
  return ScanRun{status, read_file("/tmp/scanimage.out"), read_file("/tmp/scanimage.err")};
}

inline ScanRun scanimage(const std::vector<std::string> &args, int debug_level = 1) {
  return scanimage(
      args, [](pid_t) {}, debug_level);
}

// A PNM image: P4 (bits), P5 (gray) or P6 (colour).
struct Pnm {
  char kind = 0;
  int width = 0, height = 0;
  Bytes data;
};

inline bool parse_pnm(const std::string &s, Pnm *img) {
  std::istringstream in(s);
  std::string magic;
  in >> magic;
  if (magic.size() != 2 || magic[0] != 'P') return false;
  img->kind = magic[1];
  auto next_number = [&in](int *v) {
    in >> std::ws;
    while (in.peek() == '#') {
      std::string line;
      std::getline(in, line);
      in >> std::ws;
    }
    return static_cast<bool>(in >> *v);
  };
  int maxval = 1;
  if (!next_number(&img->width) || !next_number(&img->height)) return false;
  if (img->kind != '4' && !next_number(&maxval)) return false;
  in.get();  // the one whitespace byte before the raster
  std::string rest((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  img->data.assign(rest.begin(), rest.end());
  return true;
}

}  // namespace e2e

#endif
