// md5_buffer: the MD5 digest that front ends use to hash authorisation passwords.
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <md5.h>

#include "support/export.h"

extern "C" SANE_EXPORT void *md5_buffer(const char *buffer, size_t length, void *digest) {
  MD5_CTX context;
  MD5Init(&context);
  MD5Update(&context, reinterpret_cast<const uint8_t *>(buffer), length);
  MD5Final(static_cast<uint8_t *>(digest), &context);
  return digest;
}
