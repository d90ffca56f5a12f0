// The TCP transport against real loopback peers inside the test's own network namespace.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "backend/core/job_deadline.h"
#include "backend/core/scan_device.h"
#include "common/test_device.h"
#include "net/tcp_peer.h"
#include "support/debug.h"
#include "support/monotonic_clock.h"
#include "transport/tcp_transport.h"
#include "transport/transport.h"

using nettest::TcpPeer;

namespace {

constexpr const char *kDeviceAddress = "127.0.0.2";
constexpr int kDevicePort = 9200;

// A device record that is closed on the transport before it goes.
struct DeviceOwner {
  explicit DeviceOwner(const std::string &name)
      : owned(test_device::make_device(name.c_str())), dev(owned.get()) {
    dev->state = SANE_STATUS_GOOD;
  }
  ~DeviceOwner() { tcp_dev_close(dev); }
  test_device::DevicePtr owned;
  ScanDevice *dev;
};

int open_descriptors() {
  int count = 0;
  DIR *dir = opendir("/proc/self/fd");
  while (dir != nullptr && readdir(dir) != nullptr) ++count;
  if (dir != nullptr) closedir(dir);
  return count;
}

// Waits for the client to hang up: a peer that accepts and never answers.
void hold(int connection) {
  char sink[64];
  while (recv(connection, sink, sizeof sink, 0) > 0) {
  }
}

// Collects what the library writes on standard error while it lives.
class StderrCapture {
 public:
  StderrCapture() : path_("/tmp/stderr-" + std::to_string(getpid())) {
    fflush(stderr);
    saved_ = dup(2);
    int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    close(fd);
  }
  std::string finish() {
    fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    FILE *in = fopen(path_.c_str(), "r");
    std::string text;
    char buffer[512];
    size_t n;
    while (in != nullptr && (n = fread(buffer, 1, sizeof buffer, in)) > 0) text.append(buffer, n);
    if (in != nullptr) fclose(in);
    return text;
  }

 private:
  std::string path_;
  int saved_ = -1;
};

TEST(TcpTransportTable, RecordsInOrder) {
  EXPECT_STREQ(available_transports[kUsbTransport].name, "usb");
  const DeviceTransport &tcp = available_transports[kTcpTransport];
  EXPECT_STREQ(tcp.name, "tcp");
  EXPECT_EQ(tcp.dev_request, &tcp_dev_request);
  EXPECT_EQ(tcp.dev_open, &tcp_dev_open);
  EXPECT_EQ(tcp.dev_close, &tcp_dev_close);
  EXPECT_EQ(tcp.dev_conn_state, &tcp_dev_conn_state);
  EXPECT_EQ(tcp.configure_device, &tcp_configure_device);
}

TEST(TcpDevOpen, DeviceNames) {
  TcpPeer v4(kDeviceAddress, kDevicePort, hold);
  TcpPeer v6("::1", kDevicePort, hold, AF_INET6);
  ASSERT_TRUE(v4.ok());
  ASSERT_TRUE(v6.ok());
  struct Case {
    std::string name;
    SANE_Status status;
  };
  const std::vector<Case> cases = {
      {"tcp 127.0.0.2 9200-QTRX7700ADN", SANE_STATUS_GOOD},
      {"tcp 127.0.0.2 1234-QTRX7700ADN", SANE_STATUS_GOOD},  // always port 9200
      {"tcp \"127.0.0.2\" anything", SANE_STATUS_GOOD},
      {"tcp127.0.0.2", SANE_STATUS_GOOD},
      {"tcp\t127.0.0.2", SANE_STATUS_GOOD},
      {"tcp ::1 9200-QTRX6400N", SANE_STATUS_GOOD},
      {"tcp", SANE_STATUS_INVAL},
      {"tcp   \t ", SANE_STATUS_INVAL},
      {"TCP 127.0.0.2", SANE_STATUS_INVAL},
      {" tcp 127.0.0.2", SANE_STATUS_INVAL},
      {"libusb:001:004", SANE_STATUS_INVAL},
      {"tcp \"127.0.0.2 9200-QTRX7700ADN", SANE_STATUS_INVAL},  // quote never closed
      {"tcp \"\"", SANE_STATUS_INVAL},
      {"tcp " + std::string(5000, 'a') + " 9200-QTRX7700ADN", SANE_STATUS_INVAL},
      {"tcp 999.1.1.1", SANE_STATUS_INVAL},
      {"tcp 127.0.0.3 9200-QTRX7700ADN", SANE_STATUS_INVAL},  // nothing listens: refused
  };
  const int before = open_descriptors();
  int good = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name.substr(0, 60));
    DeviceOwner device(c.name);
    ASSERT_EQ(tcp_dev_open(device.dev), c.status);
    if (c.status != SANE_STATUS_GOOD) {
      EXPECT_EQ(device.dev->handle, -1);
      continue;
    }
    ++good;
    const int fd = device.dev->handle;
    ASSERT_GE(fd, 0);
    timeval patience = {};
    socklen_t length = sizeof patience;
    ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, &length), 0);
    EXPECT_EQ(patience.tv_sec, 180);
    int keepalive = 0;
    length = sizeof keepalive;
    ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &keepalive, &length), 0);
    EXPECT_NE(keepalive, 0);
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << "the socket is blocking again";
    sockaddr_storage peer = {};
    length = sizeof peer;
    ASSERT_EQ(getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &length), 0);
    EXPECT_EQ(ntohs(reinterpret_cast<sockaddr_in *>(&peer)->sin_port), kDevicePort);
    tcp_dev_close(device.dev);
    EXPECT_EQ(device.dev->handle, -1);
  }
  // The peers saw one connection for each good open.
  for (int i = 0; i < 200 && v4.accepted() + v6.accepted() < good; ++i) usleep(10000);
  // The peers' threads close their ends of the connections a moment after ours went.
  for (int i = 0; i < 200 && open_descriptors() != before; ++i) usleep(10000);
  EXPECT_EQ(open_descriptors(), before) << "no socket is left behind";
  EXPECT_EQ(v4.accepted() + v6.accepted(), good);
  EXPECT_EQ(v6.accepted(), 1);
}

