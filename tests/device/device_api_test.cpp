// The options through the SANE API of the built library, as each kind of front end sees them:
// a client process started with the first argument "simple-scan", "xsane", one containing
// "EFileApp", or any other, in English or Chinese, opens a network device whose address answers
// the probe (a listener on 127.0.0.2:9200 that accepts and closes connections).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Accepts connections on 127.0.0.2:9200 and closes them at once, like a scanner being probed.
class ProbeListener {
 public:
  ProbeListener() {
    // The close-on-exec flag keeps the listening socket out of the client programs that run_client
    // starts from this process.
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    // The listener is the side that closes accepted connections first, so they can linger in
    // TIME_WAIT on this port; without the option the bind of the next test's listener could fail
    // with the address in use.
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(9200);
    inet_pton(AF_INET, "127.0.0.2", &address.sin_addr);
    // The chain stops at the first failing call, so a socket that could not be made never reaches
    // bind. The thread starts after listen has succeeded and has a listening descriptor from its
    // first accept.
    ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
          listen(fd_, 16) == 0;
    if (ok_) thread_ = std::thread([this] { serve(); });
  }
  ~ProbeListener() {
    if (ok_) {
      // Shutdown makes the blocked accept return an error, which ends serve; closing the
      // descriptor alone would not reliably wake the thread. The join comes before the close
      // below, so the thread cannot call accept on a number that has been reused meanwhile.
      shutdown(fd_, SHUT_RDWR);
      thread_.join();
    }
    // Outside the ok_ branch because a failed bind or listen leaves an open socket but no thread.
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return ok_; }
  // Connections the client made may still wait in the accept queue when it has exited.
  int accepted_at_least(int wanted) const {
    // Polls in steps of 10 ms for at most 500 rounds, about 5 seconds, and returns the count
    // actually reached, so a shortfall appears as a number in the failing expectation.
    for (int i = 0; i < 500 && accepted_ < wanted; ++i) usleep(10000);
    return accepted_;
  }

 private:
  void serve() {
    for (;;) {
      const int client = accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      ++accepted_;
      close(client);
    }
  }
  int fd_ = -1;
  bool ok_ = false;
  // Written by the serving thread while the test thread polls it, hence atomic.
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

using Record = std::map<std::string, std::string>;

struct Output {
  std::vector<Record> records;
  // Stays -1 when the pipe or the fork fails or a signal ends the client, so a check for 0 catches
  // those cases too.
  int exit_status = -1;

