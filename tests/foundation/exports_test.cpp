// The exported symbol set of the shared library: everything a front end or a backend needs, with
// C names only, and nothing private.
#include <stdio.h>

#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Inspects the built library from outside, by running nm and readelf on it and parsing what they
// print. The fixture collects the exported names once, and the tests compare that set with the
// names that must be there, with a list of front-end imports and with names that must stay hidden.
// One test reads the symbol and relocation tables instead, to check how the library refers to its
// own functions and variables. A tool that fails to run just yields empty results here, so the
// tests first assert that there is something to check.
std::set<std::string> exported_symbols() {
  std::set<std::string> names;
  // Reads the dynamic symbol table, which is what other programs link against, and leaves out
  // symbols that the library itself imports.
  FILE *nm = popen("nm -D --defined-only '" SANE_TEST_LIBRARY "'", "r");
  if (nm == nullptr) return names;
  char line[1024];
  while (fgets(line, sizeof(line), nm) != nullptr) {
    std::string text(line);
    // The name is the text after the last space. For "00001000 T sane_init" and its newline, end
    // is 19 and start is 10, so nine characters from position 11 are taken.
    size_t end = text.find_last_not_of("\n");
    size_t start = text.find_last_of(' ', end);
    if (start != std::string::npos) names.insert(text.substr(start + 1, end - start));
  }
  pclose(nm);
  return names;
}

// The whitespace-separated words of every line that a command prints.
std::vector<std::vector<std::string>> output_words(const std::string &command) {
  std::vector<std::vector<std::string>> lines;
  FILE *out = popen(command.c_str(), "r");
  // A command that cannot be started looks like one that printed nothing, so callers must check
  // that they got what they expected.
  if (out == nullptr) return lines;
  char line[4096];
  while (fgets(line, sizeof(line), out) != nullptr) {
    std::istringstream words(line);
    // A blank line becomes an empty vector, which is why callers test the size before they index a
    // word.
    lines.emplace_back(std::istream_iterator<std::string>(words),
                       std::istream_iterator<std::string>());
  }
  pclose(out);
  return lines;
}

// readelf writes a versioned symbol as "name@VERSION" or "name@@VERSION", and both are cut at the
// first "@". With no "@", find gives npos and the whole name is kept.
std::string without_version(const std::string &name) { return name.substr(0, name.find('@')); }

// The set is built once for the suite and shared by its tests, so nm runs a single time. The tests
// only read it.
class Exports : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { names_ = new std::set<std::string>(exported_symbols()); }
  static void TearDownTestSuite() { delete names_; }
  static std::set<std::string> *names_;
};
std::set<std::string> *Exports::names_ = nullptr;

TEST_F(Exports, HoldsTheApiAndTheSupportLibrary) {
  // Stops here when nm gave nothing, which would otherwise show up as one failure for every name
  // below.
  ASSERT_FALSE(names_->empty()) << "nm found no symbols in " SANE_TEST_LIBRARY;
  for (const char *name : {"sane_init",
                           "sane_exit",
                           "sane_get_devices",
                           "sane_open",
                           "sane_close",
                           "sane_get_option_descriptor",
                           "sane_control_option",
                           "sane_get_parameters",
                           "sane_start",
                           "sane_read",
                           "sane_cancel",
                           "sane_set_io_mode",
                           "sane_get_select_fd",
                           "sane_strstatus",
                           "md5_buffer",
                           "sane_xelu_printer_init",
                           "sane_xelu_printer_exit",
                           "sane_xelu_printer_get_devices",
                           "sane_xelu_printer_open",
                           "sane_xelu_printer_close",
                           "sane_xelu_printer_get_option_descriptor",
                           "sane_xelu_printer_control_option",
                           "sane_xelu_printer_get_parameters",
                           "sane_xelu_printer_start",
                           "sane_xelu_printer_read",
                           "sane_xelu_printer_cancel",
                           "sane_xelu_printer_set_io_mode",
                           "sane_xelu_printer_get_select_fd",
                           "g_front_end",
                           "g_is_lang_zh",
                           "get_process_name_by_pid",
                           "sanei_debug_msg",
                           "sanei_init_debug",
                           "sanei_debug_xelu_printer_call",
                           "sanei_debug_sanei_debug",
                           "sanei_debug_sanei_config",
                           "sanei_debug_sanei_usb",
                           "sanei_debug_sanei_tcp",
                           "sanei_debug_sanei_thread",
                           "sanei_debug_xelu_printer",
                           "sanei_config_get_paths",
                           "sanei_config_open",
                           "sanei_config_read",
                           "sanei_config_skip_whitespace",
                           "sanei_config_get_string",
                           "sanei_configure_attach",
                           "sanei_check_value",
                           "sanei_constrain_value",
                           "sanei_tcp_open",
                           "sanei_tcp_close",
                           "sanei_tcp_write",
                           "sanei_tcp_read",
                           "sanei_thread_init",
                           "sanei_thread_is_forked",
                           "sanei_thread_begin",
                           "sanei_thread_entry",
                           "sanei_thread_kill",
                           "sanei_thread_sendsig",
                           "sanei_thread_waitpid",
                           "sanei_thread_is_invalid",
                           "sanei_thread_get_status"}) {
    // The count is 0 or 1 in a set, so this is a plain membership check that goes on to report
    // every missing name.
    EXPECT_EQ(names_->count(name), 1u) << name;
  }
}

