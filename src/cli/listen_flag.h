#pragma once

// The -listen flag of the commands that serve.
namespace quenlatch::cli {

inline constexpr const char* kListenHelp =
    "address to listen on: an IP address, or 0.0.0.0 or :: for every interface (default localhost: "
    "127.0.0.1 and ::1)";

}  // namespace quenlatch::cli
