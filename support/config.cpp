// Configuration files: the directory search, line reading and parsing into option values.
#include "support/config.h"

#include <ctype.h>
#include <limits.h>
#include <math.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <vector>

#include "support/c_boundary.h"
#include "support/debug.h"
#include "support/option_check.h"
#include "support/posix_owners.h"
#include "support/regular_file.h"

#define DBG_CONFIG(level, ...) sanei_debug_sanei_config_call((level), __VA_ARGS__)

namespace {

constexpr char kDefaultDirs[] = ".:/usr/local/etc/sane.d";
constexpr size_t kPathSize = 4096;
constexpr int kLineSize = 4096;

char *g_search_dirs = nullptr;
// pthread_once rather than std::call_once, whose template internals would be exported.
pthread_once_t g_search_dirs_once = PTHREAD_ONCE_INIT;

using CText = posix_owner::Text;

struct FileCloser {
  void operator()(FILE *f) const { fclose(f); }
};
using FileOwner = std::unique_ptr<FILE, FileCloser>;

bool is_space(char c) { return isspace(static_cast<unsigned char>(c)) != 0; }

void make_search_dirs() {
  sanei_init_debug("sanei_config", &sanei_debug_sanei_config);
  const char *env = getenv("SANE_CONFIG_DIR");
  if (env == nullptr) {
    g_search_dirs = strdup(kDefaultDirs);
    return;
  }
  size_t length = strlen(env);
  // A trailing ":" extends the given directories by the default ones.
  bool append_default = length > 0 && env[length - 1] == ':';
  size_t size = length + (append_default ? sizeof(kDefaultDirs) : 1);
  char *dirs = static_cast<char *>(malloc(size));
  if (dirs == nullptr) return;
  memcpy(dirs, env, length + 1);
  if (append_default) memcpy(dirs + length, kDefaultDirs, sizeof(kDefaultDirs));
  g_search_dirs = dirs;
}

// Numbers of a configuration line are clamped to the 32-bit word range instead of wrapping.
SANE_Word parse_int_word(const char *text) {
  long long value = strtoll(text, nullptr, 0);
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<SANE_Word>(value);
}

SANE_Word parse_fixed_word(const char *text) {
  double value = strtod(text, nullptr) * 65536.0;
  if (isnan(value)) return 0;
  if (value >= 2147483647.0) return INT_MAX;
  if (value <= -2147483648.0) return INT_MIN;
  return static_cast<SANE_Word>(value);  // truncates toward zero
}

bool parse_bool_word(const char *text, SANE_Word *word) {
  if (strcmp(text, "1") == 0 || strcmp(text, "true") == 0) {
    *word = SANE_TRUE;
    return true;
  }
  if (strcmp(text, "0") == 0 || strcmp(text, "false") == 0) {
    *word = SANE_FALSE;
    return true;
  }
  return false;
}

enum class ParseResult { kStored, kSkipped, kRejected, kStop };

// Reads the value of one matched option from the rest of its line, tests it and stores it. kStop
// ends the whole reading with SANE_STATUS_INVAL; kRejected with the test's status in *status.
ParseResult parse_option_value(const SANE_Option_Descriptor &opt, void *target, const char *rest,
                               const char *line, SANE_Status *status) {
  int type;
  memcpy(&type, &opt.type, sizeof(type));
  int size = opt.size;
  if (type == SANE_TYPE_INT || type == SANE_TYPE_BOOL || type == SANE_TYPE_FIXED) {
    size_t words = size <= 0 ? 1 : static_cast<size_t>(size) / sizeof(SANE_Word);
    std::vector<SANE_Word> value(words > 0 ? words : 1, 0);
    for (size_t i = 0; i < words; ++i) {
      char *raw = nullptr;
      rest = sanei_config_get_string(rest, &raw);
      CText word(raw);
      if (!word) {
        DBG_CONFIG(2, "sanei_configure_attach: couldn't find a string to parse");
        return ParseResult::kStop;
      }
      if (type == SANE_TYPE_INT) {
        value[i] = parse_int_word(word.get());
      } else if (type == SANE_TYPE_FIXED) {
        value[i] = parse_fixed_word(word.get());
      } else if (!parse_bool_word(word.get(), &value[i])) {
        DBG_CONFIG(2, "sanei_configure_attach: couldn't find a valid boolean value");
        return ParseResult::kStop;
      }
    }
    SANE_Status check = sanei_check_value(&opt, value.data());
    if (check != SANE_STATUS_GOOD) {
      DBG_CONFIG(1, "sanei_configure_attach: failed to parse option '%s', line '%s'\n", opt.name,
                 line);
      *status = check;
      return ParseResult::kRejected;
    }
    // Only whole words that fit the caller's buffer are stored.
    if (size >= static_cast<int>(sizeof(SANE_Word)))
      memcpy(target, value.data(), words * sizeof(SANE_Word));
    return ParseResult::kStored;
  }
  if (type == SANE_TYPE_STRING) {
    char *raw = nullptr;
    sanei_config_get_string(rest, &raw);
    CText text(raw);
    if (!text) {
      DBG_CONFIG(2, "sanei_configure_attach: couldn't find a string value to parse");
      return ParseResult::kStop;
    }
    // A text longer than the option keeps size - 1 characters and its terminator.
    if (size > 0 && strlen(text.get()) + 1 > static_cast<size_t>(size)) text.get()[size - 1] = '\0';
    SANE_Status check = sanei_check_value(&opt, text.get());
    if (check != SANE_STATUS_GOOD) {
      DBG_CONFIG(1, "sanei_configure_attach: failed to parse option '%s', line '%s'\n", opt.name,
                 line);
      *status = check;
      return ParseResult::kRejected;
    }
    if (size > 0) memcpy(target, text.get(), strlen(text.get()) + 1);
    return ParseResult::kStored;
  }
  DBG_CONFIG(1, "sanei_configure_attach: incorrect type %d for option %s, skipping option ...\n",
             type, opt.name);
  return ParseResult::kSkipped;
}

}  // namespace

