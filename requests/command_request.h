// The command request: a RAD buffer of kind 4 with one type-1 item whose payload holds
// the command word, the url, the property and the data, each non-empty field followed
// by a NUL byte, and one NUL byte at the very end. The word, url and property travel
// one byte per character in the ANSI code page; the data travels as text in the ANSI
// code page, or, for "GET" and "SET", as the raw bytes of the client's string.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/bstr.h"

enum class CommandData { kText, kBinary };

// What a client's command word becomes on the wire.
struct CommandWord {
  std::u16string word;  // upper case
  CommandData data;
  ULONG service;        // link service code
};

// "READ" (any case) -> "GET", binary, 0x201; "WRITE" (exactly) -> "SET", binary,
// 0x201; "QSEND" (exactly) -> "QSEND", text, 0x1002; anything else -> itself
// upper-cased, text, 0x202.
CommandWord MapCommandWord(std::u16string_view cmd);

// One command request. It reads the strings it was made with (non-owning) until
// Write, so they must outlive it; cmd is not null.
class CommandRequest {
 public:
  CommandRequest(BSTR cmd, BSTR url, BSTR property, BSTR data);

  ULONG Service() const { return word_.service; }
  // The data's length as it travels: bytes of binary data, characters of text data.
  size_t DataLength() const;
  // Sum of the non-empty fields' lengths, one NUL after each, one NUL at the end.
  size_t PayloadLength() const;
  // The whole request: head, item header and payload (the pad is not carried).
  size_t Size() const;
  // Writes the request in host order into `buffer` of Size() bytes. The payload
  // must fit the item (PayloadLength() <= kRadMaxPayload).
  void Write(BYTE* buffer, ULONG cid) const;

 private:
  std::string_view BinaryData() const;

  CommandWord word_;
  BSTR url_;
  BSTR property_;
  BSTR data_;
};
