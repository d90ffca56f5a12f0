// A SANE front end for the option tests: loads the built library by path, opens one device and
// runs the commands of its command line, printing one tab-separated record per result. The test
// starts it with a chosen first argument, since the backend recognises its front end by that.
//
// Commands: dump | params | get:<option> | set:<option>=<value> | auto:<option>=<value> | bad
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include <sane/sane.h>

namespace {

// Filled by bind from the loaded library. The signatures must agree with sane.h, since the cast
// from dlsym's untyped pointer checks nothing.
struct Api {
  SANE_Status (*init)(SANE_Int *, SANE_Auth_Callback);
  void (*exit)(void);
  SANE_Status (*open)(SANE_String_Const, SANE_Handle *);
  void (*close)(SANE_Handle);
  const SANE_Option_Descriptor *(*get_option_descriptor)(SANE_Handle, SANE_Int);
  SANE_Status (*control_option)(SANE_Handle, SANE_Int, SANE_Action, void *, SANE_Int *);
  SANE_Status (*get_parameters)(SANE_Handle, SANE_Parameters *);
};

// F is deduced from the Api member passed in, so the symbol is cast to that member's type. A
// missing name is reported on standard error, which keeps it out of the records on standard
// output.
template <typename F>
bool bind(void *library, const char *name, F &function) {
  function = reinterpret_cast<F>(dlsym(library, name));
  if (function == nullptr) fprintf(stderr, "missing %s\n", name);
  return function != nullptr;
}

// A string list ends at a null pointer. A word list carries its length in element 0, so its values
// start at 1: {2, 75, 150} gives "75|150". A range is printed as raw words, without converting
// fixed-point numbers.
std::string constraint_text(const SANE_Option_Descriptor *d) {
  std::string out;
  switch (d->constraint_type) {
    case SANE_CONSTRAINT_STRING_LIST:
      for (int i = 0; d->constraint.string_list[i] != nullptr; ++i)
        out += (i ? "|" : "") + std::string(d->constraint.string_list[i]);
      break;
    case SANE_CONSTRAINT_WORD_LIST:
      for (int i = 1; i <= d->constraint.word_list[0]; ++i)
        out += (i > 1 ? "|" : "") + std::to_string(d->constraint.word_list[i]);
      break;
    case SANE_CONSTRAINT_RANGE:
      out = std::to_string(d->constraint.range->min) + "," +
            std::to_string(d->constraint.range->max) + "," +
            std::to_string(d->constraint.range->quant);
      break;
    default: break;
  }
  return out;
}

// Returns -1 for an unknown name, which callers must check before using the index.
int option_index(const Api &api, SANE_Handle handle, const std::string &name) {
  for (int i = 0; i < 12; ++i) {
    const SANE_Option_Descriptor *d = api.get_option_descriptor(handle, i);
    if (d != nullptr && name == d->name) return i;
  }
  return -1;
}

// The value as text: strings as they are, fixed values in millimetres, words as numbers.
std::string value_text(const Api &api, SANE_Handle handle, int option, SANE_Status *status) {
  const SANE_Option_Descriptor *d = api.get_option_descriptor(handle, option);
  // At least 4 bytes, because a whole word is copied out below even if the option declares less.
  // The zero fill makes a value the backend did not write read as empty text or 0.
  std::string buffer(static_cast<size_t>(d->size > 4 ? d->size : 4), '\0');
  *status = api.control_option(handle, option, SANE_ACTION_GET_VALUE, &buffer[0], nullptr);
  // Built from c_str() so that the text ends at the first null byte and the padding up to the
  // option's size is dropped.
  if (d->type == SANE_TYPE_STRING) return std::string(buffer.c_str());
  SANE_Word word;
  memcpy(&word, buffer.data(), sizeof word);
  if (d->type == SANE_TYPE_FIXED) {
    char text[32];
    // Four decimals hide the rounding of 16.16 fixed point: 215.9 is stored as 14149222 / 65536,
    // slightly less, and still prints as 215.9000.
    snprintf(text, sizeof text, "%.4f", SANE_UNFIX(word));
    return text;
  }
  return std::to_string(word);
}

void dump(const Api &api, SANE_Handle handle) {
  for (int i = 0; i < 12; ++i) {
    const SANE_Option_Descriptor *d = api.get_option_descriptor(handle, i);
    if (d == nullptr) {
      printf("opt\tindex=%d\tmissing\n", i);
      continue;
    }
    SANE_Status status = SANE_STATUS_GOOD;
    // A group is a heading without a value, so it is not queried and its status stays good.
    const std::string value =
        d->type == SANE_TYPE_GROUP ? std::string() : value_text(api, handle, i, &status);
    printf(
        "opt\tindex=%d\tname=%s\ttitle=%s\tdesc=%s\ttype=%d\tunit=%d\tsize=%d\tcap=%d\t"
        "constraint=%s\tvalue=%s\tstatus=%d\n",
        i, d->name, d->title, d->desc, d->type, d->unit, d->size, d->cap,
        constraint_text(d).c_str(), value.c_str(), status);
  }
}

void params(const Api &api, SANE_Handle handle) {
  // Zeroed so that a failing call prints zeros instead of indeterminate memory.
  SANE_Parameters p{};
  const SANE_Status status = api.get_parameters(handle, &p);
  printf(
      "params\tstatus=%d\tformat=%d\tlast_frame=%d\tbytes_per_line=%d\tpixels_per_line=%d\t"
      "lines=%d\tdepth=%d\n",
      status, p.format, p.last_frame, p.bytes_per_line, p.pixels_per_line, p.lines, p.depth);
}

void set(const Api &api, SANE_Handle handle, const std::string &kind, const std::string &argument) {
  // Splits at the first equals sign. Without one, the whole argument is the name and the text is
  // empty.
  const size_t equals = argument.find('=');
  const std::string name = argument.substr(0, equals);
  const std::string text = equals == std::string::npos ? "" : argument.substr(equals + 1);
  const int option = option_index(api, handle, name);
  if (option < 0) {
    printf("%s\tname=%s\tunknown\n", kind.c_str(), name.c_str());
    return;
  }
  const SANE_Option_Descriptor *d = api.get_option_descriptor(handle, option);
  // Room for both directions: the text may be longer than the option's size, and the backend may
  // write the value it chose back into the buffer. For size 7 and "letter" that is 7 + 6 + 1 = 14
  // bytes.
  std::string buffer(static_cast<size_t>(d->size > 4 ? d->size : 4) + text.size() + 1, '\0');
  if (d->type == SANE_TYPE_STRING) {
    memcpy(&buffer[0], text.c_str(), text.size() + 1);
  } else {
    // Fixed options take millimetres, so "250" becomes 250 * 65536 = 16384000. Text that is not a
    // number becomes 0.
    const SANE_Word word =
        d->type == SANE_TYPE_FIXED ? SANE_FIX(atof(text.c_str())) : atoi(text.c_str());
    memcpy(&buffer[0], &word, sizeof word);
  }
  // Starts at -1 so that a printed 0 proves that the backend stored it.
  SANE_Int info = -1;
  const SANE_Action action = kind == "auto" ? SANE_ACTION_SET_AUTO : SANE_ACTION_SET_VALUE;
  const SANE_Status status = api.control_option(handle, option, action, &buffer[0], &info);
  SANE_Status get_status;
  // Read back with a separate query, so the record shows what the backend now holds and not what
  // is left in the buffer. The printed status remains that of the set call.
  const std::string now = value_text(api, handle, option, &get_status);
  printf("%s\tname=%s\tstatus=%d\tinfo=%d\tvalue=%s\n", kind.c_str(), name.c_str(), status, info,
         now.c_str());
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: <front end> <device> [command...]\n");
    return 2;
  }
  // RTLD_NOW makes an unresolved symbol fail here with a message rather than in the middle of a
  // command; RTLD_LOCAL keeps the library's symbols from serving later loads.
  void *library = dlopen(SANE_TEST_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    fprintf(stderr, "%s\n", dlerror());
    return 2;
  }
  Api api{};
  if (!bind(library, "sane_init", api.init) || !bind(library, "sane_exit", api.exit) ||
      !bind(library, "sane_open", api.open) || !bind(library, "sane_close", api.close) ||
      !bind(library, "sane_get_option_descriptor", api.get_option_descriptor) ||
      !bind(library, "sane_control_option", api.control_option) ||
      !bind(library, "sane_get_parameters", api.get_parameters))
    return 2;