  // The first record of this kind whose fields include all of `match`.
  const Record *find(const std::string &kind, const Record &match = {}) const {
    for (const Record &r : records) {
      // The kind sits under the empty key, which parse sets for every line, so at() finds it.
      if (r.at("") != kind) continue;
      // Fields that `match` leaves out are ignored, and an empty match takes the first record of
      // the kind. count() is asked before at(), so an absent field means no match instead of an
      // exception.
      bool all = true;
      for (const auto &field : match)
        all = all && r.count(field.first) && r.at(field.first) == field.second;
      if (all) return &r;
    }
    return nullptr;
  }
  const Record &option(int index) const {
    // Static because a reference to it is returned. It holds nothing but the empty key, so asking
    // for the "value" of an option that was not dumped throws from at() and fails the test.
    static const Record none = {{"", "none"}};
    const Record *r = find("opt", {{"index", std::to_string(index)}});
    return r != nullptr ? *r : none;
  }
};

// Splits one output line at its tabs: set, name=mode and info=6 become {"": "set", "name": "mode",
// "info": "6"}. A field without an equals sign, such as "missing", becomes a key with an empty
// value.
Record parse(const std::string &line) {
  Record record;
  size_t start = 0;
  bool first = true;
  while (start <= line.size()) {
    size_t end = line.find('\t', start);
    if (end == std::string::npos) end = line.size();
    const std::string field = line.substr(start, end - start);
    if (first) {
      record[""] = field;
      first = false;
    } else {
      const size_t equals = field.find('=');
      record[field.substr(0, equals)] = equals == std::string::npos ? "" : field.substr(equals + 1);
    }
    start = end + 1;
  }
  return record;
}

// Runs the client with argv[0] = front_end and LANG = lang (unset when null).
Output run_client(const std::string &front_end, const char *lang, const std::string &device,
                  const std::vector<std::string> &commands) {
  int pipe_fds[2];
  // Both ends close on exec; the copy that dup2 puts on standard output does not carry the flag,
  // so the client keeps that one write end.
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return {};
  std::vector<std::string> args = {front_end, device};
  args.insert(args.end(), commands.begin(), commands.end());
  std::vector<char *> argv;
  // These pointers lead into the strings of args, which must not change from here until execv. The
  // front end name travels as argv[0], while execv gets the program's real path separately.
  for (std::string &arg : args) argv.push_back(&arg[0]);
  argv.push_back(nullptr);

  const pid_t pid = fork();
  if (pid == 0) {
    dup2(pipe_fds[1], STDOUT_FILENO);
    if (lang != nullptr)
      setenv("LANG", lang, 1);
    else
      unsetenv("LANG");
    setenv("SANE_CONFIG_DIR", "/tmp/device-api-test-no-config", 1);
    execv(OPTION_CLIENT, argv.data());
    // Reached when execv fails. _exit skips the exit handlers and stdio buffers copied from the
    // test process, and 127 fails the callers' check for 0.
    _exit(127);
  }
  // The parent must drop its own write end, or the loop below would never see end of file. The
  // output is drained before waitpid because a client that filled the pipe would block in write
  // and never exit.
  close(pipe_fds[1]);
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = read(pipe_fds[0], buffer, sizeof buffer)) > 0)
    text.append(buffer, static_cast<size_t>(n));
  close(pipe_fds[0]);
  Output out;
  int status = 0;
  // The pid check matters when fork fails: waitpid with -1 would wait for any child of the test
  // process.
  if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status))
    out.exit_status = WEXITSTATUS(status);
  size_t start = 0;
  // Strictly less, so the newline that ends the last line does not produce an extra empty record.
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.records.push_back(parse(text.substr(start, end - start)));
    start = end + 1;
  }
  return out;
}

constexpr const char kDuplexDevice[] = "tcp 127.0.0.2 9200-QTRX8100ADN";
constexpr const char kFeederDevice[] = "tcp 127.0.0.2 9200-QTRX7700ADN";
constexpr const char kFlatbedDevice[] = "tcp 127.0.0.2 9200-QTRX6400N";

constexpr const char kEnSourceDesc[] = "Selects the scan source (such as a document-feeder).";
constexpr const char kZhSourceDesc[] =
    "\xe8\xa6\x81\xe6\x89\xab\xe6\x8f\x8f\xe7\x9a\x84\xe6\x96\x87\xe6\xa1\xa3\xe7\x9a\x84\xe6\x9d"
    "\xa5\xe6\xba\x90";
constexpr const char kZhGroup[] = "\xe5\x9b\xbe\xe5\x83\x8f\xe8\xae\xbe\xe7\xbd\xae";
constexpr const char kZhFlatbed[] = "\xe7\xa8\xbf\xe5\x8f\xb0";
// The digits stand in literals of their own because a hex escape takes in every hex digit that
// follows it: "\x88" directly followed by 1 would be read as one longer escape.
constexpr const char kZhModes[] =
    "\xe9\xbb\x91\xe7\x99\xbd\xef\xbc\x88"
    "1"
    "\xe4\xbd\x8d\xef\xbc\x89|"
    "\xe7\x81\xb0\xe5\xba\xa6\xef\xbc\x88"
    "8"
    "\xe4\xbd\x8d\xef\xbc\x89|"
    "\xe5\xbd\xa9\xe8\x89\xb2\xef\xbc\x88"
    "24"
    "\xe4\xbd\x8d\xef\xbc\x89";
