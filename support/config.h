// Configuration files: the directory search, line reading and parsing, and the word reader that the
// USB layer and the TCP transport share.
#ifndef SUPPORT_CONFIG_H
#define SUPPORT_CONFIG_H

#include <stdio.h>

#include <sane/sane.h>

#include "support/export.h"

// The option set handed to sanei_configure_attach; the arrays belong to the caller.
struct SaneiConfig {
  int count;
  SANE_Option_Descriptor **descriptors;
  void **values;
};

extern "C" {
// Receives every non-comment line that no option of the set claims, trimmed; valid only during the
// call. The result is ignored.
typedef SANE_Status (*ConfigAttachFn)(SaneiConfig *config, const char *line);

// The ":"-separated directory search list, made at the first call and kept; none without memory.
SANE_EXPORT const char *sanei_config_get_paths(void);
// Opens the first file of that name along the search list, or none.
SANE_EXPORT FILE *sanei_config_open(const char *file_name);
// One line (at most size - 1 characters) with leading and trailing white space removed, or none at
// the end of the file.
SANE_EXPORT char *sanei_config_read(char *buffer, int size, FILE *stream);
// The first character of text that is not white space; none for none.
SANE_EXPORT const char *sanei_config_skip_whitespace(const char *text);
// Reads one word or one double-quoted string into a new text (*string, released by the caller, none
// for an unterminated quote) and returns the position after it.
SANE_EXPORT const char *sanei_config_get_string(const char *text, char **string);
// Reads config_file: "option" lines matching the set are parsed into its values, every other line
// goes to attach.
SANE_EXPORT SANE_Status sanei_configure_attach(const char *config_file, SaneiConfig *config,
                                               ConfigAttachFn attach);
}

#endif