TEST(TcpDevOpen, OpenTwiceKeepsSocketAndCloseIsIdempotent) {
  TcpPeer peer(kDeviceAddress, kDevicePort, hold);
  ASSERT_TRUE(peer.ok());
  DeviceOwner device("tcp 127.0.0.2 9200-QTRX7700ADN");
  ASSERT_EQ(tcp_dev_open(device.dev), SANE_STATUS_GOOD);
  const int fd = device.dev->handle;
  ASSERT_EQ(tcp_dev_open(device.dev), SANE_STATUS_GOOD);
  EXPECT_EQ(device.dev->handle, fd);
  tcp_dev_close(device.dev);
  EXPECT_EQ(device.dev->handle, -1);
  tcp_dev_close(device.dev);
  EXPECT_EQ(device.dev->handle, -1);
  tcp_dev_close(nullptr);
  EXPECT_EQ(tcp_dev_open(nullptr), SANE_STATUS_INVAL);
}

// One request against a peer that answers with the given pieces and then ends the way asked.
struct RequestCase {
  const char *what;
  std::string command;    // what the client sends ("" for none)
  size_t command_length;  // may differ from command.size() (0: nothing sent)
  std::vector<size_t> reply_pieces;
  enum Ending { kHangUp, kReset, kHold } ending;
  bool give_reply;   // a reply buffer is passed
  bool give_length;  // a reply-length pointer is passed
  size_t wanted;
  SANE_Status status;
};

