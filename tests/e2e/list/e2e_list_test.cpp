// scanimage -L and -A against the built library: network devices found by discovery over a veth
// pair, probed on port 9200 by the simulated scanner, and a device named on the command line.
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/netns_helper.h"

namespace {

// Each test starts simulated devices, runs scanimage once against its own configuration, and
// compares the exit status and the exact text printed. The devices must be up before scanimage
// starts, because it looks for them or opens them straight away. The captured output goes to fixed
// names in /tmp, so runs cannot overlap. The library's directory is resolved through symbolic
// links and serves twice: as the loader's search path and as the path looked for in the loader's
// own trace, which shows that the built library answered and not the system's.
std::string library_dir() {
  char real[PATH_MAX];
  std::string lib = realpath(SANE_TEST_LIBRARY, real) ? real : SANE_TEST_LIBRARY;
  return lib.substr(0, lib.rfind('/'));
}

struct Result {
  int exit_status;
  std::string out;
  std::string err;
};

// Runs scanimage with the project's library in front of the system's.
Result scanimage(const std::vector<std::string> &arguments, const std::string &config_dir) {
  const std::string out = "/tmp/scanimage.out", err = "/tmp/scanimage.err";
  nettest::SpawnOptions options;
  // LD_DEBUG=files makes the loader trace to stderr, and the SANE_DEBUG variable makes the backend
  // print its prefix; expect_project_library() needs both. LANG=C keeps messages untranslated,
  // since the tests match them literally.
  options.env = {"LD_LIBRARY_PATH=" + library_dir(), "SANE_CONFIG_DIR=" + config_dir,
                 "SANE_DEBUG_XELU_PRINTER=1", "LD_DEBUG=files", "LANG=C"};
  if (std::string(E2E_LIST_PRELOAD).size() > 0) {
    options.env.push_back(std::string("LD_PRELOAD=") + E2E_LIST_PRELOAD);
  }
  options.stdout_file = out;
  options.stderr_file = err;
  std::vector<std::string> argv = {"scanimage"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  // The child has ended before its files are read, so both texts are complete.
  const int status = nettest::wait_exit(nettest::spawn(argv, options));
  return {status, nettest::read_file(out), nettest::read_file(err)};
}

std::string make_config(const std::string &lines) {
  const std::string dir = "/tmp/e2e-conf";
  // The result is ignored because the directory may exist from an earlier test; opening the file
  // with "w" then drops that test's lines.
  mkdir(dir.c_str(), 0700);
  FILE *conf = fopen((dir + "/xelu_printer.conf").c_str(), "w");
  if (conf != nullptr) {
    fputs(lines.c_str(), conf);
    fclose(conf);
  }
  return dir;
}

// The dynamic loader names every library it initialises.
void expect_project_library(const Result &r) {
  // The loader prints the path it found through LD_LIBRARY_PATH, so this matches only if both use
  // the same resolved directory.
  EXPECT_NE(r.err.find("calling init: " + library_dir() + "/libsane.so.1"), std::string::npos)
      << r.err.substr(0, 2000);
  EXPECT_NE(r.err.find("[xelu_printer] "), std::string::npos);
}

// Builds one line of scanimage -L without its newline. The two spaces after "is a" surround the
// empty vendor, and the space at the end precedes the empty type.
std::string listing(const std::string &name, const std::string &model) {
  // Front ends other than xsane see empty vendor and type texts.
  return "device `" + name + "' is a  XELU_" + model + "(" + name + ") ";
}

TEST(ScanimageList, NetworkDevicesFromDiscovery) {
  nettest::PeerNetwork net(false);
  ASSERT_TRUE(net.ok());
  struct Device {
    const char *address;
    const char *model;
    bool scanner;  // something accepts connections on port 9200
  };
  const Device devices[] = {
      {"10.77.0.2", "QTRX7700ADN", true},
      {"10.77.0.3", "QTRX8100ADN", true},
      {"10.77.0.4", "QTRX6400N", false},  // answers discovery, refuses the probe
      {"10.77.0.5", "R5365", true},       // not a supported series
  };
  for (const Device &d : devices) {
    ASSERT_TRUE(net.add_peer_address(std::string(d.address) + "/24"));
    ASSERT_GT(net.start_responder(d.address, {"--model", d.model}), 0);
    if (d.scanner) {
      ASSERT_GT(net.start_scanner(d.address), 0);
    }
  }
  const Result r = scanimage({"-L"}, make_config("# network devices\ntcp\n"));
  ASSERT_EQ(r.exit_status, 0) << r.err.substr(0, 2000);
  expect_project_library(r);
  EXPECT_NE(r.out.find(listing("tcp 10.77.0.2 9200-QTRX7700ADN", "QTRX7700ADN")), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(listing("tcp 10.77.0.3 9200-QTRX8100ADN", "QTRX8100ADN")), std::string::npos)
      << r.out;
  // The bare address is searched for, so the device is caught under whatever model or port it
  // might be listed.
  EXPECT_EQ(r.out.find("10.77.0.4"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("10.77.0.5"), std::string::npos) << r.out;
  // Two lines in all, with both expected entries found above, leave no room for a further entry.
  size_t lines = 0;
  for (char c : r.out) lines += c == '\n';
  EXPECT_EQ(lines, 2u) << r.out;
}

// A newline in the model text could forge a second entry, and an escape byte could drive the
// terminal. The text is cut there, so "QTRX6400N" followed by 0xc3 0xa9 is listed as QTRX6400N.
TEST(ScanimageList, ModelTextEndsAtTheFirstUnprintableByte) {
  nettest::PeerNetwork net(false);
  ASSERT_TRUE(net.ok());
  struct Device {
    const char *address;
    const char *reported;  // the model text of the device's answer
    const char *listed;    // nullptr: not listed
  };
  const Device devices[] = {
      {"10.77.0.2", "QTRX7700ADN\ndevice `evil' is a", "QTRX7700ADN"},
      {"10.77.0.3", "QTRX8100ADN\x1b[2J\x1b[31mX", "QTRX8100ADN"},
      {"10.77.0.4", "QTRX6400N\xc3\xa9", "QTRX6400N"},
      {"10.77.0.5", "\tQTRX7700ADN", nullptr},  // the series name lies past the cut
  };
  for (const Device &d : devices) {
    ASSERT_TRUE(net.add_peer_address(std::string(d.address) + "/24"));
    ASSERT_GT(net.start_responder(d.address, {"--model", d.reported}), 0);
    ASSERT_GT(net.start_scanner(d.address), 0);
  }
  const Result r = scanimage({"-L"}, make_config("tcp\n"));
  ASSERT_EQ(r.exit_status, 0) << r.err.substr(0, 2000);
  std::string expected;
  for (const Device &d : devices) {
    if (d.listed == nullptr) continue;
    const std::string line =
        listing("tcp " + std::string(d.address) + " 9200-" + d.listed, d.listed) + "\n";
    EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
    expected += line;
  }
  // Each of the three distinct lines was found, so equal total length proves there is nothing
  // else, while their order stays free.
  EXPECT_EQ(r.out.size(), expected.size()) << "nothing but the three lines:\n" << r.out;
}

TEST(ScanimageList, NamedDeviceOptions) {
  const std::string ready = "/tmp/scanner-ready";
  const pid_t scanner =
      nettest::spawn({SCANNER_SIM, "--listen", "127.0.0.2", "--ready-file", ready});
  ASSERT_TRUE(nettest::wait_for_file(ready));
  const std::string name = "tcp 127.0.0.2 9200-QTRX7700ADN";
  const Result r = scanimage({"-d", name, "-A"}, make_config(""));
  // The simulator is stopped and reaped before the first assertion on the result, since a failing
  // ASSERT leaves the test at once and would leave the process running.
  kill(scanner, SIGTERM);
  nettest::wait_exit(scanner);
  ASSERT_EQ(r.exit_status, 0) << r.err.substr(0, 2000);
  expect_project_library(r);
  EXPECT_NE(r.out.find("All options specific to device `" + name + "':"), std::string::npos)
      << r.out;
  for (const char *option : {"--preview", "--resolution", "--mode", "--threshold", "--source",
                             "--geometry", "-l ", "-t ", "-x ", "-y "}) {
    EXPECT_NE(r.out.find("    " + std::string(option)), std::string::npos) << option << "\n"
                                                                           << r.out;
  }
  // The defaults of the option table.
  EXPECT_NE(r.out.find("[300]"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("[Flatbed]"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("[A4]"), std::string::npos) << r.out;
  // scanimage prints "[inactive]" in place of a value for an option that the current settings
  // switch off.
  EXPECT_NE(r.out.find("--threshold 1..255 [inactive]"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("-x 0..216mm"), std::string::npos) << r.out;
}

}  // namespace
