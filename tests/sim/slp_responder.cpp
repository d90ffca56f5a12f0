// A simulated SLP service agent: answers the attribute request for "service:printer:raw-tcp" with
// an attribute reply that carries "MDL:<model>;", sent from its own address.
//
//   slp_responder --address ADDR [options]
//
//   address ADDR      the device's address, IPv4 or IPv6 (link-local with "%<interface>")
//   model M           the model it reports (default QTRX7700ADN)
//   mode MODE         normal: a proper reply; nul-prefix: NUL bytes right before "MDL:";
//                     garbage: 1024 bytes without NUL and without a model; no-end: "MDL:" with
//                     no ";" after it; silent: never answers
//   delay-ms D        wait D ms before each answer
//   repeat-ms R       after an answer, send it again to the same requester every R ms, for as long
//                     as the responder runs
//   record FILE       append every datagram received, as one line of hex digits
//   ready-file FILE   create FILE once listening
#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace {

constexpr int kSlpPort = 427;
constexpr size_t kGarbageLength = 1024;

struct Config {
  std::string address;
  std::string model = "QTRX7700ADN";
  std::string mode = "normal";
  int delay_ms = 0;
  int repeat_ms = 0;
  std::string record;
  std::string ready_file;
};

[[noreturn]] void fail(const char *what) {
  perror(what);
  exit(2);
}

[[noreturn]] void usage(const std::string &arg) {
  fprintf(stderr, "slp_responder: bad argument '%s'\n", arg.c_str());
  exit(2);
}

Config parse(int argc, char **argv) {
  Config config;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("--", 0) != 0 || i + 1 >= argc) usage(arg);
    std::string value = argv[++i];
    if (arg == "--address")
      config.address = value;
    else if (arg == "--model")
      config.model = value;
    else if (arg == "--mode")
      config.mode = value;
    else if (arg == "--delay-ms")
      config.delay_ms = atoi(value.c_str());
    else if (arg == "--repeat-ms")
      config.repeat_ms = atoi(value.c_str());
    else if (arg == "--record")
      config.record = value;
    else if (arg == "--ready-file")
      config.ready_file = value;
    else
      usage(arg);
  }
  if (config.address.empty()) usage("--address");
  static const char *const kModes[] = {"normal", "nul-prefix", "garbage", "no-end", "silent"};
  bool known = false;
  for (const char *mode : kModes) known = known || config.mode == mode;
  if (!known) usage(config.mode);
  return config;
}

// A request is answered when it is an SLPv2 AttrRqst whose length field matches the datagram.
bool is_attr_request(const unsigned char *data, size_t length, uint16_t *xid) {
  if (length < 14 || data[0] != 2 || data[1] != 6) return false;
  size_t declared = (size_t{data[2]} << 16) | (size_t{data[3]} << 8) | data[4];
  if (declared != length) return false;
  *xid = static_cast<uint16_t>((data[10] << 8) | data[11]);
  return true;
}

void put16(std::string &out, size_t value) {
  out.push_back(static_cast<char>((value >> 8) & 0xFF));
  out.push_back(static_cast<char>(value & 0xFF));
}

// RFC 2608 AttrRply: header, error code 0, the attribute list, no authentication blocks.
std::string attr_reply(uint16_t xid, const std::string &attributes) {
  std::string body;
  put16(body, 0);
  put16(body, attributes.size());
  body += attributes;
  body.push_back('\0');
  std::string message;
  const size_t total = 16 + body.size();
  message.push_back(2);
  message.push_back(7);
  message.push_back(static_cast<char>((total >> 16) & 0xFF));
  put16(message, total & 0xFFFF);
  put16(message, 0);  // flags
  message.append(3, '\0');
  put16(message, xid);
  put16(message, 2);
  message += "en";
  return message + body;
}

