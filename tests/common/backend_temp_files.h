// The files the backend leaves in /tmp, as a test that checks a job cleans up lists them.
#ifndef TESTS_COMMON_BACKEND_TEMP_FILES_H
#define TESTS_COMMON_BACKEND_TEMP_FILES_H

#include <dirent.h>

#include <string>
#include <vector>

namespace temp_files {

// Files of the backend in /tmp but the unlock time, which outlives every job.
inline std::vector<std::string> backend_temp_files() {
  std::vector<std::string> out;
  DIR *d = opendir("/tmp");
  if (d == nullptr) return out;
  while (dirent *e = readdir(d)) {
    std::string name = e->d_name;
    if ((name.rfind("com.xelu_printer.", 0) == 0 && name != "com.xelu_printer.unlockTick") ||
        name.rfind("xelu_printer.", 0) == 0)
      out.push_back(name);
  }
  closedir(d);
  return out;
}

}  // namespace temp_files

#endif
