// The controller link's socket work: deadline-bound waits, writes and dials on
// non-blocking TCP sockets, and the hello exchange that opens a link
// (docs/controller-link-protocol.md, sections 1 and 4). Free of threads and locks.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "components/link_protocol.h"
#include "platform/unique_fd.h"
#include "platform/win_types.h"

namespace link_tcp {

using Clock = std::chrono::steady_clock;

inline std::chrono::milliseconds Millis(DWORD ms) { return std::chrono::milliseconds(ms); }

// Milliseconds from now until `at`, rounded up, for poll: 0 when past, -1 for never.
int PollTimeout(Clock::time_point at);

using ::UniqueFd;  // the sockets' owner

// Writes all of data to the non-blocking socket, waiting for room until giveUp.
bool SendAll(int fd, const std::uint8_t* data, std::size_t size, Clock::time_point giveUp);

// A connected, non-blocking socket to host:port, trying each of its addresses in turn
// within the link's connect time-out; none when all fail.
UniqueFd DialTcp(const std::string& host, ULONG port);

// Sends HELLO and reads the controller's HELLO_REPLY into *reply. Whatever the
// controller sent after the reply stays in *decoder for the I/O thread.
bool Handshake(int fd, ULONG sendInterval, ULONG rcvInterval, link_protocol::FrameDecoder* decoder,
               link_protocol::Frame* reply, const std::string& address);

// Whether the hello reply names a controller this link may talk to (empty sysid: any).
bool AcceptPeer(const link_protocol::Frame& reply, const std::u16string& sysid, const std::string& address);

}  // namespace link_tcp
