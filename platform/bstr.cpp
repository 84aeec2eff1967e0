#include "platform/bstr.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace {

// Layout of one allocation: [uint32 byte length][bytes][zero fill]. The zero fill is
// two bytes after an even length and three after an odd one, so that the string
// reads as terminated both byte-wise and as char16_t units.
constexpr std::size_t kPrefix = sizeof(std::uint32_t);

// The armed allocation failure of this thread (ScopedBstrAllocationFailure).
struct AllocationFailure {
  bool armed = false;
  std::size_t bytes = 0;
  unsigned skip = 0;
};
thread_local AllocationFailure t_failure;

bool InjectedFailure(std::size_t bytes) {
  if (!t_failure.armed || bytes != t_failure.bytes) return false;
  if (t_failure.skip == 0) return true;
  --t_failure.skip;
  return false;
}

char* BlockOf(BSTR s) { return reinterpret_cast<char*>(s) - kPrefix; }

// Allocates a string of 'bytes' bytes, copied from 'src' or zero when src is null.
BSTR AllocBytes(const void* src, std::size_t bytes) {
  if (bytes > std::numeric_limits<std::uint32_t>::max() || InjectedFailure(bytes)) return nullptr;
  const std::size_t tail = 2 + (bytes & 1u);
  // calloc zeroes the terminator and, for a null source, the content as well.
  char* block = static_cast<char*>(std::calloc(1, kPrefix + bytes + tail));
  if (!block) return nullptr;
  const auto len = static_cast<std::uint32_t>(bytes);
  std::memcpy(block, &len, sizeof len);
  if (src && bytes) std::memcpy(block + kPrefix, src, bytes);
  return reinterpret_cast<BSTR>(block + kPrefix);
}

}  // namespace

BSTR SysAllocString(const OLECHAR* s) {
  if (!s) return nullptr;
  std::size_t n = 0;
  while (s[n] != 0) ++n;
  return AllocBytes(s, n * sizeof(OLECHAR));
}

BSTR SysAllocString(std::u16string_view s) {
  if (s.size() > std::numeric_limits<std::uint32_t>::max() / sizeof(OLECHAR)) return nullptr;
  return AllocBytes(s.data(), s.size() * sizeof(OLECHAR));
}

BSTR SysAllocStringLen(const OLECHAR* s, UINT len) {
  return AllocBytes(s, std::size_t{len} * sizeof(OLECHAR));
}

BSTR SysAllocStringByteLen(const char* s, UINT bytes) { return AllocBytes(s, bytes); }

UINT SysStringByteLen(BSTR s) {
  if (!s) return 0;
  std::uint32_t len;
  std::memcpy(&len, BlockOf(s), sizeof len);
  return len;
}

UINT SysStringLen(BSTR s) { return SysStringByteLen(s) / sizeof(OLECHAR); }

void SysFreeString(BSTR s) {
  if (s) std::free(BlockOf(s));
}

BSTR CComBSTR::Copy() const {
  if (!s_) return nullptr;
  return SysAllocStringByteLen(reinterpret_cast<const char*>(s_), SysStringByteLen(s_));
}

ScopedBstrAllocationFailure::ScopedBstrAllocationFailure(UINT bytes, unsigned skip) {
  t_failure = AllocationFailure{true, bytes, skip};
}

ScopedBstrAllocationFailure::~ScopedBstrAllocationFailure() { t_failure = AllocationFailure{}; }