constexpr const char kZhColour[] =
    "\xe5\xbd\xa9\xe8\x89\xb2\xef\xbc\x88"
    "24"
    "\xe4\xbd\x8d\xef\xbc\x89";
constexpr const char kFeederList[] = "Flatbed|Automatic Document Feeder";
constexpr const char kDuplexList[] =
    "Flatbed|Automatic Document Feeder|Automatic Document Feeder(Duplex)";

class DeviceApi : public ::testing::Test {
 protected:
  // Each test has its own fixture, so the port is bound anew and the count starts at 0. A port
  // held by another process fails the test here, before a client runs.
  void SetUp() override { ASSERT_TRUE(listener_.ok()); }
  ProbeListener listener_;
};

TEST_F(DeviceApi, FreshOptionsUnderEachFrontEndAndLanguage) {
  // The rows fix how the first argument and LANG are matched. "/usr/bin/xsane" gets "Color" and
  // not "Color (24bit)", so a path ending in xsane does not count as xsane. "ZH_cn.gb18030" gets
  // the Chinese group title, so neither letter case nor codeset matters. In the Chinese rows the
  // source description is translated for xsane alone.
  struct Case {
    const char *front_end;
    const char *lang;
    const char *device;
    const char *mode, *modes, *sources, *source_desc, *group_title;
    const char *source_value;
    int corner_cap;
    int pixels_per_line;
  } cases[] = {
      {"simple-scan", "C", kDuplexDevice, "Color", "Lineart|Gray|Color",
       "Flatbed|ADF Simplex|ADF Duplex", kEnSourceDesc, "Standard", "Flatbed", 5, 2550},
      {"simple-scan", "zh_CN.UTF-8", kFeederDevice, "Color", "Lineart|Gray|Color", kFeederList,
       kEnSourceDesc, kZhGroup, "Flatbed", 5, 2550},
      {"xsane", nullptr, kDuplexDevice, "Color (24bit)", "BW (1bit)|Gray (8bit)|Color (24bit)",
       kDuplexList, kEnSourceDesc, "Standard", "Flatbed", 32, 2478},
      {"xsane", "zh_CN.UTF-8", kFlatbedDevice, kZhColour, kZhModes, kZhFlatbed, kZhSourceDesc,
       kZhGroup, "Flatbe", 32, 2478},
      {"EFileAppScanner", "C", kDuplexDevice, "Color", "Lineart|Gray|Color", kDuplexList,
       kEnSourceDesc, "Standard", "Flatbed", 5, 2550},
      {"scanimage", "ZH_cn.gb18030", kFeederDevice, "Color", "Lineart|Gray|Color", kFeederList,
       kEnSourceDesc, kZhGroup, "Flatbed", 5, 2550},
      {"/usr/bin/xsane", "en_GB.UTF-8", kDuplexDevice, "Color", "Lineart|Gray|Color", kDuplexList,
       kEnSourceDesc, "Standard", "Flatbed", 5, 2550},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.front_end) + " " + (c.lang ? c.lang : "no LANG") + " " + c.device);
    const Output out = run_client(c.front_end, c.lang, c.device, {"dump", "params", "bad"});
    ASSERT_EQ(out.exit_status, 0);
    ASSERT_NE(out.find("open", {{"status", "0"}}), nullptr);
    EXPECT_EQ(out.option(0).at("name"), "");
    // Option 0 holds the number of options by SANE convention; 12 agrees with the indexes 0 to 11
    // that the client dumps.
    EXPECT_EQ(out.option(0).at("value"), "12");
    EXPECT_EQ(out.option(1).at("title"), c.group_title);
    EXPECT_EQ(out.option(3).at("constraint"), "75|150|200|300|600|1200");
    EXPECT_EQ(out.option(3).at("value"), "300");
    EXPECT_EQ(out.option(4).at("value"), c.mode);
    EXPECT_EQ(out.option(4).at("constraint"), c.modes);
    // SANE capability bits: 37 is 1 (software can set it) + 4 (software can read it) + 32
    // (inactive).
    EXPECT_EQ(out.option(5).at("cap"), "37");
    EXPECT_EQ(out.option(6).at("constraint"), c.sources);
    EXPECT_EQ(out.option(6).at("desc"), c.source_desc);
    EXPECT_EQ(out.option(6).at("value"), c.source_value);
    EXPECT_EQ(out.option(7).at("value"), "A4");
    // The four scan corners are settable and readable, 1 + 4 = 5, except under xsane, where they
    // are just inactive, 32.
    for (int corner = 8; corner <= 11; ++corner)
      EXPECT_EQ(out.option(corner).at("cap"), std::to_string(c.corner_cap)) << corner;
    // Format 1 is RGB, so a line at depth 8 takes three bytes per pixel: 2550 pixels give 7650
    // bytes and 2478 give 7434.
    EXPECT_NE(out.find("params", {{"status", "0"},
                                  {"format", "1"},
                                  {"depth", "8"},
                                  {"last_frame", "1"},
                                  {"pixels_per_line", std::to_string(c.pixels_per_line)},
                                  {"bytes_per_line", std::to_string(3 * c.pixels_per_line)},
                                  {"lines", "3507"}}),
              nullptr);
    // Index 12 is one past the last option and -1 is before the first. Both must give a null
    // descriptor (printed as 1) and SANE_STATUS_INVAL, which is 4.
    EXPECT_NE(
        out.find(
            "bad",
            {{"descriptor12", "1"}, {"descriptor-1", "1"}, {"control12", "4"}, {"control-1", "4"}}),
        nullptr);
  }
  // Seven cases with two probes each make 14; more connections are accepted as well.
  EXPECT_GE(listener_.accepted_at_least(14),
            14);  // each open probes twice: when attached and when opened
}

