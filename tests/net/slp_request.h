// The SLPv2 attribute request as RFC 2608 lays it out, built field by field for comparison.
#ifndef TESTS_NET_SLP_REQUEST_H
#define TESTS_NET_SLP_REQUEST_H

#include <string>

namespace nettest {

inline std::string slp_attr_request(const std::string &url, const std::string &scope,
                                    unsigned xid) {
  auto text = [](const std::string &s) {
    std::string out;
    out.push_back(static_cast<char>(s.size() >> 8));
    out.push_back(static_cast<char>(s.size() & 0xFF));
    return out + s;
  };
  const std::string lang = "en";
  std::string body =
      text("") + text(url) + text(scope) + text("") + text("");  // PR, URL, scope, tags, SPI
  const size_t total = 14 + lang.size() + body.size();
  std::string header;
  header.push_back(2);  // version
  header.push_back(6);  // AttrRqst
  header.push_back(static_cast<char>(total >> 16));
  header.push_back(static_cast<char>((total >> 8) & 0xFF));
  header.push_back(static_cast<char>(total & 0xFF));
  header.push_back(0x20);  // flags: R (request multicast)
  header.push_back(0);
  header.append(3, '\0');  // next extension offset
  header.push_back(static_cast<char>(xid >> 8));
  header.push_back(static_cast<char>(xid & 0xFF));
  return header + text(lang) + body;
}

inline std::string to_hex(const std::string &bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

}  // namespace nettest

#endif
