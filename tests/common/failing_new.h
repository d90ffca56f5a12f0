// Global operator new and delete replaced for one test executable, so that a test can make every
// allocation through operator new fail on its own thread while a failing_new::Scope lives (malloc
// is not affected). Include this header in exactly one source file of the executable.
#ifndef TESTS_COMMON_FAILING_NEW_H
#define TESTS_COMMON_FAILING_NEW_H

#include <stdlib.h>

#include <cstddef>
#include <new>

namespace failing_new {

inline thread_local bool t_failing = false;

class Scope {
 public:
  Scope() { t_failing = true; }
  ~Scope() { t_failing = false; }
  Scope(const Scope &) = delete;
  Scope &operator=(const Scope &) = delete;
};

}  // namespace failing_new

void *operator new(std::size_t size) {
  if (failing_new::t_failing) throw std::bad_alloc();
  if (void *p = malloc(size > 0 ? size : 1)) return p;
  throw std::bad_alloc();
}
void *operator new[](std::size_t size) { return ::operator new(size); }
void *operator new(std::size_t size, const std::nothrow_t &) noexcept {
  if (failing_new::t_failing) return nullptr;
  return malloc(size > 0 ? size : 1);
}
void *operator new[](std::size_t size, const std::nothrow_t &tag) noexcept {
  return ::operator new(size, tag);
}
// The pairs above and below use malloc and free, which GCC cannot see through the replacement.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void operator delete(void *p) noexcept { free(p); }
void operator delete[](void *p) noexcept { free(p); }
void operator delete(void *p, std::size_t) noexcept { free(p); }
void operator delete[](void *p, std::size_t) noexcept { free(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { free(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { free(p); }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#endif
