// The start-up announcement of the addresses the HTTP server is reachable on.
//
// Both functions print on standard output, one write per line, report no
// error and keep no state. Call them from one thread at start-up.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace vantrel {

// Prints "Available on (Local):\n", then "  http://<ip>:<port>\n" for every
// IPv4 address of every network interface (IPv4-mapped IPv6 addresses
// included, other IPv6 addresses skipped), interfaces in the system's
// order, loopback and down interfaces included. An enumeration failure
// leaves only the first line.
void printIPs(int64_t port);

// Fetches `url` with an HTTPS GET (certificate verified, redirects
// followed, whole transfer bounded by `timeout`) and prints
// "Available on (Public): http://<body>:<port>\n" with the response body
// exactly as received, whatever the status. Prints nothing when `url` is
// empty or the transfer fails (including a body above 64 KiB).
void printPublicIP(int64_t port, const std::string& url,
                   std::chrono::milliseconds timeout = std::chrono::seconds(5));

// The dotted-decimal IPv4 addresses printIPs lists, in its order.
std::vector<std::string> LocalIPv4Addresses();

}  // namespace vantrel