TEST(TcpDevRequest, RepliesWholeHoweverSplit) {
  // clang-format off
  const std::vector<RequestCase> cases = {
      {"three pieces of 8", "", 0, {8, 8, 8}, RequestCase::kHold, true, true, 24, SANE_STATUS_GOOD},
      {"byte by byte", std::string(32, 'C'), 32, std::vector<size_t>(32, 1), RequestCase::kHold,
       true, true, 32, SANE_STATUS_GOOD},
      {"closed after 10 of 32", std::string(32, 'C'), 32, {10}, RequestCase::kHangUp, true, true,
       32, SANE_STATUS_IO_ERROR},
      {"reset after 10 of 32", "", 0, {10}, RequestCase::kReset, true, true, 32,
       SANE_STATUS_IO_ERROR},
      {"command only", std::string(100, 'J'), 100, {}, RequestCase::kHold, false, false, 0,
       SANE_STATUS_GOOD},
      {"buffer without length", std::string(32, 'C'), 32, {32}, RequestCase::kHold, true, false,
       32, SANE_STATUS_GOOD},
      {"zero command length reads", std::string(32, 'C'), 0, {32}, RequestCase::kHold, true, true,
       32, SANE_STATUS_GOOD},
      {"zero reply length", std::string(32, 'C'), 32, {}, RequestCase::kHold, true, true, 0,
       SANE_STATUS_GOOD},
  };
  // clang-format on
  for (const RequestCase &c : cases) {
    SCOPED_TRACE(c.what);
    std::string pattern;
    for (size_t i = 0; i < 64; ++i) pattern.push_back(static_cast<char>(0xA0 + i));
    std::atomic<bool> received_command{false};
    std::string got_command;
    TcpPeer peer(kDeviceAddress, kDevicePort, [&](int connection) {
      if (c.command_length > 0) {
        got_command = TcpPeer::receive(connection, c.command_length);
        received_command = true;
      }
      size_t offset = 0;
      for (size_t piece : c.reply_pieces) {
        TcpPeer::send_all(connection, pattern.substr(offset, piece));
        offset += piece;
        usleep(2000);  // let each piece travel on its own
      }
      if (c.ending == RequestCase::kReset) {
        linger abort_now = {1, 0};
        setsockopt(connection, SOL_SOCKET, SO_LINGER, &abort_now, sizeof abort_now);
      } else if (c.ending == RequestCase::kHold) {
        hold(connection);
      }
    });
    ASSERT_TRUE(peer.ok());
    DeviceOwner device("tcp 127.0.0.2 9200-QTRX7700ADN");
    ASSERT_EQ(tcp_dev_open(device.dev), SANE_STATUS_GOOD);
    std::vector<unsigned char> reply(64, 0);
    size_t length = c.wanted;
    SANE_Status status = tcp_dev_request(device.dev, c.command.empty() ? nullptr : c.command.data(),
                                         c.command_length, c.give_reply ? reply.data() : nullptr,
                                         c.give_length ? &length : nullptr);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(length, c.wanted) << "the reply length is left as asked";
    if (c.status == SANE_STATUS_GOOD && c.give_reply && c.give_length) {
      EXPECT_EQ(std::string(reply.begin(), reply.begin() + static_cast<long>(c.wanted)),
                pattern.substr(0, c.wanted));
    }
    if (!(c.give_reply && c.give_length)) {
      EXPECT_EQ(reply, std::vector<unsigned char>(64, 0)) << "nothing is read";
    }
    tcp_dev_close(device.dev);  // the holding peer now sees the hang-up
    if (c.command_length > 0) {
      for (int i = 0; i < 200 && !received_command; ++i) usleep(10000);
      EXPECT_EQ(got_command, c.command.substr(0, c.command_length));
    }
  }
}

TEST(TcpDevRequest, ClosedDeviceAndReceiveTimeOut) {
  DeviceOwner closed("tcp 127.0.0.2 9200-QTRX7700ADN");
  unsigned char reply[32];
  size_t length = sizeof reply;
  EXPECT_EQ(tcp_dev_request(closed.dev, "x", 1, reply, &length), SANE_STATUS_IO_ERROR);
  EXPECT_EQ(tcp_dev_request(closed.dev, nullptr, 0, reply, &length), SANE_STATUS_IO_ERROR);

  // A peer that accepts and never answers: the socket's receive time-out ends the wait. The open
  // sets 180 s; the test shortens it on the same socket to show the path without the long wait.
  TcpPeer silent(kDeviceAddress, kDevicePort, hold);
  ASSERT_TRUE(silent.ok());
  DeviceOwner device("tcp 127.0.0.2 9200-QTRX7700ADN");
  ASSERT_EQ(tcp_dev_open(device.dev), SANE_STATUS_GOOD);
  timeval shortly = {0, 200000};
  ASSERT_EQ(setsockopt(device.dev->handle, SOL_SOCKET, SO_RCVTIMEO, &shortly, sizeof shortly), 0);
  sanei_debug_xelu_printer = 1;
  StderrCapture capture;
  EXPECT_EQ(tcp_dev_request(device.dev, "ping", 4, reply, &length), SANE_STATUS_IO_ERROR);
  const std::string log = capture.finish();
  sanei_debug_xelu_printer = 0;
  EXPECT_NE(log.find("[xelu_printer] tcp_dev_request: error "), std::string::npos) << log;
  EXPECT_NE(log.find("bytes requested: 32, bytes read: 0\n"), std::string::npos) << log;
  // In the words of a receive whose time-out ran out.
  EXPECT_NE(log.find("[xelu_printer] tcp_dev_request: error " + std::string(strerror(EAGAIN)) +
                     ", bytes requested: 32, bytes read: 0\n"),
            std::string::npos)
      << log;
}

