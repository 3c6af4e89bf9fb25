/*
 * Lists the host's IPv4 addresses and asks an external URL for the public one, only to print where
 * the HTTP server can be reached. LocalIPv4Addresses walks the getifaddrs list, keeps IPv4 and
 * IPv4-mapped IPv6 entries as text with their interface index, and stable-sorts them by that
 * index; printIPs prints them. printPublicIP runs one bounded libcurl transfer, collects the body
 * through AppendBody, and prints it only when the transfer succeeds.
 */
#include "node/announce.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "core/log.h"

namespace vantrel {
namespace {

constexpr size_t kMaxPublicBody = 64 << 10;

struct KeptAddress {
  unsigned index;  // interface index, for the system's interface order
  std::string ip;
};

// Index of the interface an address belongs to; an alias label such as
// "eth0:1" counts as its interface "eth0".
unsigned InterfaceIndex(const char* name) {
  std::string base(name);
  size_t colon = base.find(':');
  if (colon != std::string::npos) base.resize(colon);
  unsigned index = if_nametoindex(base.c_str());
  // if_nametoindex gives 0 for an unknown name; mapping that to the largest unsigned value sorts
  // such addresses after every known interface.
  return index == 0 ? ~0u : index;
}

size_t AppendBody(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<std::string*>(user);
  size_t n = size * count;
  // Once the body would pass 64 KiB, returning fewer bytes than given makes curl_easy_perform
  // fail, so printPublicIP prints nothing.
  if (body->size() + n > kMaxPublicBody) return 0;  // aborts the transfer
  body->append(data, n);
  return n;
}

}  // namespace

std::vector<std::string> LocalIPv4Addresses() {
  std::vector<KeptAddress> kept;
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  for (struct ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr) continue;
    char text[INET_ADDRSTRLEN];
    if (a->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      if (inet_ntop(AF_INET, &sin->sin_addr, text, sizeof(text)) == nullptr) continue;
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      if (!IN6_IS_ADDR_V4MAPPED(&sin6->sin6_addr)) continue;
      // The IPv4 address sits in the last four of the sixteen bytes.
      if (inet_ntop(AF_INET, &sin6->sin6_addr.s6_addr[12], text, sizeof(text)) == nullptr) continue;
    } else {
      continue;
    }
    // The interface name is resolved now, while the list still owns it.
    kept.push_back({InterfaceIndex(a->ifa_name), text});
  }
  freeifaddrs(list);
  // getifaddrs lists all IPv4 entries before all IPv6 ones; group them by
  // interface, keeping the system's order within each.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const KeptAddress& x, const KeptAddress& y) { return x.index < y.index; });
  std::vector<std::string> out;
  out.reserve(kept.size());
  for (KeptAddress& k : kept) out.push_back(std::move(k.ip));
  return out;
}

void printIPs(int64_t port) {
  std::vector<std::string> ips = LocalIPv4Addresses();
  ConsoleWrite("Available on (Local):\n");
  for (const std::string& ip : ips) {
    ConsolePrintf("  http://%s:%lld\n", ip.c_str(), static_cast<long long>(port));
  }
}

void printPublicIP(int64_t port, const std::string& url, std::chrono::milliseconds timeout) {
  if (url.empty()) return;
  static std::once_flag init;
  // libcurl's global setup runs once per process, before the first handle is made, even if several
  // threads call this.
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return;
  std::string body;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  // Only HTTP and HTTPS are allowed, for the first request and for each redirect.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  // Keeps libcurl from using signals for its timeouts, which matters because other threads run in
  // the process.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, AppendBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  CURLcode rc = curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) return;
  std::string line = "Available on (Public): http://";
  line += body;
  line += StrFormat(":%lld\n", static_cast<long long>(port));
  ConsoleWrite(line);
}

}  // namespace vantrel
