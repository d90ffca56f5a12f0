// The configuration search: "SANE_CONFIG_DIR" with ":" separators, a trailing ":", the empty
// value, the default list, and the first directory that has the file.
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/test_support.h"

namespace {

// Drives the probe program as a child process and judges the configuration search by what it
// printed and by its debug trace. The fixture lays out small directories under one root, and each
// case sets the search variable, runs the probe once and gets back its exit code, output and error
// text. The attempts function turns that trace into the ordered list of paths tried, so the tests
// can check which file was used and also what was passed over before it. The tests share the
// directory tree, so files they add there keep names of their own.
const std::string kRoot = "/tmp/config-search";

void write_file(const std::string &path, const std::string &text) {
  FILE *file = fopen(path.c_str(), "w");
  // A fatal assertion returns from this function only, not from the test that called it, so the
  // caller goes on after a failed open.
  ASSERT_NE(file, nullptr) << path;
  fputs(text.c_str(), file);
  fclose(file);
}

// The paths the reader tried, in order, from its level-4 lines.
std::vector<std::string> attempts(const std::string &err) {
  std::vector<std::string> paths;
  const std::string marker = "[sanei_config] sanei_config_open: attempting to open `";
  // Resuming one character past the last match is enough, as the marker does not overlap itself.
  for (size_t at = err.find(marker); at != std::string::npos; at = err.find(marker, at + 1)) {
    size_t start = at + marker.size();
    // The path ends at the quote and newline together, so a lone quote within a path does not cut
    // it. A line ending in "`./none.conf'" yields "./none.conf".
    paths.push_back(err.substr(start, err.find("'\n", start) - start));
  }
  return paths;
}

class ConfigSearch : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The empty name comes first because it makes the root itself, which the others need as
    // parent. Results are ignored, so directories left from an earlier run do no harm.
    for (const char *dir : {"", "/a", "/b", "/cwd"}) mkdir((kRoot + dir).c_str(), 0755);
    // The padding and the comment line check the reader's clean-up: only "from b" may reach the
    // attach function. Directory a gets no file, so a search has to go on past it.
    write_file(kRoot + "/b/probe.conf", "  from b  \n# comment\n");
    write_file(kRoot + "/cwd/probe.conf", "from cwd\n");
  }

  // The probe runs in kRoot/cwd.
  // Runs the probe with "SANE_CONFIG_DIR" set to config_dir, or unset when unset is true.
  test_support::ProgramResult probe(const std::string &config_dir, const std::string &file,
                                    bool unset = false) {
    // The attempts are traced at level 4, so a lower level here would leave attempts() with
    // nothing to find.
    std::vector<std::string> env = {"SANE_DEBUG_SANEI_CONFIG=5"};
    // A bare name without "=" asks for the variable to be absent, while "SANE_CONFIG_DIR=" sets it
    // to the empty value. The two give different search lists, so they must stay distinct.
    env.push_back(unset ? "SANE_CONFIG_DIR" : "SANE_CONFIG_DIR=" + config_dir);
    return test_support::run_program(SANE_CONFIG_PROBE, {"config_probe", file}, env,
                                     kRoot + "/cwd");
  }
};

TEST_F(ConfigSearch, SearchesTheListInOrder) {
  const std::string a = kRoot + "/a";
  // A trailing ":" appends the default list, and an empty element becomes a path from the root
  // directory. So ":" turns into ":.:/usr/local/etc/sane.d", which splits into "", "." and the
  // system directory, and the first attempt is "/none.conf". The empty value alone gets no default
  // list.
  struct Case {
    std::string config_dir;  // "(unset)": the variable is absent
    std::string listed;
    std::vector<std::string> tried;
  } cases[] = {
      {"(unset)", ".:/usr/local/etc/sane.d", {"./none.conf", "/usr/local/etc/sane.d/none.conf"}},
      {a, a, {a + "/none.conf"}},
      {a + ":",
       a + ":.:/usr/local/etc/sane.d",
       {a + "/none.conf", "./none.conf", "/usr/local/etc/sane.d/none.conf"}},
      {"", "", {"/none.conf"}},
      {"/x::/y", "/x::/y", {"/x/none.conf", "/none.conf", "/y/none.conf"}},
      {":",
       ":.:/usr/local/etc/sane.d",
       {"/none.conf", "./none.conf", "/usr/local/etc/sane.d/none.conf"}},
  };
  for (const Case &c : cases) {
    const std::string &label = c.config_dir;
    // No directory of any list may hold none.conf, since the first hit would end the search and
    // shorten the list of attempts.
    test_support::ProgramResult run = probe(c.config_dir, "none.conf", label == "(unset)");
    ASSERT_EQ(run.exit_code, 0) << label;
    EXPECT_EQ(attempts(run.err), c.tried) << label;
    // The two spaces before the list are part of the message, and the newline after it proves that
    // nothing follows the expected list.
    EXPECT_NE(run.err.find("[sanei_config] sanei_config_get_paths: using config directories  " +
                           c.listed + "\n"),
              std::string::npos)
        << label << "\n"
        << run.err;
    // Matched as one string, so the three lines must follow each other directly and in this order.
    EXPECT_NE(run.err.find("[sanei_config] sanei_config_open: could not find config file "
                           "`none.conf'\n[sanei_config] sanei_configure_attach: couldn't access "
                           "none.conf\n[sanei_config] sanei_configure_attach: exit\n"),
              std::string::npos)
        << label;
    // Status 11 is SANE_STATUS_ACCESS_DENIED. No "line:" output may come before it.
    EXPECT_EQ(run.out, "status: 11\n") << label;
  }
}