// A job that is to end waits for its device as long as the device still sends (each byte counts
// its silence again), but no longer than 30 s of silence, nor past the time its job should have
// ended (90 s after the cancel).
TEST(TcpDevRequest, TheJobsPatienceCountsTheDevicesSilence) {
  const struct Case {
    const char *what;
    int64_t cancel_ago_ms;  // when the cancel went out
    bool heard_just_now;    // the device sent something a moment ago
    bool drips;             // the reply comes a byte every 0.4 s, else never
    SANE_Status status;
  } cases[] = {
      {"1 s of silence left, the reply drips for 3 s", 29000, false, true, SANE_STATUS_GOOD},
      {"1 s of silence left, nothing comes", 29000, false, false, SANE_STATUS_IO_ERROR},
      {"the job should end in 1 s, the reply drips for 3 s", 89000, true, true,
       SANE_STATUS_IO_ERROR},
  };
  const std::string reply_bytes = "8 bytes!";
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TcpPeer peer(kDeviceAddress, kDevicePort, [&](int connection) {
      if (c.drips) {
        for (char byte : reply_bytes) {
          usleep(400000);
          TcpPeer::send_all(connection, std::string(1, byte));
        }
      }
      hold(connection);
    });
    ASSERT_TRUE(peer.ok());
    DeviceOwner device("tcp 127.0.0.2 9200-QTRX7700ADN");
    ASSERT_EQ(tcp_dev_open(device.dev), SANE_STATUS_GOOD);
    const int64_t now = monotonic_ms();
    device.dev->patience_from_ms = now - c.cancel_ago_ms;
    device.dev->device_heard_ms = c.heard_just_now ? now : 0;
    device.dev->transfer_deadline_ms =
        patience_deadline(device.dev->patience_from_ms, device.dev->device_heard_ms);
    std::string reply(reply_bytes.size(), '\0');
    size_t length = reply.size();
    EXPECT_EQ(tcp_dev_request(device.dev, nullptr, 0, &reply[0], &length), c.status);
    if (c.status == SANE_STATUS_GOOD) {
      EXPECT_EQ(reply, reply_bytes);
    }
    tcp_dev_close(device.dev);
  }
}

TEST(TcpDevRequest, SendToPeerThatWentAwayFails) {
  TcpPeer peer(kDeviceAddress, kDevicePort, [](int connection) {
    // The reset comes once the open has surely completed (a reset during the connect is a failed
    // open, which is not what this test is about).
    usleep(200000);
    linger abort_now = {1, 0};
    setsockopt(connection, SOL_SOCKET, SO_LINGER, &abort_now, sizeof abort_now);
  });
  ASSERT_TRUE(peer.ok());
  DeviceOwner device("tcp 127.0.0.2 9200-QTRX7700ADN");
  ASSERT_EQ(tcp_dev_open(device.dev), SANE_STATUS_GOOD);
  for (int i = 0; i < 200 && peer.accepted() == 0; ++i) usleep(10000);
  usleep(400000);  // the reset arrives
  std::string command(32, 'C');
  unsigned char reply[32];
  size_t length = sizeof reply;
  SANE_Status status = SANE_STATUS_GOOD;
  // The first send after a reset may still be taken by the kernel; the ones after it fail.
  for (int i = 0; i < 3 && status == SANE_STATUS_GOOD; ++i)
    status = tcp_dev_request(device.dev, command.data(), command.size(), reply, &length);
  EXPECT_EQ(status, SANE_STATUS_IO_ERROR);
}