  SANE_Int version = 0;
  const SANE_Status init_status = api.init(&version, nullptr);
  printf("init\tstatus=%d\tversion=%d\n", init_status, version);
  SANE_Handle handle = nullptr;
  const SANE_Status status = api.open(argv[1], &handle);
  printf("open\tstatus=%d\n", status);
  // A refused open is a result, not an error of the client: the commands are skipped and the exit
  // code is still 0.
  if (status == SANE_STATUS_GOOD) {
    for (int i = 2; i < argc; ++i) {
      const std::string command = argv[i];
      const size_t colon = command.find(':');
      // Splits at the first colon: "set:mode=gray" gives "set" and "mode=gray", and a command
      // without a colon is all kind. An unknown kind prints nothing.
      const std::string kind = command.substr(0, colon);
      const std::string argument = colon == std::string::npos ? "" : command.substr(colon + 1);
      if (kind == "dump") {
        dump(api, handle);
      } else if (kind == "params") {
        params(api, handle);
      } else if (kind == "get") {
        SANE_Status get_status;
        const int option = option_index(api, handle, argument);
        // An unknown option prints an empty value, as the index -1 must not reach value_text.
        const std::string value = option < 0 ? "" : value_text(api, handle, option, &get_status);
        printf("get\tname=%s\tvalue=%s\n", argument.c_str(), value.c_str());
      } else if (kind == "set" || kind == "auto") {
        set(api, handle, kind, argument);
      } else if (kind == "bad") {
        SANE_Word word = 0;
        printf("bad\tdescriptor12=%d\tdescriptor-1=%d\tcontrol12=%d\tcontrol-1=%d\n",
               api.get_option_descriptor(handle, 12) == nullptr,
               api.get_option_descriptor(handle, -1) == nullptr,
               api.control_option(handle, 12, SANE_ACTION_GET_VALUE, &word, nullptr),
               api.control_option(handle, -1, SANE_ACTION_SET_VALUE, &word, nullptr));
      }
    }
    // The handle is closed before sane_exit, after which SANE allows no further use of it.
    api.close(handle);
  }
  api.exit();
  // Flushed before the library is unloaded, so the records are out even if its unload handlers end
  // the process.
  fflush(stdout);
  dlclose(library);
  return 0;
}
