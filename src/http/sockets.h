#pragma once

#include <string_view>

// The sockets the HTTP client opened, so that a pooled connection can be
// found again from the addresses the client library reports for it.
namespace quenlatch::http::detail {

void TrackSocket(int fd);
void UntrackSocket(int fd);

// The tracked socket connected from localPort to peerIP:peerPort, or -1.
int FindSocket(std::string_view peerIP, int peerPort, int localPort);

// Whether the socket has bytes waiting, or its peer has closed: on an idle
// connection either means it must not carry another request.
bool HasUnreadBytes(int fd);

}  // namespace quenlatch::http::detail
