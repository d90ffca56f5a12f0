// Audit lines as a log reader sees them: the test owns /dev/log (a private /dev made by
// tools/nsrun with NSRUN_DEVLOG=1) and receives every line the real syslog(3) sends.
#ifndef TESTS_COMMON_AUDIT_LOG_H
#define TESTS_COMMON_AUDIT_LOG_H

#include <poll.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "backend/pages/secure.h"

namespace audit_test {

constexpr char kLogPath[] = "/dev/log";
constexpr char kPrivateDevMarker[] = "/dev/.nsrun-private";

struct AuditLine {
  int priority = -1;
  std::string ident;
  std::string text;
  std::string raw;  // the datagram as received, syslog head included
};

// Receives datagrams at /dev/log and takes them apart: "<PRI>Mmm dd hh:mm:ss IDENT: TEXT".
class AuditLog {
 public:
  AuditLog() {
    struct stat st;
    if (stat(kPrivateDevMarker, &st) != 0) return;  // never bind in the machine's /dev
    unlink(kLogPath);
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", kLogPath);
    if (bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~AuditLog() {
    if (fd_ >= 0) {
      close(fd_);
      unlink(kLogPath);
    }
  }
  bool ready() const { return fd_ >= 0; }

  // Every line written since the last call: a marker line of the test's own ends the batch, so
  // "no line" is known without waiting for one that might still come.
  std::vector<AuditLine> drain() {
    const std::string marker = "end of batch " + std::to_string(++batches_);
    write_audit_line("audit-test", marker.c_str());
    std::vector<AuditLine> lines;
    for (AuditLine line; receive(&line);) {
      if (line.ident == "audit-test" && line.text == marker) return lines;
      lines.push_back(line);
    }
    ADD_FAILURE() << "the marker line never arrived";
    return lines;
  }

  // Runs `work` on a thread of its own and receives the lines it writes meanwhile: the log socket
  // queues only a few datagrams, and a job writes more than that.
  std::vector<AuditLine> lines_written_by(const std::function<void()> &work) {
    std::thread worker([&] {
      work();
      write_audit_line("lines-written-by", "done");
    });
    std::vector<AuditLine> lines;
    for (AuditLine line; receive(&line);) {
      if (line.ident == "lines-written-by" && line.text == "done") break;
      lines.push_back(line);
    }
    worker.join();
    return lines;
  }

  // The next line; false when none comes for a long while (a hang guard, not a measurement).
  bool receive(AuditLine *line) {
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 10000) != 1) return false;
      char buf[8192];
      const ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) continue;
      *line = parse(std::string(buf, static_cast<size_t>(n)));
      return true;
    }
  }

 private:
  static AuditLine parse(const std::string &raw) {
    AuditLine line;
    line.raw = raw;
    const size_t close = raw.find('>');
    if (raw.empty() || raw[0] != '<' || close == std::string::npos) return line;
    line.priority = std::stoi(raw.substr(1, close - 1));
    const size_t tag = close + 1 + 16;  // the timestamp and its blank
    const size_t colon = raw.find(": ", tag);
    if (tag > raw.size() || colon == std::string::npos) return line;
    line.ident = raw.substr(tag, colon - tag);
    line.text = raw.substr(colon + 2);
    return line;
  }

  int fd_ = -1;
  int batches_ = 0;
};

}  // namespace audit_test

#endif