extern "C" const char *sanei_config_get_paths(void) {
  pthread_once(&g_search_dirs_once, make_search_dirs);
  if (g_search_dirs != nullptr)
    DBG_CONFIG(5, "sanei_config_get_paths: using config directories  %s\n", g_search_dirs);
  return g_search_dirs;
}

extern "C" FILE *sanei_config_open(const char *file_name) {
  const char *dirs = sanei_config_get_paths();
  if (dirs != nullptr) {
    CText copy(strdup(dirs));
    char *rest = copy.get();
    while (rest != nullptr) {
      // Every ":"-separated part is a directory, empty ones and the last one included.
      char *dir = strsep(&rest, ":");
      char path[kPathSize];
      snprintf(path, sizeof(path), "%s%c%s", dir, '/', file_name);
      DBG_CONFIG(4, "sanei_config_open: attempting to open `%s'\n", path);
      // Only a regular file counts, also through a symbolic link: a FIFO or a directory of that
      // name is passed over.
      FILE *file = open_regular_stream(path);
      if (file != nullptr) {
        DBG_CONFIG(3, "sanei_config_open: using file `%s'\n", path);
        return file;
      }
    }
  }
  DBG_CONFIG(2, "sanei_config_open: could not find config file `%s'\n", file_name);
  return nullptr;
}

extern "C" char *sanei_config_read(char *buffer, int size, FILE *stream) {
  if (fgets(buffer, size, stream) == nullptr) return nullptr;
  size_t length = strlen(buffer);
  while (length > 0 && is_space(buffer[length - 1])) buffer[--length] = '\0';
  size_t start = 0;
  while (start < length && is_space(buffer[start])) ++start;
  if (start > 0) memmove(buffer, buffer + start, length - start + 1);
  return buffer;
}

extern "C" const char *sanei_config_skip_whitespace(const char *text) {
  if (text == nullptr) return nullptr;
  while (*text != '\0' && is_space(*text)) ++text;
  return text;
}

extern "C" const char *sanei_config_get_string(const char *text, char **string) {
  const char *start = sanei_config_skip_whitespace(text);
  if (start == nullptr) {
    *string = nullptr;
    return nullptr;
  }
  const char *end;
  if (*start == '"') {
    ++start;
    end = strchr(start, '"');
    if (end == nullptr) {
      *string = nullptr;
      return start + strlen(start);
    }
    *string = strndup(start, static_cast<size_t>(end - start));
    return end + 1;
  }
  end = start;
  while (*end != '\0' && !is_space(*end)) ++end;
  *string = strndup(start, static_cast<size_t>(end - start));
  return end;
}

namespace {

SANE_Status read_configuration(const char *config_file, SaneiConfig *config,
                               ConfigAttachFn attach) {
  DBG_CONFIG(3, "sanei_configure_attach: start\n");
  FileOwner file(sanei_config_open(config_file));
  if (!file) {
    DBG_CONFIG(2, "sanei_configure_attach: couldn't access %s\n", config_file);
    DBG_CONFIG(3, "sanei_configure_attach: exit\n");
    return SANE_STATUS_ACCESS_DENIED;
  }
  SANE_Status status = SANE_STATUS_GOOD;
  char line[kLineSize];
  while (status == SANE_STATUS_GOOD &&
         sanei_config_read(line, sizeof(line), file.get()) != nullptr) {
    if (line[0] == '\0' || line[0] == '#') continue;

    char *raw = nullptr;
    const char *rest = sanei_config_get_string(line, &raw);
    CText name(raw);
    if (name && strncmp(name.get(), "option", 6) == 0) {
      rest = sanei_config_get_string(rest, &raw);
      name.reset(raw);
    }

    // A line whose name is an unterminated quote matches no option and goes to attach whole.
    int matched = -1;
    if (name && config != nullptr && config->descriptors != nullptr) {
      for (int i = 0; i < config->count; ++i) {
        const SANE_Option_Descriptor *opt = config->descriptors[i];
        if (opt != nullptr && opt->name != nullptr && strcmp(opt->name, name.get()) == 0) {
          matched = i;
          break;
        }
      }
    }
    if (matched < 0) {
      DBG_CONFIG(3, "sanei_configure_attach: trying to attach with '%s'\n", line);
      if (attach != nullptr) attach(config, line);
      continue;
    }
    ParseResult result = parse_option_value(*config->descriptors[matched], config->values[matched],
                                            rest, line, &status);
    if (result == ParseResult::kStop) return SANE_STATUS_INVAL;  // the owner closes the file
  }
  file.reset();
  DBG_CONFIG(3, "sanei_configure_attach: exit\n");
  return status;
}

}  // namespace

extern "C" SANE_Status sanei_configure_attach(const char *config_file, SaneiConfig *config,
                                              ConfigAttachFn attach) {
  // An option's value buffer is allocated per line; the owners close the file on the way out.
  return c_boundary::run([&] { return read_configuration(config_file, config, attach); },
                         [] {
                           DBG_CONFIG(1, "sanei_configure_attach: out of memory\n");
                           return SANE_STATUS_NO_MEM;
                         });
}