TEST_F(ConfigSearch, TakesTheFirstDirectoryThatHasTheFile) {
  const std::string a = kRoot + "/a", b = kRoot + "/b";
  // In the second case both directories hold the file and the earlier one wins. In the third, the
  // trailing ":" brings in ".", which is the probe's working directory, kRoot/cwd.
  struct Case {
    std::string config_dir;
    std::string used;
    std::string out;
  } cases[] = {
      {a + ":" + b, b + "/probe.conf", "line: from b\nstatus: 0\n"},
      {b + ":.", b + "/probe.conf", "line: from b\nstatus: 0\n"},
      {a + ":", "./probe.conf", "line: from cwd\nstatus: 0\n"},
  };
  for (const Case &c : cases) {
    test_support::ProgramResult run = probe(c.config_dir, "probe.conf");
    EXPECT_EQ(run.out, c.out) << c.config_dir;
    EXPECT_NE(run.err.find("[sanei_config] sanei_config_open: using file `" + c.used + "'\n"),
              std::string::npos)
        << c.config_dir << "\n"
        << run.err;
  }
}

TEST_F(ConfigSearch, PassesOverWhatIsNoRegularFile) {
  // A FIFO without a writer and a directory of the file's name, then the real file.
  const std::string fifo = kRoot + "/fifo", dir = kRoot + "/dir", b = kRoot + "/b";
  for (const std::string &d : {fifo, dir}) mkdir(d.c_str(), 0755);
  // Opening a FIFO for reading normally waits for a writer, and none ever comes here. A search
  // that did so would hang until the probe's alarm ends it, which shows as a non-zero exit code.
  ASSERT_EQ(mkfifo((fifo + "/xelu_printer.conf").c_str(), 0666), 0);
  ASSERT_EQ(mkdir((dir + "/xelu_printer.conf").c_str(), 0755), 0);
  write_file(b + "/xelu_printer.conf", "tcp\n");
  test_support::ProgramResult run = probe(fifo + ":" + dir + ":" + b, "xelu_printer.conf");
  EXPECT_EQ(run.exit_code, 0) << "the search blocked\n" << run.err;
  // Entries that are passed over still appear as attempts, because the trace names a path whether
  // or not it turns out usable.
  EXPECT_EQ(attempts(run.err),
            (std::vector<std::string>{fifo + "/xelu_printer.conf", dir + "/xelu_printer.conf",
                                      b + "/xelu_printer.conf"}));
  EXPECT_NE(
      run.err.find("[sanei_config] sanei_config_open: using file `" + b + "/xelu_printer.conf'\n"),
      std::string::npos)
      << run.err;
  EXPECT_EQ(run.out, "line: tcp\nstatus: 0\n");
}

// A configuration file kept elsewhere and linked into a directory of the search is read; a link
// to what is no regular file is passed over like that thing itself, without blocking.
TEST_F(ConfigSearch, FollowsASymbolicLinkToARegularFile) {
  const std::string targets = kRoot + "/targets", b = kRoot + "/b";
  mkdir(targets.c_str(), 0755);
  write_file(targets + "/kept.conf", "from the link\n");
  (void)symlink((targets + "/kept.conf").c_str(), (targets + "/link.conf").c_str());
  (void)mkfifo((targets + "/fifo").c_str(), 0666);
  mkdir((targets + "/dir").c_str(), 0755);
  write_file(b + "/xelu_printer.conf", "tcp\n");
  struct Case {
    const char *what;
    const char *target;
    bool used;
  } cases[] = {
      {"link to a file", "/kept.conf", true}, {"link to a link to a file", "/link.conf", true},
      {"link to a FIFO", "/fifo", false},     {"link to a directory", "/dir", false},
      {"dangling link", "/none", false},
  };
  // Gives each case a directory of its own, linked0 to linked4, so that no link replaces another.
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = kRoot + "/linked" + std::to_string(n++);
    mkdir(dir.c_str(), 0755);
    const std::string link = dir + "/xelu_printer.conf";
    // The target need not exist for symlink to succeed, which is how the dangling case is made.
    ASSERT_EQ(symlink((targets + c.target).c_str(), link.c_str()), 0);
    // Directory b comes second as the fallback: its "tcp" line shows that the link was passed over
    // and the search went on.
    test_support::ProgramResult run = probe(dir + ":" + b, "xelu_printer.conf");
    EXPECT_EQ(run.exit_code, 0) << "the search blocked\n" << run.err;
    // The trace names the link as it was found in the search directory, not the file it leads to.
    const std::string used = c.used ? link : b + "/xelu_printer.conf";
    EXPECT_NE(run.err.find("[sanei_config] sanei_config_open: using file `" + used + "'\n"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(run.out, c.used ? "line: from the link\nstatus: 0\n" : "line: tcp\nstatus: 0\n");
  }
}

TEST_F(ConfigSearch, OverlongPathsAreCutToTheBuffer) {
  std::string dir = "/" + std::string(5000, 'd');
  test_support::ProgramResult run = probe(dir, "none.conf");
  ASSERT_EQ(run.exit_code, 0);
  std::vector<std::string> tried = attempts(run.err);
  ASSERT_EQ(tried.size(), 1u);
  // The full path would have 5001 + 10 = 5011 characters. A 4096-byte buffer keeps 4095 and the
  // terminator, so the file name is lost and only the start of the directory remains.
  EXPECT_EQ(tried[0], dir.substr(0, 4095));
  EXPECT_EQ(run.out, "status: 11\n");
}

}  // namespace