TEST(TcpConnect, TimeOutWithoutLevelOneMessage) {
  // A listener whose accept queue is full drops further connection requests, so the connect
  // stays in progress until the time-out.
  TcpPeer full(kDeviceAddress, 9201, nullptr, AF_INET, 0);
  ASSERT_TRUE(full.ok());
  int filler = tcp_connect(kDeviceAddress, "9201", 2, AF_INET);
  ASSERT_GE(filler, 0);
  sanei_debug_xelu_printer = 1;
  StderrCapture capture;
  int fd = tcp_connect(kDeviceAddress, "9201", 1, AF_INET);
  const std::string log = capture.finish();
  sanei_debug_xelu_printer = 0;
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(log, "");
  close(filler);
}

TEST(TcpConnect, RefusedAndBadAddresses) {
  struct Case {
    const char *address;
    const char *port;
    int family;
  };
  const Case cases[] = {
      {"127.0.0.2", "9202", AF_INET},  // nothing listens
      {"::1", "9202", AF_INET6},
      {"not a host", "9200", AF_INET},
      {"::zz", "9200", AF_INET6},
  };
  const int before = open_descriptors();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(tcp_connect(c.address, c.port, 1, c.family), -1);
  }
  EXPECT_EQ(open_descriptors(), before);
}

TEST(TcpDevConnState, PingsWithoutShellOrOptionInjection) {
  struct Case {
    const char *name;
    int reachable;
  };
  const Case cases[] = {
      {"tcp 127.0.0.1 9200-QTRX7700ADN", 1},
      {"tcp \"127.0.0.2\"", 1},
      {"tcp -c 9200-QTRX7700ADN", 0},  // would be an option of ping
      {"tcp \"-V\"", 0},
      {"tcp 127.0.0.1;touch${IFS}/tmp/owned", 0},  // no shell reads this
      {"tcp", 0},
      {"tcp  ", 0},
      {"usb 127.0.0.1", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    DeviceOwner device(c.name);
    // Ping's report must not reach the front end's standard output (it may carry the image).
    fflush(stdout);
    int saved = dup(1);
    const std::string out = "/tmp/stdout-" + std::to_string(getpid());
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 1);
    close(fd);
    const int reachable = tcp_dev_conn_state(device.dev);
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    EXPECT_EQ(reachable, c.reachable);
    FILE *in = fopen(out.c_str(), "r");
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(fgetc(in), EOF);
    fclose(in);
  }
  EXPECT_NE(access("/tmp/owned", F_OK), 0);
  EXPECT_EQ(tcp_dev_conn_state(nullptr), 0);
}

TEST(TcpConfigureDevice, NothingFoundAttachesNothing) {
  // The test's namespace has only "lo", so the discovery has no address to probe.
  static int attached;
  attached = 0;
  EXPECT_EQ(tcp_configure_device("tcp anything",
                                 [](const char *) {
                                   ++attached;
                                   return SANE_STATUS_GOOD;
                                 }),
            0);
  EXPECT_EQ(attached, 0);
}

