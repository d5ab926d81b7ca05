#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

// Where a server listens, as -listen and the "listen" setting name it.
namespace quenlatch::http {

// The default: 127.0.0.1, and ::1 as well where the machine has IPv6, so
// that a client resolving "localhost" to either family finds the server.
inline constexpr const char* kLoopback = "localhost";

// An IP address to listen on (IPv6 with or without brackets; 0.0.0.0 or
// :: for every interface) or "localhost", in canonical form (an IPv4
// address in IPv6 form becomes the IPv4 address). A port, a host name or a
// zone is an error: the port has a setting of its own.
Result<std::string> ParseListenHost(std::string_view text);

// Whether only this machine can connect: "localhost", 127.0.0.0/8, ::1.
bool IsLoopbackHost(std::string_view host);

// Whether the address is every interface: "", 0.0.0.0 or ::.
bool IsEveryInterface(std::string_view host);

// How log lines and errors name the address: ":8080" for every interface,
// "127.0.0.1:8080" (the loopback default too), "[::1]:8080".
std::string DescribeListen(std::string_view host, int64_t port);

}  // namespace quenlatch::http