std::string answer_for(const Config &config, uint16_t xid) {
  if (config.mode == "garbage") {
    std::string junk(kGarbageLength, '\0');
    for (size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<char>('!' + i % 90);
    return junk;  // no NUL anywhere, and no model key
  }
  std::string id = "(x-ieee-1284-device-id=MFG:XELU;CMD:PCL;";
  if (config.mode == "nul-prefix") id += std::string(8, '\0');
  if (config.mode == "no-end")
    id += "MDL:" + config.model + std::string(40, 'x');
  else
    id += "MDL:" + config.model + ";CLS:PRINTER;)";
  return attr_reply(xid, id);
}

void record(const Config &config, const unsigned char *data, size_t length) {
  if (config.record.empty()) return;
  FILE *out = fopen(config.record.c_str(), "a");
  if (out == nullptr) return;
  for (size_t i = 0; i < length; ++i) fprintf(out, "%02x", data[i]);
  fputc('\n', out);
  fclose(out);
}

}  // namespace

int main(int argc, char **argv) {
  const Config config = parse(argc, argv);

  struct addrinfo hints = {};
  hints.ai_flags = AI_NUMERICHOST;
  hints.ai_socktype = SOCK_DGRAM;
  struct addrinfo *own = nullptr;
  if (getaddrinfo(config.address.c_str(), "0", &hints, &own) != 0 || own == nullptr)
    usage(config.address);
  const int family = own->ai_family;

  // The listening socket shares port 427 with the other responders of the namespace; broadcasts
  // and multicasts reach every one of them.
  int listener = socket(family, SOCK_DGRAM, IPPROTO_UDP);
  if (listener < 0) fail("socket");
  int on = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (family == AF_INET) {
    struct sockaddr_in any = {};
    any.sin_family = AF_INET;
    any.sin_port = htons(kSlpPort);
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(listener, reinterpret_cast<struct sockaddr *>(&any), sizeof any) < 0) fail("bind");
  } else {
    setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    struct sockaddr_in6 any = {};
    any.sin6_family = AF_INET6;
    any.sin6_port = htons(kSlpPort);
    any.sin6_addr = in6addr_any;
    if (bind(listener, reinterpret_cast<struct sockaddr *>(&any), sizeof any) < 0) fail("bind");
    struct ipv6_mreq group = {};
    inet_pton(AF_INET6, "ff02::116", &group.ipv6mr_multiaddr);
    group.ipv6mr_interface = reinterpret_cast<struct sockaddr_in6 *>(own->ai_addr)->sin6_scope_id;
    if (setsockopt(listener, IPPROTO_IPV6, IPV6_JOIN_GROUP, &group, sizeof group) < 0)
      fail("IPV6_JOIN_GROUP");
  }
  // Answers leave from the device's own address, which is how the requester tells devices apart.
  int sender = socket(family, SOCK_DGRAM, IPPROTO_UDP);
  if (sender < 0) fail("socket");
  if (bind(sender, own->ai_addr, own->ai_addrlen) < 0) fail("bind own address");
  freeaddrinfo(own);

  if (!config.ready_file.empty()) {
    FILE *ready = fopen(config.ready_file.c_str(), "w");
    if (ready != nullptr) fclose(ready);
  }

  unsigned char request[2048];
  std::string last_answer;
  struct sockaddr_storage last_requester = {};
  socklen_t last_requester_length = 0;
  for (;;) {
    if (config.repeat_ms > 0 && !last_answer.empty()) {
      struct pollfd wait_for = {listener, POLLIN, 0};
      if (poll(&wait_for, 1, config.repeat_ms) == 0) {
        sendto(sender, last_answer.data(), last_answer.size(), 0,
               reinterpret_cast<struct sockaddr *>(&last_requester), last_requester_length);
        continue;
      }
    }
    struct sockaddr_storage from = {};
    socklen_t from_length = sizeof from;
    ssize_t n = recvfrom(listener, request, sizeof request, 0,
                         reinterpret_cast<struct sockaddr *>(&from), &from_length);
    if (n < 0) continue;
    record(config, request, static_cast<size_t>(n));
    uint16_t xid = 0;
    if (config.mode == "silent" || !is_attr_request(request, static_cast<size_t>(n), &xid))
      continue;
    if (config.delay_ms > 0) usleep(static_cast<useconds_t>(config.delay_ms) * 1000);
    const std::string answer = answer_for(config, xid);
    sendto(sender, answer.data(), answer.size(), 0, reinterpret_cast<struct sockaddr *>(&from),
           from_length);
    last_answer = answer;
    last_requester = from;
    last_requester_length = from_length;
  }
}