void close_with_job_thread(int scanning, int reading) {
  // The peer answers the job thread's last command (cancel or unlock, six bytes) with four.
  std::string last_command;
  TcpPeer peer(kDeviceAddress, kDevicePort, [&](int connection) {
    last_command = TcpPeer::receive(connection, 6);
    TcpPeer::send_all(connection, "done");
    hold(connection);
  });
  ASSERT_TRUE(peer.ok());
  DeviceOwner device("tcp 127.0.0.2 9200-QTRX7700ADN");
  ASSERT_EQ(tcp_dev_open(device.dev), SANE_STATUS_GOOD);
  ScanDevice *dev = device.dev;
  dev->scanning = scanning;
  dev->reading = reading;
  std::atomic<bool> job_ended{false};
  std::string job_reply;
  pthread_t job;
  struct JobArgs {
    ScanDevice *dev;
    std::atomic<bool> *ended;
    std::string *reply;
  } args{dev, &job_ended, &job_reply};
  // Stands for the scan job thread: during a job it waits for the cancel request and sends the
  // cancel; after its job it unlocks the scanner. Either way it reads the answer on the socket.
  ASSERT_EQ(pthread_create(
                &job, nullptr,
                [](void *p) -> void * {
                  auto *a = static_cast<JobArgs *>(p);
                  const bool job_running = a->dev->scanning;
                  while (job_running && !a->dev->cancel_started) usleep(10000);
                  if (!job_running) usleep(50000);  // the close comes first
                  char answer[4];
                  size_t length = sizeof answer;
                  if (tcp_dev_request(a->dev, job_running ? "cancel" : "unlock", 6, answer,
                                      &length) == SANE_STATUS_GOOD)
                    a->reply->assign(answer, sizeof answer);
                  a->dev->scanning = 0;
                  usleep(50000);  // still busy after leaving its loop
                  *a->ended = true;
                  a->dev->job_thread_ended = 1;
                  return nullptr;
                },
                &args),
            0);
  dev->reader_tid = job;
  dev->job_thread_live = 1;
  tcp_dev_close(dev);
  EXPECT_EQ(dev->cancel_started, scanning);
  EXPECT_TRUE(job_ended) << "the socket outlives the job thread";
  EXPECT_TRUE(pthread_equal(dev->reader_tid, pthread_t{}));
  EXPECT_EQ(dev->handle, -1);
  EXPECT_EQ(job_reply, "done");
  EXPECT_EQ(last_command, scanning ? "cancel" : "unlock");
}

TEST(TcpDevClose, RunningJobIsAskedToStopBeforeTheSocketGoes) {
  // Whether or not the front end has begun reading: with reading set the close also runs the
  // read side's cancel path, which returns at once or waits for the job, by front end.
  for (int reading : {0, 1}) {
    SCOPED_TRACE(reading ? "reading" : "not reading");
    close_with_job_thread(1, reading);
  }
}

TEST(TcpDevClose, ThreadStillUnlockingAfterItsJobKeepsTheSocket) { close_with_job_thread(0, 0); }

// The job fields a close could write: the flags of a running job and of its cancel, the job's
// state and its thread.
struct JobFields {
  int32_t reading, scanning, cancel_started, cancel_sent, cancel_ended, cancel_running,
      cancel_deferred, job_thread_live, job_thread_ended;
  SANE_Status state;
  bool thread_named;
  explicit JobFields(const ScanDevice &dev)
      : reading(dev.reading),
        scanning(dev.scanning),
        cancel_started(dev.cancel_started),
        cancel_sent(dev.cancel_sent),
        cancel_ended(dev.cancel_ended),
        cancel_running(dev.cancel_running),
        cancel_deferred(dev.cancel_deferred),
        job_thread_live(dev.job_thread_live),
        job_thread_ended(dev.job_thread_ended),
        state(dev.state),
        thread_named(!pthread_equal(dev.reader_tid, pthread_t{})) {}
};

void expect_same(const JobFields &after, const JobFields &before) {
  EXPECT_EQ(after.reading, before.reading);
  EXPECT_EQ(after.scanning, before.scanning);
  EXPECT_EQ(after.cancel_started, before.cancel_started);
  EXPECT_EQ(after.cancel_sent, before.cancel_sent);
  EXPECT_EQ(after.cancel_ended, before.cancel_ended);
  EXPECT_EQ(after.cancel_running, before.cancel_running);
  EXPECT_EQ(after.cancel_deferred, before.cancel_deferred);
  EXPECT_EQ(after.job_thread_live, before.job_thread_live);
  EXPECT_EQ(after.job_thread_ended, before.job_thread_ended);
  EXPECT_EQ(after.state, before.state);
  EXPECT_EQ(after.thread_named, before.thread_named);
}

TEST(TcpDevClose, IdleDeviceTouchesNoJobField) {
  TcpPeer peer(kDeviceAddress, kDevicePort, hold);
  ASSERT_TRUE(peer.ok());
  DeviceOwner device("tcp 127.0.0.2 9200-QTRX7700ADN");
  ASSERT_EQ(tcp_dev_open(device.dev), SANE_STATUS_GOOD);
  const JobFields before(*device.dev);
  tcp_dev_close(device.dev);
  expect_same(JobFields(*device.dev), before);
  EXPECT_EQ(device.dev->handle, -1);
}

}  // namespace
