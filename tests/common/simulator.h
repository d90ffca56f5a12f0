// The simulated scanner as a child process of a test: started on 127.0.0.2:9200, recording every
// byte the backend sends; the commands of that record; the device name that reaches it.
#ifndef TESTS_COMMON_SIMULATOR_H
#define TESTS_COMMON_SIMULATOR_H

#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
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

namespace sim_run {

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

// Starts argv[0] (looked up on PATH) with `env` added ("NAME=value") and its standard output and
// error written to the files `out` and `err`.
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

// The commands of `stream`, in order.
inline std::vector<Command> commands(const Bytes &stream) {
  std::vector<Command> out;
  size_t i = 0;
  while (i + 32 <= stream.size()) {
    Command c{be32(&stream[i + 4]), {}};
    i += 32;
    if ((c.code == e_SetScanJobSettings || c.code == e_SetJobInformation) &&
        i + 100 <= stream.size()) {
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

// The simulated scanner as the device list names it.
constexpr const char *kDevice = "tcp 127.0.0.2 9200-QTRX7700ADN";

}  // namespace sim_run

#endif
