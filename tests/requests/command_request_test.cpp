// The command request, byte for byte: the command word mapping with its data class
// and link service code, the fields and their NULs, the pad, the code page.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/bstr.h"
#include "platform/codepage.h"
#include "requests/command_request.h"
#include "requests/rad_buffer.h"
#include "wire_bytes.h"

using namespace request_test;

namespace {

// The request as Write leaves it (host order), and as it goes to the link.
struct Built {
  // The bytes exactly as Write left them, before the byte-order turn done by celox_ram2net.
  std::vector<BYTE> host;
  std::vector<BYTE> sent;
  ULONG service;
};

// The buffer starts filled with 0xEE, so any byte that Write leaves unset shows up in the
// comparison. The turned copy is taken from the host bytes, so the tests can check both forms.
Built Build(BSTR cmd, BSTR url, BSTR property, BSTR data, ULONG cid) {
  const CommandRequest request(cmd, url, property, data);
  Built built{std::vector<BYTE>(request.Size(), 0xEE), {}, request.Service()};
  request.Write(built.host.data(), cid);
  built.sent = built.host;
  EXPECT_TRUE(celox_ram2net(built.sent.data(), built.sent.size()));
  return built;
}

// The CComBSTRs free their strings when Build returns, and a null pointer gives a null field.
Built Build(const char16_t* cmd, const char16_t* url, const char16_t* property, const char16_t* data, ULONG cid = 0) {
  CComBSTR c(cmd), u(url), p(property), d(data);
  return Build(c, u, p, d, cid);
}

// Drops the 16-byte header and returns the fields with their NULs as a byte string.
std::string Payload(const std::vector<BYTE>& buffer) {
  return std::string(buffer.begin() + 16, buffer.end());
}

// The 22-byte payload is "QSEND" plus NUL (6), the url plus NUL (11), "abc" plus NUL (4) and the
// final NUL (1). The empty property adds nothing. The header records 26, which is the payload plus
// 4.
TEST(CommandRequest, TheWorkedExampleGoesOutByteForByte) {
  const Built built = Build(u"QSEND", u"/1.2.3.4/A", u"", u"abc", 7);
  Wire sent;
  sent.U8(0x0C).U8(0).U8(0x04).U8(0x01).U8(0).U8(0).U8(0).U8(0x07).Zeros(4);
  sent.U8(0x00).U8(0x1A).U8(0x22).U8(0x02);
  sent.Text("QSEND").U8(0).Text("/1.2.3.4/A").U8(0).Text("abc").U8(0).U8(0);
  ASSERT_EQ(sent.Size(), 38u);
  EXPECT_EQ(built.sent, sent.Bytes());
  EXPECT_EQ(built.service, 0x1002u);
}

// Both tests build the same request. Their text bytes match, so the turn changes only header
// words.
TEST(CommandRequest, TheWorkedExampleIsBuiltInHostOrderBeforeItIsTurned) {
  const Built built = Build(u"QSEND", u"/1.2.3.4/A", u"", u"abc", 7);
  Wire host(Order::kHost);
  host.Head(12, 4, 1, 7).U16(26).U8(0x22).U8(0x02);
  host.Text("QSEND").U8(0).Text("/1.2.3.4/A").U8(0).Text("abc").U8(0).U8(0);
  EXPECT_EQ(built.host, host.Bytes());
}

struct WordCase {
  const char16_t* cmd;
  const char16_t* word;
  CommandData data;
  ULONG service;
};

// Case matters per word. "READ" in any case becomes a binary GET on 0x201. Only the all-capital
// "WRITE" becomes a binary SET, and only the all-capital "QSEND" gets 0x1002. Every other word is
// upper-cased and sent as text on 0x202, so "qsend" goes out as QSEND on 0x202.
TEST(CommandRequest, CommandWordsMapByTheTable) {
  const WordCase cases[] = {
      {u"READ", u"GET", CommandData::kBinary, 0x201},   {u"read", u"GET", CommandData::kBinary, 0x201},
      {u"Read", u"GET", CommandData::kBinary, 0x201},   {u"rEaD", u"GET", CommandData::kBinary, 0x201},
      {u"WRITE", u"SET", CommandData::kBinary, 0x201},  {u"write", u"WRITE", CommandData::kText, 0x202},
      {u"Write", u"WRITE", CommandData::kText, 0x202},  {u"QSEND", u"QSEND", CommandData::kText, 0x1002},
      {u"qsend", u"QSEND", CommandData::kText, 0x202},  {u"GET", u"GET", CommandData::kText, 0x202},
      {u"get", u"GET", CommandData::kText, 0x202},      {u"SET", u"SET", CommandData::kText, 0x202},
      {u"READX", u"READX", CommandData::kText, 0x202},  {u"\u00e4bc", u"\u00c4BC", CommandData::kText, 0x202},
  };
  for (const WordCase& c : cases) {
    SCOPED_TRACE(WideToUtf8(c.cmd));
    const CommandWord word = MapCommandWord(c.cmd);
    EXPECT_EQ(word.word, c.word);
    EXPECT_EQ(word.data, c.data);
    EXPECT_EQ(word.service, c.service);
  }
}

// The seven raw bytes go out unchanged, followed by the field's NUL and the final NUL. The null
// property adds no field.
TEST(CommandRequest, BinaryDataTravelsAsTheStringsRawBytesZerosIncluded) {
  const char raw[] = {'A', 0, 0, 'B', 0, '\xff', 0};  // odd byte length, zeros inside and at the end
  CComBSTR cmd(u"Read"), url(u"/c/x"), data = CComBSTR::Attach(SysAllocStringByteLen(raw, sizeof raw));
  const Built built = Build(cmd, url, nullptr, data, 0);
  EXPECT_EQ(built.service, 0x201u);
  EXPECT_EQ(Payload(built.sent), std::string("GET\0/c/x\0", 9) + std::string(raw, sizeof raw) + std::string(1, '\0') +
                                      std::string(1, '\0'));
  EXPECT_EQ(built.sent.size(), 16u + 3 + 4 + sizeof raw + 3 + 1);
}

// Each character becomes one code-page byte, and U+4E00, which the code page cannot hold, becomes
// '?'.
TEST(CommandRequest, TextDataGoesThroughTheAnsiCodePage) {
  const Built built = Build(u"SETVAL", u"/c/x", u"p", u"\u20ac\u00e9\u4e00z");
  EXPECT_EQ(Payload(built.sent), std::string("SETVAL\0/c/x\0p\0\x80\xe9?z\0\0", 20));
}

// The word is upper-cased before narrowing, so U+00E4 arrives as 0xC4.
TEST(CommandRequest, WordUrlAndPropertyAreNarrowedOneBytePerCharacter) {
  const Built built = Build(u"\u00e4bc", u"/c/\u00e9\u4e00", u"\u0152", nullptr);
  EXPECT_EQ(Payload(built.sent), std::string("\xc4" "BC\0/c/\xe9?\0\x8c\0\0", 13));
}

TEST(CommandRequest, EmptyAndNullFieldsAreLeftOutWithTheirNul) {
  struct Case {
    const char16_t* property;
    const char16_t* data;
    std::string payload;
  };
  const Case cases[] = {
      {u"", u"v", std::string("CMD\0/u\0v\0\0", 10)},
      {nullptr, u"v", std::string("CMD\0/u\0v\0\0", 10)},
      {u"p", u"", std::string("CMD\0/u\0p\0\0", 10)},
      {nullptr, nullptr, std::string("CMD\0/u\0\0", 8)},
  };
  for (const Case& c : cases) {
    const Built built = Build(u"cmd", u"/u", c.property, c.data);
    EXPECT_EQ(Payload(built.sent), c.payload);
    EXPECT_EQ(built.sent.size(), 16 + c.payload.size());
  }
  // A BSTR of zero bytes counts as empty, the same as a null one: no data field and no NUL.
  CComBSTR cmd(u"cmd"), url(u"/u"), empty = CComBSTR::Attach(SysAllocStringByteLen(nullptr, 0));
  EXPECT_EQ(Payload(Build(cmd, url, nullptr, empty, 0).sent), std::string("CMD\0/u\0\0", 8));
}

// Byte 13 records the payload plus 4, and byte 14 changes with the pad to the next multiple of
// four. For example, 21 bytes need 3 and give 0x23, while 24 need none and give 0x20. The buffer
// still ends right after the payload.
TEST(CommandRequest, EachPadValueIsRecordedAndNoFillerIsCarried) {
  // Payload = 4 ("GET" + NUL) + 3 ("/u" + NUL) + data + NUL + final NUL.
  const struct {
    const char16_t* data;
    size_t payload;
    BYTE headerByte;
  } cases[] = {{u"123456789012", 21, 0x23},
               {u"1234567890123", 22, 0x22},
               {u"12345678901234", 23, 0x21},
               {u"123456789012345", 24, 0x20}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    CComBSTR cmd(u"GET"), url(u"/u"), data(c.data);
    EXPECT_EQ(CommandRequest(cmd, url, nullptr, data).PayloadLength(), c.payload);
    const Built built = Build(u"GET", u"/u", nullptr, c.data);
    ASSERT_EQ(built.sent.size(), 16 + c.payload);
    EXPECT_EQ(built.sent[12], 0);
    EXPECT_EQ(built.sent[13], c.payload + 4);
    EXPECT_EQ(built.sent[14], c.headerByte);
    EXPECT_EQ(built.sent[15], 0x02);
  }
}

// The four characters count 8 under READ, which is binary and counted in bytes, and 4 under QSEND,
// which is text and counted in characters.
TEST(CommandRequest, DataLengthCountsBytesOfBinaryAndCharactersOfText) {
  CComBSTR data(u"abcd");  // 4 characters, 8 bytes
  EXPECT_EQ(CommandRequest(CComBSTR(u"READ"), nullptr, nullptr, data).DataLength(), 8u);
  EXPECT_EQ(CommandRequest(CComBSTR(u"QSEND"), nullptr, nullptr, data).DataLength(), 4u);
  EXPECT_EQ(CommandRequest(CComBSTR(u"QSEND"), nullptr, nullptr, nullptr).DataLength(), 0u);
}

}  // namespace
