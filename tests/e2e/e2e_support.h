// Running the simulated scanner and scanimage (against the built library) as child processes,
// and reading their results.
#ifndef TESTS_E2E_E2E_SUPPORT_H
#define TESTS_E2E_E2E_SUPPORT_H

#include <dirent.h>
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

namespace e2e {

using Bytes = std::vector<uint8_t>;

inline std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline bool exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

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

inline pid_t spawn(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                   const std::string &out, const std::string &err) {
  pid_t pid = fork();
  if (pid == 0) {
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(o, 1);
    dup2(e, 2);
    for (const std::string &kv : env) putenv(strdup(kv.c_str()));
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  return pid;
}

// The simulated scanner on 127.0.0.2:9200 for one test.
class Simulator {
 public:
  explicit Simulator(const std::vector<std::string> &options) {
    unlink(kReady);
    unlink(kRecord);
    std::vector<std::string> argv = {
        SCANNER_SIM, "--listen", "127.0.0.2:9200", "--record", kRecord, "--ready-file", kReady};
    argv.insert(argv.end(), options.begin(), options.end());
    pid_ = spawn(argv, {}, "/tmp/sim.out", "/tmp/sim.err");
    for (int i = 0; i < 500 && !exists(kReady); ++i) usleep(10000);
  }
  ~Simulator() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  bool ready() const { return exists(kReady); }
  // Every byte the backend sent, in order.
  Bytes received() const {
    std::string s = read_file(kRecord);
    return Bytes(s.begin(), s.end());
  }
  static constexpr const char *kRecord = "/tmp/sim.record";
  static constexpr const char *kReady = "/tmp/sim.ready";

 private:
  pid_t pid_;
};

// The commands of a recorded stream: code and, for the two that carry one, the 100-byte block.
struct Command {
  uint32_t code;
  Bytes block;
};

inline uint32_t be32(const uint8_t *p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

inline std::vector<Command> commands(const Bytes &stream) {
  std::vector<Command> out;
  size_t i = 0;
  while (i + 32 <= stream.size()) {
    Command c{be32(&stream[i + 4]), {}};
    i += 32;
    if ((c.code == 7 || c.code == 0x2e) && i + 100 <= stream.size()) {
      c.block.assign(stream.begin() + i, stream.begin() + i + 100);
      i += 100;
    }
    out.push_back(c);
  }
  return out;
}

inline std::vector<uint32_t> codes(const std::vector<Command> &cmds) {
  std::vector<uint32_t> out;
  for (const Command &c : cmds) out.push_back(c.code);
  return out;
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
    if (c.code != 7 || c.block.size() != 100) continue;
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

constexpr const char *kDevice = "tcp 127.0.0.2 9200-QTRX7700ADN";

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

// Files of the backend left in /tmp.
inline std::vector<std::string> backend_temp_files() {
  std::vector<std::string> out;
  DIR *d = opendir("/tmp");
  if (d == nullptr) return out;
  while (dirent *e = readdir(d)) {
    std::string name = e->d_name;
    if ((name.rfind("com.xelu_printer.", 0) == 0 && name != "com.xelu_printer.unlockTick") ||
        name.rfind("xelu_printer.", 0) == 0)
      out.push_back(name);
  }
  closedir(d);
  return out;
}

}  // namespace e2e

#endif
