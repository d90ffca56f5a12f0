// SLP network discovery: one thread per interface address sends the attribute request and collects
// the model names that the answering devices report.
#include "transport/slp_discovery.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <vector>

#include "support/c_boundary.h"
#include "support/posix_owners.h"
#include "transport/debug.h"

extern "C" {
int32_t p_cnt = 0;
pthread_mutex_t mtx_printer_nfo = PTHREAD_MUTEX_INITIALIZER;

// RFC 2608 AttrRqst: header (version 2, function 6, length 56, R flag, XID 0x31CC, "en"), empty
// PRList, URL "service:printer:raw-tcp", scope "DEFAULT", no tags, no SPI.
const unsigned char requestCmd2[kSlpRequestLength] = {
    0x02, 0x06, 0x00, 0x00, 0x38, 0x20, 0x00, 0x00, 0x00, 0x00, 0x31, 0xCC, 0x00, 0x02,
    'e',  'n',  0x00, 0x00, 0x00, 0x17, 's',  'e',  'r',  'v',  'i',  'c',  'e',  ':',
    'p',  'r',  'i',  'n',  't',  'e',  'r',  ':',  'r',  'a',  'w',  '-',  't',  'c',
    'p',  0x00, 0x07, 'D',  'E',  'F',  'A',  'U',  'L',  'T',  0x00, 0x00, 0x00, 0x00,
};
}

namespace {

constexpr int kReplyBufferSize = 1024;
constexpr int kModelWindow = 32;
constexpr const char *kModelKey = "MDL:";
constexpr const char *kModelEnd = ";";
// However busy the network stays, a probe takes no further datagram once this long has passed
// since its last request; with the quiet period that bounds its receive phase.
constexpr std::chrono::seconds kReceiveLimit{20};

struct ProbeTarget {
  printer_info *printers;
  struct ifaddrs *iface;
  const char *const *series;  // the series whose devices are kept
};

using Socket = posix_owner::Fd;
using AddrInfoOwner = posix_owner::AddrInfo;

struct IfAddrsFree {
  void operator()(struct ifaddrs *list) const { freeifaddrs(list); }
};
using IfAddrsOwner = std::unique_ptr<struct ifaddrs, IfAddrsFree>;

socklen_t address_length(int family) {
  return family == AF_INET6 ? sizeof(struct sockaddr_in6) : sizeof(struct sockaddr_in);
}

bool should_probe(const struct ifaddrs *entry) {
  if (entry->ifa_addr == nullptr || entry->ifa_name == nullptr) return false;
  if (strcmp(entry->ifa_name, "lo") == 0) return false;
  int family = entry->ifa_addr->sa_family;
  return family == AF_INET || family == AF_INET6;
}

// Files one answer under the mutex: each address once, at most 16 records.
void record_device(printer_info *printers, const char *model, const char *ip) {
  pthread_mutex_lock(&mtx_printer_nfo);
  bool listed = false;
  for (int i = 0; i < p_cnt; ++i) {
    if (strcmp(printers[i].ip, ip) == 0) {
      listed = true;
      break;
    }
  }
  if (!listed && p_cnt < kMaxDiscoveredPrinters) {
    DBG(4, "[%s] Scanner IP: %s\n", "probe_device", ip);
    printer_info &slot = printers[p_cnt];
    memcpy(slot.model, model, sizeof slot.model);
    slot.model[sizeof slot.model - 1] = '\0';
    memcpy(slot.ip, ip, sizeof slot.ip);
    slot.ip[sizeof slot.ip - 1] = '\0';
    DBG(4, "printer_info: (%s,%s)\n", slot.model, slot.ip);
    ++p_cnt;
  }
  pthread_mutex_unlock(&mtx_printer_nfo);
}

// The model reaches device names, listings and terminals: it ends at its first control byte or
// non-ASCII byte, so that an answer can neither add lines nor send escape sequences.
void cut_at_unprintable(char *model) {
  for (char *p = model; *p != '\0'; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c > 0x7E) {
      *p = '\0';
      return;
    }
  }
}