TEST_F(DeviceApi, SettingOptionsUnderEachFrontEnd) {
  struct Expect {
    std::string kind;
    Record fields;
  };
  // `info` adds up SANE bits: 1 inexact, 2 reload options, 4 reload parameters. "gray" is taken as
  // "Gray" with 6 = 2 + 4, while the unknown "Colour" becomes "Lineart" with 7, as the value was
  // also changed. At one bit per pixel 2550 pixels need 318.75 bytes, hence 319. The last row
  // shows a dependency: 356 is accepted for br-y under the duplex feeder and falls to 297 on the
  // return to the flatbed.
  struct Case {
    const char *front_end;
    const char *lang;
    std::vector<std::string> commands;
    std::vector<Expect> expected;
  } cases[] = {
      {"simple-scan",
       "C",
       {"set:mode=gray", "set:mode=Colour", "params"},
       {{"set", {{"name", "mode"}, {"status", "0"}, {"info", "6"}, {"value", "Gray"}}},
        {"set", {{"name", "mode"}, {"info", "7"}, {"value", "Lineart"}}},
        {"params",
         {{"format", "0"},
          {"depth", "1"},
          {"pixels_per_line", "2550"},
          {"bytes_per_line", "319"}}}}},
      {"simple-scan",
       "C",
       {"set:resolution=1000", "params", "auto:resolution=75", "get:resolution"},
       {{"set", {{"name", "resolution"}, {"info", "4"}, {"value", "1000"}}},
        {"params", {{"pixels_per_line", "5100"}, {"lines", "7014"}}},
        {"auto", {{"name", "resolution"}, {"status", "0"}, {"info", "0"}, {"value", "1000"}}}}},
      {"simple-scan",
       "C",
       {"set:tl-x=250", "set:geometry=letter", "dump"},
       {{"set", {{"name", "tl-x"}, {"info", "5"}, {"value", "216.0000"}}},
        {"set", {{"name", "geometry"}, {"info", "0"}, {"value", "Letter"}}},
        {"opt", {{"index", "11"}, {"value", "297.0000"}}}}},
      {"xsane",
       "C",
       {"set:geometry=Letter", "dump", "params"},
       {{"set", {{"name", "geometry"}, {"info", "6"}, {"value", "Letter"}}},
        {"opt", {{"index", "10"}, {"value", "215.9000"}, {"cap", "32"}}},
        {"opt", {{"index", "11"}, {"value", "279.4000"}}},
        {"params", {{"pixels_per_line", "2547"}, {"lines", "3297"}}}}},
      {"xsane",
       "C",
       {"set:source=Automatic Document Feeder", "dump"},
       {{"set", {{"name", "source"}, {"info", "2"}, {"value", "Automatic Document Feeder"}}},
        {"opt", {{"index", "3"}, {"constraint", "75|150|200|300|600"}}},
        {"opt",
         {{"index", "7"}, {"constraint", "A4|A5|JIS B5|Letter|Legal|Folio"}, {"size", "7"}}}}},
      {"xsane",
       "zh_CN.UTF-8",
       {"set:source=Flatbed", "set:mode=gray (8bit)"},
       {{"set", {{"name", "source"}, {"info", "1"}, {"value", kZhFlatbed}}},
        {"set", {{"name", "mode"}, {"info", "7"}}}}},
      {"EFileApp",
       "C",
       {"set:source=automatic document feeder", "set:br-x=100", "params"},
       {{"set", {{"name", "br-x"}, {"info", "1"}, {"value", "210.0000"}}},
        {"params", {{"pixels_per_line", "2478"}, {"lines", "3507"}}}}},
      {"scanimage",
       "C",
       {"set:source=Automatic Document Feeder(Duplex)", "set:br-y=356", "set:source=Flatbed",
        "get:br-y"},
       {{"set", {{"name", "br-y"}, {"info", "4"}, {"value", "356.0000"}}},
        {"set", {{"name", "source"}, {"info", "6"}, {"value", "Flatbed"}}},
        {"get", {{"name", "br-y"}, {"value", "297.0000"}}}}},
  };
  for (const Case &c : cases) {
    std::string label = c.front_end;
    for (const std::string &command : c.commands) label += " " + command;
    SCOPED_TRACE(label);
    // One client per case, so no setting carries over to the next, while the commands within a
    // case act in order on the same open device.
    const Output out = run_client(c.front_end, c.lang, kDuplexDevice, c.commands);
    ASSERT_EQ(out.exit_status, 0);
    ASSERT_NE(out.find("open", {{"status", "0"}}), nullptr);
    // The search covers the whole output and ignores order, so a case that sets the same option
    // twice needs fields that tell the two records apart.
    for (const Expect &e : c.expected) {
      std::string fields;
      for (const auto &f : e.fields) fields += " " + f.first + "=" + f.second;
      EXPECT_NE(out.find(e.kind, e.fields), nullptr) << e.kind << fields;
    }
  }
}

TEST_F(DeviceApi, OpenFailsForASilentAddressAndForAModelWithoutRow) {
  struct Case {
    const char *device;
    const char *status;
  } cases[] = {
      {"tcp 127.0.0.9 9200-QTRX8100ADN", "4"},  // nothing listens: not attached, not found
      {"tcp 127.0.0.2 9200-QTRX8100AD", "4"},   // answers, but no row's model is in its name
  };
  for (const Case &c : cases) {
    const Output out = run_client("simple-scan", "C", c.device, {});
    // The client also exits with 0 when the open is refused; the refusal is read from the "open"
    // record, where 4 is SANE_STATUS_INVAL.
    ASSERT_EQ(out.exit_status, 0) << c.device;
    EXPECT_NE(out.find("open", {{"status", c.status}}), nullptr) << c.device;
  }
}

}  // namespace
