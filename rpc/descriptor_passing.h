// Open file descriptors that travel with frames over the connection's Unix socket
// (SCM_RIGHTS; docs/transport-protocol.md, "Local files").
//
// Sending: a frame's descriptors go with its first byte (SendSome with the frame's
// start), so the kernel hands them to the reader together with the read that brings
// that byte, and never with a read that ends before it.
//
// Receiving: every read that brought descriptors is remembered with the stream bytes
// it brought (ArrivedDescriptors). A complete frame whose header announces n
// descriptors takes the read's batch that brought its first byte, which must hold
// exactly n. A batch no frame took once the frames it could belong to are complete
// breaks the protocol, as does a frame that finds no batch or one of another size:
// the connection is closed and every descriptor it holds with it.
//
// Threads: none of its own; ArrivedDescriptors belongs to the connection's reader.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "platform/unique_fd.h"

namespace rpc {

// Writes up to n bytes to the non-blocking socket, with descriptors (none: a plain
// write) attached to the first. What sendmsg answers: bytes written, or -1 and errno.
ssize_t SendSome(int socket, const std::uint8_t* bytes, std::size_t n, const std::vector<UniqueFd>& descriptors);

// One read of the non-blocking socket. bytes: what recvmsg answered (0 at the end of
// the stream, -1 with errno in error). Descriptors arrive close-on-exec; truncated
// says the peer sent more than kMaxFrameDescriptors at once (the kernel closed the
// ones beyond).
struct Received {
  ssize_t bytes = 0;
  int error = 0;
  std::vector<UniqueFd> descriptors;
  bool truncated = false;
};
Received ReceiveSome(int socket, std::uint8_t* buffer, std::size_t size);

// Copies of descriptors a frame keeps until it is written (the caller may close its
// own meanwhile). False when the process has no descriptor left for one.
bool CopyDescriptors(const std::vector<int>& descriptors, std::vector<UniqueFd>* copies);

// The batches of descriptors received and not yet taken by a frame, with the stream
// offsets of the bytes that came with each.
class ArrivedDescriptors {
 public:
  // A read brought the stream bytes [from, to) and these descriptors.
  void Add(std::uint64_t from, std::uint64_t to, std::vector<UniqueFd> descriptors);
  // The descriptors of the frame that starts at stream offset start and announces
  // count of them; false when no batch fits it exactly. count 0 takes nothing.
  bool Take(std::uint64_t start, std::size_t count, std::vector<UniqueFd>* out);
  // True when every batch left can still belong to the frame starting at next, the
  // first one not yet complete: at most one, which came with that frame's first byte.
  bool Settled(std::uint64_t next) const;
  // Closes every descriptor held.
  void Clear() { batches_.clear(); }

 private:
  struct Batch {
    std::uint64_t from;
    std::uint64_t to;
    std::vector<UniqueFd> descriptors;
  };
  std::deque<Batch> batches_;
};

}  // namespace rpc
