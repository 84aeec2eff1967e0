/*
 * Passes descriptors over the Unix socket as SCM_RIGHTS control data and keeps received ones in
 * per-read batches. SendSome and ReceiveSome each make one non-blocking sendmsg or recvmsg call.
 * CopyDescriptors makes close-on-exec duplicates that a queued frame can own. ArrivedDescriptors
 * records each read's stream range with its descriptors; Take hands them out from the oldest
 * batch, and Settled checks what is left.
 */
#include "rpc/descriptor_passing.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "rpc/wire_format.h"

namespace rpc {

namespace {

// Room for the most descriptors one frame may carry.
constexpr std::size_t kControlBytes = CMSG_SPACE(sizeof(int) * kMaxFrameDescriptors);

}  // namespace

ssize_t SendSome(int socket, const std::uint8_t* bytes, std::size_t n, const std::vector<UniqueFd>& descriptors) {
  iovec part{const_cast<std::uint8_t*>(bytes), n};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  // Zeroed, so no uninitialised padding of the control message reaches the kernel; it is attached
  // only when descriptors are sent, and otherwise sendmsg sends plain bytes.
  alignas(cmsghdr) std::uint8_t control[kControlBytes] = {};
  if (!descriptors.empty()) {
    if (descriptors.size() > kMaxFrameDescriptors) {
      errno = EINVAL;
      return -1;
    }
    message.msg_control = control;
    // Sized for this frame's count, not for the whole buffer: two descriptors give CMSG_SPACE(8)
    // here and a cmsg_len of CMSG_LEN(8).
    message.msg_controllen = CMSG_SPACE(sizeof(int) * descriptors.size());
    cmsghdr* rights = CMSG_FIRSTHDR(&message);
    rights->cmsg_level = SOL_SOCKET;
    rights->cmsg_type = SCM_RIGHTS;
    rights->cmsg_len = CMSG_LEN(sizeof(int) * descriptors.size());
    for (std::size_t i = 0; i < descriptors.size(); ++i) {
      const int fd = descriptors[i].Get();
      std::memcpy(CMSG_DATA(rights) + i * sizeof fd, &fd, sizeof fd);
    }
  }
  // MSG_NOSIGNAL makes a vanished peer report EPIPE instead of raising SIGPIPE; MSG_DONTWAIT
  // returns EAGAIN when the socket buffer is full.
  return ::sendmsg(socket, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
}

Received ReceiveSome(int socket, std::uint8_t* buffer, std::size_t size) {
  iovec part{buffer, size};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  alignas(cmsghdr) std::uint8_t control[kControlBytes];
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  Received got;
  got.bytes = ::recvmsg(socket, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  if (got.bytes < 0) {
    got.error = errno;
    return got;
  }
  got.truncated = (message.msg_flags & MSG_CTRUNC) != 0;
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    // The payload after the header holds whole ints: a cmsg_len of CMSG_LEN(12) gives three
    // descriptors.
    const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof fd, sizeof fd);
      got.descriptors.emplace_back(fd);
    }
  }
  return got;
}

bool CopyDescriptors(const std::vector<int>& descriptors, std::vector<UniqueFd>* copies) {
  copies->clear();
  for (const int fd : descriptors) {
    // On failure, the copies already made stay in *copies and are closed with it.
    UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!copy) return false;
    copies->push_back(std::move(copy));
  }
  return true;
}

void ArrivedDescriptors::Add(std::uint64_t from, std::uint64_t to, std::vector<UniqueFd> descriptors) {
  batches_.push_back({from, to, std::move(descriptors)});
}

bool ArrivedDescriptors::Take(std::uint64_t start, std::size_t count, std::vector<UniqueFd>* out) {
  if (count == 0) return true;
  if (batches_.empty()) return false;
  Batch& first = batches_.front();
  // Only the oldest batch can fit: a batch of 2 from bytes [100, 164) serves a frame that starts
  // at 100 and announces 2, but fails one that starts at 164 or announces 1, and stays queued.
  if (start < first.from || start >= first.to || first.descriptors.size() != count) return false;
  *out = std::move(first.descriptors);
  batches_.pop_front();
  return true;
}

bool ArrivedDescriptors::Settled(std::uint64_t next) const {
  if (batches_.empty()) return true;
  return batches_.size() == 1 && batches_.front().from <= next && next < batches_.front().to;
}

}  // namespace rpc
