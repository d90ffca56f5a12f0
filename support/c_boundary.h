// The edge between C callers and code that may throw (allocations, standard containers, locks):
// an exported C function whose body can throw runs it through c_boundary::run, so that nothing
// thrown ever reaches a C frame.
#ifndef SUPPORT_C_BOUNDARY_H
#define SUPPORT_C_BOUNDARY_H

#include <cxxabi.h>

namespace c_boundary {

// body()'s result; when body throws, on_failure()'s, which reports the failure the function's
// callers understand (a status, an empty result) and may write a line. A thread that is being
// cancelled or is exiting unwinds with abi::__forced_unwind, which must run on to its end. That
// unwind carries no object, so its handler binds a null reference by the ABI's own design, which
// GCC's undefined-behaviour sanitizer would report: it is off for this frame alone.
#if defined(__GNUC__) && !defined(__clang__)
#define C_BOUNDARY_FRAME __attribute__((no_sanitize_undefined))
#else
#define C_BOUNDARY_FRAME
#endif
template <typename Body, typename OnFailure>
C_BOUNDARY_FRAME auto run(Body &&body, OnFailure &&on_failure) -> decltype(body()) {
  try {
    return body();
  } catch (abi::__forced_unwind &) {
    throw;
  } catch (...) {
    return on_failure();
  }
}

}  // namespace c_boundary

#endif