void *probe_device(void *argument) {
  ProbeTarget *target = static_cast<ProbeTarget *>(argument);
  const char *fn = "probe_device";
  // Receive and model buffers stay NUL-terminated past the bytes a datagram can fill.
  char reply[kReplyBufferSize + 1] = {};
  char model[kReplyBufferSize] = {};
  char ip[256] = {};

  const struct sockaddr *own = target->iface->ifa_addr;
  const int family = own->sa_family;
  char own_text[NI_MAXHOST] = {};
  getnameinfo(own, address_length(family), own_text, sizeof own_text, nullptr, 0, NI_NUMERICHOST);
  DBG(3, "[%s] interface: %s, ip addr: %s\n", fn, target->iface->ifa_name, own_text);

  struct addrinfo hints = {};
  hints.ai_flags = AI_NUMERICHOST;
  hints.ai_family = family;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  struct addrinfo *found = nullptr;
  const bool v6 = family == AF_INET6;
  if (getaddrinfo(v6 ? "FF02::116" : "255.255.255.255", "427", &hints, &found) != 0 ||
      found == nullptr) {
    DBG(3, v6 ? "[%s] [IPV6] failed to getaddrinfo.\n" : "[%s] [IPV4] failed to getaddrinfo.\n",
        fn);
    return nullptr;
  }
  AddrInfoOwner destination(found);

  if (v6) {
    reinterpret_cast<struct sockaddr_in6 *>(destination->ai_addr)->sin6_scope_id =
        reinterpret_cast<const struct sockaddr_in6 *>(own)->sin6_scope_id;
  }
  Socket sock(socket(destination->ai_family, SOCK_DGRAM, IPPROTO_UDP));
  if (sock.get() < 0) {
    DBG(3, v6 ? "[%s] [IPV6] failed to create socket.\n" : "[%s] [IPV4] failed to create socket.\n",
        fn);
    return nullptr;
  }
  if (!v6) {
    int on = 1;
    if (setsockopt(sock.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) < 0) perror("");
    // The broadcast leaves through the interface that owns this source address.
    (void)bind(sock.get(), own, sizeof(struct sockaddr_in));
  }

  static constexpr useconds_t kPauses[4] = {1000000, 500000, 1000000, 500000};
  for (useconds_t pause : kPauses) {
    usleep(pause);
    if (sendto(sock.get(), requestCmd2, sizeof requestCmd2, 0, destination->ai_addr,
               destination->ai_addrlen) < 0) {
      perror("sendto");
    }
  }

  struct timeval quiet = {4, 0};
  if (setsockopt(sock.get(), SOL_SOCKET, SO_RCVTIMEO, &quiet, sizeof quiet) < 0) {
    perror("");
    return nullptr;
  }

  const auto receive_deadline = std::chrono::steady_clock::now() + kReceiveLimit;
  while (std::chrono::steady_clock::now() < receive_deadline) {
    struct sockaddr_storage sender = {};
    socklen_t sender_length = sizeof sender;
    ssize_t received = recvfrom(sock.get(), reply, kReplyBufferSize, 0,
                                reinterpret_cast<struct sockaddr *>(&sender), &sender_length);
    if (received <= 0) break;  // four quiet seconds, an error or an empty datagram
    const int length = static_cast<int>(received);
    if (findPrintName(reply, length, kModelKey, kModelEnd, model) <= 0) continue;
    cut_at_unprintable(model);
    DBG(4, "[%s] successfully get printName: %s\n", fn, model);
    // Without the sender's text the answer cannot be told apart from an earlier one.
    if (getnameinfo(reinterpret_cast<struct sockaddr *>(&sender), address_length(family), ip,
                    sizeof ip, nullptr, 0, NI_NUMERICHOST) != 0) {
      continue;
    }
    if (!model_of_series(model, target->series)) continue;
    record_device(target->printers, model, ip);
  }
  return nullptr;
}

}  // namespace

extern "C" {

int findPrintName(const char *reply, int length, const char *key, const char *end, char *model) {
  if (reply == nullptr || length <= 0 || key == nullptr || end == nullptr || model == nullptr) {
    return 0;
  }
  DBG(4, "%s: printNameIn = %.*s, len = %d, findStr = %s, endStr = %s\n", "findPrintName", length,
      reply, length, key, end);
  const size_t key_length = strlen(key);
  const size_t end_length = strlen(end);
  if (key_length == 0 || end_length == 0) return 0;
  // NUL bytes are ordinary bytes here: the SLP header holds several before the attributes.
  const char *hit =
      static_cast<const char *>(memmem(reply, static_cast<size_t>(length), key, key_length));
  if (hit == nullptr) return 0;
  const char *window = hit + key_length;
  size_t window_length = static_cast<size_t>(reply + length - window);
  if (window_length > kModelWindow) window_length = kModelWindow;
  if (window_length == 0 || window[0] == '\0') return 0;
  const char *stop = static_cast<const char *>(memmem(window, window_length, end, end_length));
  if (stop == nullptr) return 0;
  const int k = static_cast<int>(stop - window);
  memcpy(model, window, static_cast<size_t>(k));
  model[k] = '\0';
  return k;
}

}  // extern "C"

// Its lines name IsSupportedSeries, the exported test that runs it with the model table's series.
bool model_of_series(const char *model, const char *const *series) {
  if (model == nullptr) return false;
  DBG(4, "[%s]  atchPrintName is %s \n", "IsSupportedSeries", model);
  if (series == nullptr) return false;
  for (int i = 0; series[i] != nullptr; ++i) {
    if (strstr(model, series[i]) != nullptr) {
      DBG(4, "%s: supported scanner: %s serial.\n", "IsSupportedSeries", series[i]);
      return true;
    }
  }
  return false;
}

namespace {

void probe_every_interface(printer_info *records, const char *const *series) {
  const char *fn = "search_net_mfp";
  p_cnt = 0;
  DBG(3, "%s: start.\n", fn);
  if (records == nullptr) return;
  memset(&records[0], 0, sizeof records[0]);

  struct ifaddrs *list = nullptr;
  if (getifaddrs(&list) != 0) {
    DBG(3, "%s: getifaddrs Error!\n", fn);
    return;
  }
  IfAddrsOwner interfaces(list);

  std::vector<ProbeTarget> targets;
  for (struct ifaddrs *entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (should_probe(entry)) targets.push_back(ProbeTarget{records, entry, series});
  }
  DBG(3, "%s: interface num: %d\n", fn, static_cast<int>(targets.size()));

  // The vector is not resized from here on, so the targets stay put while the threads run.
  std::vector<pthread_t> threads;
  threads.reserve(targets.size());
  for (ProbeTarget &target : targets) {
    pthread_t thread;
    if (pthread_create(&thread, nullptr, probe_device, &target) == 0) threads.push_back(thread);
  }
  for (auto it = threads.rbegin(); it != threads.rend(); ++it) pthread_join(*it, nullptr);
  DBG(3, "%s: exit.\n", fn);
}

}  // namespace

void discover_series_devices(printer_info *records, const char *const *series) {
  // Its allocations all come before the first probe thread starts: a failure leaves none running.
  c_boundary::run([&] { probe_every_interface(records, series); },
                  [] { DBG(1, "%s: out of memory\n", "search_net_mfp"); });
}
