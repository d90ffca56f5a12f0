// Reads one configuration file through sanei_configure_attach and prints every line that reaches
// the attach function, then the status: the search list is made once per process, so each search
// case runs in a process of its own.
#include <stdio.h>
#include <unistd.h>

#include "support/config.h"

namespace {

SANE_Status print_line(SaneiConfig *, const char *line) {
  printf("line: %s\n", line);
  return SANE_STATUS_GOOD;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) return 2;
  alarm(20);  // a search that blocks ends the probe, and the test sees it

  SANE_Status status = sanei_configure_attach(argv[1], nullptr, print_line);
  printf("status: %d\n", static_cast<int>(status));
  return 0;
}