TEST_F(Exports, HoldsEverythingDebiansFrontEndsImport) {
  std::ifstream list(SANE_FRONTEND_IMPORTS);
  // The list is produced by a separate tool, so its absence skips the test instead of failing it.
  if (!list.good()) {
    GTEST_SKIP() << SANE_FRONTEND_IMPORTS
        " is missing: run `bash tools/frontend-imports.sh` "
        "(it downloads Debian's front-end packages) or tools/test.sh, which runs it";
  }
  std::set<std::string> imports;
  // One name per line; duplicates collapse in the set and empty lines are dropped.
  for (std::string name; std::getline(list, name);)
    if (!name.empty()) imports.insert(name);
  // scanimage alone imports the 14 API functions and md5_buffer.
  ASSERT_GE(imports.size(), 15u);
  // Shows that the list really came from a front end's import table, since this name is not one of
  // the API functions.
  EXPECT_EQ(imports.count("md5_buffer"), 1u);
  for (const std::string &name : imports) EXPECT_EQ(names_->count(name), 1u) << name;
}

TEST_F(Exports, NoDynamicRelocationNamesAFunctionOfTheLibrarysOwn) {
  // Such a relocation is a call that a definition elsewhere could take over. The library's own
  // variables are named, so that a program's copy of one is the process's only copy.
  std::set<std::string> functions;
  // The columns are number, value, size, type, binding, visibility, section index and name, so
  // w[3] is the type, w[6] the section and w[7] the name. "UND" marks a function that the library
  // imports, which is allowed to appear in a relocation. The header line also starts with a word
  // ending in ":", but its fourth word is "Type" and so it is left out.
  for (const auto &w : output_words("readelf -W --dyn-syms '" SANE_TEST_LIBRARY "'"))
    if (w.size() >= 8 && w[0].back() == ':' && w[3] == "FUNC" && w[6] != "UND")
      functions.insert(without_version(w[7]));
  // With an empty function set the check below could never fail, so a known name has to be present
  // first.
  ASSERT_GT(functions.count("sane_init"), 0u) << "readelf listed no symbols of " SANE_TEST_LIBRARY;
  size_t relocations = 0;
  bool names_debug_level = false;
  for (const auto &w : output_words("readelf -W -r '" SANE_TEST_LIBRARY "'")) {
    // Relocation rows carry the type, such as R_X86_64_RELATIVE, as their third word. This drops
    // headings and blank lines.
    if (w.size() < 3 || w[2].rfind("R_", 0) != 0) continue;
    ++relocations;
    // A row with a symbol has at least five words: offset, info, type, symbol value and name. A
    // relative relocation has no symbol and stops at four, so it counts toward the total but has
    // no name to check.
    if (w.size() >= 5) {
      EXPECT_EQ(functions.count(without_version(w[4])), 0u) << w[2] << " " << w[4];
      // The debug level is a variable, so it is expected here by name, unlike the functions.
      if (without_version(w[4]) == "sanei_debug_xelu_printer") names_debug_level = true;
    }
  }
  // Without this, output that could not be parsed would pass the function check unnoticed.
  EXPECT_GT(relocations, 0u);
  EXPECT_TRUE(names_debug_level) << "the library binds its debug level to itself";
}

TEST_F(Exports, LeaksNoCppNamesAndNoPrivatePrintOperation) {
  // The loops below find nothing wrong in an empty set, so that case has to fail here.
  ASSERT_FALSE(names_->empty());
  // Names mangled by the C++ ABI used on Linux begin with "_Z", and rfind with position 0 looks
  // only at the start of the name.
  for (const std::string &name : *names_) EXPECT_NE(name.rfind("_Z", 0), 0u) << name;
  // These print functions belong to the support modules and stay internal. The one for
  // xelu_printer has the same form but is exported, and the first test requires it.
  for (const char *name : {"sanei_debug_sanei_debug_call", "sanei_debug_sanei_config_call",
                           "sanei_debug_sanei_usb_call", "sanei_debug_sanei_tcp_call",
                           "sanei_debug_sanei_thread_call"})
    EXPECT_EQ(names_->count(name), 0u) << name;
}

}  // namespace
