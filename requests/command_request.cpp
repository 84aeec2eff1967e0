/*
 * Lays out a command request in host order. The constructor maps the client's word once, and
 * PayloadLength counts the fields by the same rule PutField uses to write them. Write fills the
 * buffer in that order, so the item length it records and the Size() the caller allocates both
 * match what is written. For "GET", url "/a", no property and no data, the payload is 4 + 3 + 0 +
 * 0 + 1 = 8 bytes.
 */
#include "requests/command_request.h"

#include <cstring>

#include "platform/codepage.h"
#include "platform/text_rules.h"
#include "requests/rad_buffer.h"

namespace {

// A null BSTR gives a view over an empty literal, so the view's data pointer is never null.
std::u16string_view View(BSTR s) { return {s ? s : u"", SysStringLen(s)}; }

// Copies a non-empty field and its NUL; an empty field is left out entirely.
BYTE* PutField(BYTE* at, std::string_view bytes) {
  if (bytes.empty()) return at;
  std::memcpy(at, bytes.data(), bytes.size());
  at += bytes.size();
  *at++ = 0;
  return at;
}

// Mirrors PutField: "GET" takes 4 bytes, and an empty field takes none.
size_t FieldBytes(size_t length) { return length == 0 ? 0 : length + 1; }

}  // namespace

CommandWord MapCommandWord(std::u16string_view cmd) {
  if (EqualNoCase(cmd, u"READ")) return {u"GET", CommandData::kBinary, kLinkServiceBinaryCommand};
  if (cmd == u"WRITE") return {u"SET", CommandData::kBinary, kLinkServiceBinaryCommand};
  if (cmd == u"QSEND") return {u"QSEND", CommandData::kText, kLinkServiceQsend};
  return {UpperCase(cmd), CommandData::kText, kLinkServiceTextCommand};
}

CommandRequest::CommandRequest(BSTR cmd, BSTR url, BSTR property, BSTR data)
    : word_(MapCommandWord(View(cmd))), url_(url), property_(property), data_(data) {}

size_t CommandRequest::DataLength() const {
  // Binary data counts the BSTR's bytes and text counts its characters: a string of three
  // characters gives 6 as binary data (with "GET" or "SET") and 3 as text.
  return word_.data == CommandData::kBinary ? SysStringByteLen(data_) : SysStringLen(data_);
}

size_t CommandRequest::PayloadLength() const {
  return FieldBytes(word_.word.size()) + FieldBytes(SysStringLen(url_)) + FieldBytes(SysStringLen(property_)) +
         FieldBytes(DataLength()) + 1;
}

size_t CommandRequest::Size() const { return kRadHeaderSize + kRadItemHeaderSize + PayloadLength(); }

std::string_view CommandRequest::BinaryData() const {
  return {data_ ? reinterpret_cast<const char*>(data_) : "", SysStringByteLen(data_)};
}

void CommandRequest::Write(BYTE* buffer, ULONG cid) const {
  BuildRadHeader(buffer, kRadKindSingle, 1, cid);
  BuildRadItemHeader(buffer + kRadHeaderSize, PayloadLength(), kRadItemCommand);
  BYTE* at = buffer + kRadHeaderSize + kRadItemHeaderSize;
  at = PutField(at, WideToAnsi(word_.word));
  at = PutField(at, WideToAnsi(View(url_)));
  at = PutField(at, WideToAnsi(View(property_)));
  at = word_.data == CommandData::kBinary ? PutField(at, BinaryData()) : PutField(at, WideToAnsi(View(data_)));
  *at = 0;
}
