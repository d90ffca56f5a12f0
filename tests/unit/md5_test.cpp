// md5_buffer on the test suite of RFC 1321.
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include <gtest/gtest.h>

// Runs md5_buffer over known messages and compares each digest, turned into lowercase hex by
// hex(), with its published text. The prototype is declared here by hand with C linkage, so a
// changed parameter list would still link and has to be followed here.
extern "C" void *md5_buffer(const char *buffer, size_t length, void *digest);

namespace {

std::string hex(const unsigned char *digest) {
  std::string text;
  char pair[3];
  for (int i = 0; i < 16; ++i) {
    // The bytes must be unsigned: a signed 0xD4 would widen to ffffffd4 and be cut to "ff".
    snprintf(pair, sizeof(pair), "%02x", digest[i]);
    text += pair;
  }
  return text;
}

TEST(Md5Buffer, GivesTheRfc1321Digests) {
  struct Case {
    std::string input;
    const char *digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const Case &c : cases) {
    unsigned char digest[16];
    // A byte the hash fails to write shows up as aa, not as a leftover from the previous case.
    memset(digest, 0xAA, sizeof(digest));
    void *result = md5_buffer(c.input.data(), c.input.size(), digest);
    EXPECT_EQ(result, digest);
    EXPECT_EQ(hex(digest), c.digest) << '"' << c.input << '"';
  }
}

TEST(Md5Buffer, HashesExactlyLengthBytes) {
  unsigned char digest[16];
  // The bytes after length, a NUL and more, are not part of the message.
  md5_buffer("abc\0def", 3, digest);
  EXPECT_EQ(hex(digest), "900150983cd24fb0d6963f7d28e17f72");
  // A NUL inside the length is.
  md5_buffer("a\0", 2, digest);
  // This is the digest of "a" alone, which hashing up to the first NUL would give.
  EXPECT_NE(hex(digest), "0cc175b9c0f1b6a831c399e269772661");
}

}  // namespace
