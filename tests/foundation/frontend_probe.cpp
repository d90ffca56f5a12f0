// A stand-in front end: loads the built library by path, calls sane_init and prints what start-up
// recorded. Started with a chosen argv[0], it shows how the library recognises its caller.
// With PROBE_SECOND_LANG set it then calls sane_exit, sets "LANG" to that value and starts again.
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <sane/sane.h>

int main() {
  void *library = dlopen(SANE_TEST_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    fprintf(stderr, "dlopen: %s\n", dlerror());
    return 2;
  }
  auto init = reinterpret_cast<decltype(&sane_init)>(dlsym(library, "sane_init"));
  auto exit_ = reinterpret_cast<decltype(&sane_exit)>(dlsym(library, "sane_exit"));
  auto front_end = static_cast<const int32_t *>(dlsym(library, "g_front_end"));
  auto lang_zh = static_cast<const bool *>(dlsym(library, "g_is_lang_zh"));
  if (init == nullptr || exit_ == nullptr || front_end == nullptr || lang_zh == nullptr) return 3;

  SANE_Int version = 0;
  if (init(&version, nullptr) != SANE_STATUS_GOOD) return 4;
  printf("front_end=%d lang_zh=%d\n", *front_end, *lang_zh ? 1 : 0);
  if (const char *second = getenv("PROBE_SECOND_LANG")) {
    exit_();
    setenv("LANG", second, 1);
    if (init(&version, nullptr) != SANE_STATUS_GOOD) return 4;
    printf("front_end=%d lang_zh=%d\n", *front_end, *lang_zh ? 1 : 0);
  }
  exit_();
  dlclose(library);
  return 0;
}
