// The controller link's framing: what goes on the wire byte by byte, that every
// frame survives a round trip however the bytes are cut, and that malformed input
// is refused as early as it can be seen, without waiting for or allocating a body.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "components/link_protocol.h"

namespace lp = link_protocol;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Appends b to a copy of a, so calls nest, as in Concat(Concat(header, fields), buffer), and
// neither argument is changed.
Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes Header(std::uint8_t type, std::uint32_t length) {
  // Builds the 8-byte header the decoder expects: magic 0xA5, frame version 1, the type, a zero
  // flags byte, then the body length as a 32-bit big-endian number, so Header(3, 20) gives A5 01
  // 03 00 00 00 00 14. It checks nothing and can state any length, which the malformed cases rely
  // on.
  return {0xA5, 0x01, type, 0x00, static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
          static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
}

// A byte pattern that changes from byte to byte and wraps modulo 256. With seed 1 it runs 1, 38,
// 75, 112, and so on, so a shifted, dropped or doubled byte fails the comparison. The same size
// and seed always give equal buffers.
Bytes Rad(std::size_t size, std::uint8_t seed) {
  Bytes rad(size);
  for (std::size_t i = 0; i < size; ++i) rad[i] = static_cast<std::uint8_t>(seed + i * 37);
  return rad;
}

// Decodes everything in bytes, fed in pieces of `step`; the frames, and the last result.
struct Decoded {
  // Every frame the decoder handed out, in order.
  std::vector<lp::Frame> frames;
  // The result of the last Next. It stays kNeedMore when bytes is empty, and input that ends
  // cleanly leaves it kNeedMore as well.
  lp::FrameDecoder::Result last = lp::FrameDecoder::Result::kNeedMore;
  // Read from the decoder after the loop, so it is kNone unless a fault was seen.
  lp::FrameError error = lp::FrameError::kNone;
};

// Feeds at most step bytes at a time and drains every ready frame after each piece, so a frame
// split across pieces comes out only once its last piece is in. The loop stops at the first
// kError, and bytes after the fault are never fed.
Decoded DecodeAll(const Bytes& bytes, std::size_t step) {
  lp::FrameDecoder decoder;
  Decoded out;
  for (std::size_t at = 0; at < bytes.size(); at += step) {
    // The last piece is shorter when step does not divide the size: 10 bytes in steps of 3 are fed
    // as 3, 3, 3 and 1.
    decoder.Feed(bytes.data() + at, std::min(step, bytes.size() - at));
    lp::Frame frame;
    while ((out.last = decoder.Next(&frame)) == lp::FrameDecoder::Result::kFrame) out.frames.push_back(frame);
    if (out.last == lp::FrameDecoder::Result::kError) break;
  }
  out.error = decoder.error();
  return out;
}

// Compares by encoding both frames, so every field that reaches the wire takes part without a
// field list per type. The type name goes into the failure message.
void ExpectSameFrame(const lp::Frame& a, const lp::Frame& b) {
  EXPECT_EQ(a.type, b.type);
  EXPECT_EQ(lp::Encode(a), lp::Encode(b)) << lp::FrameTypeName(a.type);
}

// One frame of each of the seven types, some twice at their edges. These include strings of 255
// bytes and a non-ASCII byte passed through as it is. There is also a 70000-byte request whose
// length needs more than 16 bits, the largest tag, a negative status, and reply data that is empty
// or holds NULs.
std::vector<lp::Frame> OneOfEach() {
  return {
      lp::HelloFrame(4000, 16000),
      lp::HelloReplyFrame("ctrl-1", "Cell 3 \x80", 5, 2),
      lp::HelloReplyFrame(std::string(255, 'S'), std::string(255, 'N'), 0xFFFF, 0),
      lp::RequestFrame(1, 0x202, Rad(12, 1).data(), 12),
      lp::RequestFrame(0xFFFFFFFFu, 0x1001, Rad(70000, 2).data(), 70000),
      lp::ReplyFrame(7, static_cast<std::int32_t>(0xC0040402u), 3, {}),
      lp::ReplyFrame(8, 0, 0, {0x00, 0xFF, 0x80, 0x41, 0x00}),
      lp::EventFrame(7, Rad(12, 3)),
      lp::EventFrame(0x202, Rad(4096, 4)),
      lp::KeepaliveFrame(),
      lp::ByeFrame(),
  };
}

// --- Bytes on the wire --------------------------------------------------------------

TEST(LinkProtocol, HelloAndHelloReplyEncodeAsTheDocumentShows) {
  // Body length 0x0C = 12: four fixed bytes, then 4000 = 0x0FA0 and 16000 = 0x3E80 as 32-bit
  // big-endian numbers.
  EXPECT_EQ(lp::Encode(lp::HelloFrame(4000, 16000)),
            (Bytes{0xA5, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x0F, 0xA0,
                   0x00, 0x00, 0x3E, 0x80}));
  // Body length 0x12 = 18. That is 4 fixed bytes, then major 5 and minor 2 as 16-bit numbers. Each
  // string follows as a 16-bit length and its bytes: 2 + 6 for "ctrl-1" and 2 + 0 for the empty
  // name, with no terminator.
  EXPECT_EQ(lp::Encode(lp::HelloReplyFrame("ctrl-1", "", 5, 2)),
            (Bytes{0xA5, 0x01, 0x02, 0x00, 0x00, 0x00, 0x00, 0x12, 0x00, 0x01, 0x00, 0x00, 0x00, 0x05, 0x00, 0x02,
                   0x00, 0x06, 'c', 't', 'r', 'l', '-', '1', 0x00, 0x00}));
}

TEST(LinkProtocol, ReplyCarriesTagStatusCountAndDataBigEndian) {
  // Body length 0x0E = 14: tag, status and count of 4 bytes each, then the 2 data bytes. The
  // negative status shows its sign as the high bit of 0x80.
  EXPECT_EQ(lp::Encode(lp::ReplyFrame(0x01020304, static_cast<std::int32_t>(0x800705B4u), 0x0A0B0C0D, {'T', 'R'})),
            (Bytes{0xA5, 0x01, 0x04, 0x00, 0x00, 0x00, 0x00, 0x0E, 0x01, 0x02, 0x03, 0x04, 0x80, 0x07, 0x05, 0xB4,
                   0x0A, 0x0B, 0x0C, 0x0D, 'T', 'R'}));
}

TEST(LinkProtocol, RequestAndEventPutTheirCodesAheadOfTheBuffer) {
  const Bytes rad = Rad(12, 9);
  // Request body 20 = tag 2 and service 0x1002, 4 bytes each, then the 12 buffer bytes.
  EXPECT_EQ(lp::Encode(lp::RequestFrame(2, 0x1002, rad.data(), rad.size())),
            Concat(Concat(Header(3, 20), {0, 0, 0, 2, 0, 0, 0x10, 0x02}), rad));
  // Event body 16 = the 4-byte service and the 12 bytes.
  EXPECT_EQ(lp::Encode(lp::EventFrame(7, rad)), Concat(Concat(Header(5, 16), {0, 0, 0, 7}), rad));
  // Keepalive and bye are only a header of type 6 or 7 with length 0.
  EXPECT_EQ(lp::Encode(lp::KeepaliveFrame()), Header(6, 0));
  EXPECT_EQ(lp::Encode(lp::ByeFrame()), Header(7, 0));
}

// --- Round trips ------------------------------------------------------------------

TEST(LinkProtocol, EveryFrameSurvivesARoundTripHoweverTheBytesAreCut) {
  const std::vector<lp::Frame> frames = OneOfEach();
  Bytes stream;
  // EncodeFrame appends to stream, so the frames lie back to back as they would on a connection.
  for (const lp::Frame& frame : frames) ASSERT_EQ(lp::EncodeFrame(frame, &stream), lp::FrameError::kNone);
  // The cut sizes are chosen as follows. Step 1 feeds byte by byte, and 3 cuts headers and fields
  // at odd points. Step 8 is one header's worth. Step 4097 straddles the 4096-byte event and the
  // 70000-byte request, and the last step takes the whole stream at once.
  for (std::size_t step : {std::size_t{1}, std::size_t{3}, std::size_t{8}, std::size_t{4097}, stream.size()}) {
    SCOPED_TRACE(step);
    const Decoded decoded = DecodeAll(stream, step);
    // A stream that ends on a frame boundary leaves the decoder asking for more, not in error.
    EXPECT_EQ(decoded.last, lp::FrameDecoder::Result::kNeedMore);
    ASSERT_EQ(decoded.frames.size(), frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i) ExpectSameFrame(decoded.frames[i], frames[i]);
  }
}

TEST(LinkProtocol, DecodedFieldsAreTheEncodedOnes) {
  // One 64-byte piece holds the whole frame, so only the fields are tested here, not the cutting.
  const Decoded hello = DecodeAll(lp::Encode(lp::HelloReplyFrame("SYS", "name", 7, 9)), 64);
  ASSERT_EQ(hello.frames.size(), 1u);
  EXPECT_EQ(hello.frames[0].systemId, "SYS");
  EXPECT_EQ(hello.frames[0].controllerName, "name");
  EXPECT_EQ(hello.frames[0].controllerMajor, 7);
  EXPECT_EQ(hello.frames[0].controllerMinor, 9);
  // HelloReplyFrame fills in the protocol major itself; the test passes only the controller's own
  // version.
  EXPECT_EQ(hello.frames[0].protocolMajor, lp::kProtocolMajor);

  const Decoded reply = DecodeAll(lp::Encode(lp::ReplyFrame(42, -5, 6, {1, 2, 3})), 64);
  ASSERT_EQ(reply.frames.size(), 1u);
  EXPECT_EQ(reply.frames[0].tag, 42u);
  EXPECT_EQ(reply.frames[0].status, -5);
  EXPECT_EQ(reply.frames[0].count, 6u);
  EXPECT_EQ(reply.frames[0].bytes, (Bytes{1, 2, 3}));
}

TEST(LinkProtocol, AFrameOfTheLargestBodyPasses) {
  // The 8 bytes of tag and service plus kMaxBody - 8 buffer bytes make a body of exactly kMaxBody,
  // the longest the decoder accepts.
  const Bytes rad = Rad(lp::kMaxBody - 8, 5);
  const Bytes wire = lp::Encode(lp::RequestFrame(1, 0x201, rad.data(), rad.size()));
  ASSERT_EQ(wire.size(), lp::kHeaderSize + lp::kMaxBody);
  // Fed in 64 KiB pieces, so the frame is assembled from many feeds before it is handed out.
  const Decoded decoded = DecodeAll(wire, 65536);
  ASSERT_EQ(decoded.frames.size(), 1u);
  EXPECT_EQ(decoded.frames[0].bytes, rad);
}

TEST(LinkProtocol, TheDecoderWaitsForTheRestOfAFrameAndKeepsNothingHandedOut) {
  // An 8-byte keepalive followed by a reply of 8 + 14 bytes: 30 bytes in all.
  const Bytes wire = Concat(lp::Encode(lp::KeepaliveFrame()), lp::Encode(lp::ReplyFrame(3, 0, 0, {9, 9})));
  lp::FrameDecoder decoder;
  lp::Frame frame;
  // All but the reply's last byte: the keepalive is complete, the reply is not.
  decoder.Feed(wire.data(), wire.size() - 1);
  ASSERT_EQ(decoder.Next(&frame), lp::FrameDecoder::Result::kFrame);
  EXPECT_EQ(frame.type, lp::FrameType::kKeepalive);
  EXPECT_EQ(decoder.Next(&frame), lp::FrameDecoder::Result::kNeedMore);
  // The keepalive's 8 bytes are let go once it is handed out. What remains is the 21 fed bytes of
  // the reply: 30 - 1 - 8.
  EXPECT_EQ(decoder.Buffered(), wire.size() - 1 - lp::kHeaderSize);
  decoder.Feed(&wire.back(), 1);
  ASSERT_EQ(decoder.Next(&frame), lp::FrameDecoder::Result::kFrame);
  EXPECT_EQ(frame.tag, 3u);
  // Handing out the reply empties the buffer; nothing is kept for frames already returned.
  EXPECT_EQ(decoder.Buffered(), 0u);
  EXPECT_EQ(decoder.Next(&frame), lp::FrameDecoder::Result::kNeedMore);
}

// --- Malformed input --------------------------------------------------------------

struct MalformedCase {
  // Shown by SCOPED_TRACE when a case fails.
  const char* name;
  Bytes bytes;
  // The fault the decoder must report for these bytes.
  lp::FrameError error;
};

// Builds a hello reply body whose string lengths may disagree with the bytes that follow, so each
// length check can be reached on its own. The body is four fixed bytes, major 5 and minor 2. Then
// come the system id length and systemBytes of 'S', then the name length and nameBytes of 'N'.
// HelloReplyBody(40, 1, 0, 0) is 8 + 2 + 1 + 2 = 13 bytes, yet it claims a 40-byte id.
Bytes HelloReplyBody(std::uint16_t systemLength, std::size_t systemBytes, std::uint16_t nameLength,
                     std::size_t nameBytes) {
  Bytes body = {0, 1, 0, 0, 0, 5, 0, 2, static_cast<std::uint8_t>(systemLength >> 8),
                static_cast<std::uint8_t>(systemLength)};
  body.insert(body.end(), systemBytes, 'S');
  body.push_back(static_cast<std::uint8_t>(nameLength >> 8));
  body.push_back(static_cast<std::uint8_t>(nameLength));
  body.insert(body.end(), nameBytes, 'N');
  return body;
}

// Prefixes body with a header that states its true size, so only the faults inside the body
// remain.
Bytes WithBody(std::uint8_t type, const Bytes& body) {
  return Concat(Header(type, static_cast<std::uint32_t>(body.size())), body);
}

// The hello reply's length limits follow from its layout. It has 12 fixed bytes, plus a system id
// of 1 to 255 bytes and a name of 0 to 255. That gives 13 to 522, so 12 and 523 fall outside. The
// body cases are sized within the limits so they reach the field checks: "system id of 256" is 8 +
// 2 + 256 + 2 = 268 bytes.
std::vector<MalformedCase> MalformedCases() {
  return {
      // Header faults: seen from the first 8 bytes.
      {"bad magic", {0xA4, 0x01, 0x06, 0x00, 0, 0, 0, 0}, lp::FrameError::kBadMagic},
      {"frame version 2", {0xA5, 0x02, 0x06, 0x00, 0, 0, 0, 0}, lp::FrameError::kBadVersion},
      {"type 0", Header(0, 0), lp::FrameError::kUnknownType},
      {"type 8", Header(8, 0), lp::FrameError::kUnknownType},
      {"type 255", Header(255, 12), lp::FrameError::kUnknownType},
      {"flags set", {0xA5, 0x01, 0x06, 0x01, 0, 0, 0, 0}, lp::FrameError::kBadFlags},
      {"length 1 MiB + 1", Header(4, lp::kMaxBody + 1), lp::FrameError::kTooLong},
      {"length 4 GiB - 1", Header(3, 0xFFFFFFFFu), lp::FrameError::kTooLong},
      {"keepalive with a body", Header(6, 1), lp::FrameError::kBadLength},
      {"bye with a body", Header(7, 4), lp::FrameError::kBadLength},
      {"hello of 11", Header(1, 11), lp::FrameError::kBadLength},
      {"hello of 13", Header(1, 13), lp::FrameError::kBadLength},
      {"hello reply of 12", Header(2, 12), lp::FrameError::kBadLength},
      {"hello reply of 523", Header(2, 523), lp::FrameError::kBadLength},
      {"request of 19", Header(3, 19), lp::FrameError::kBadLength},
      {"reply of 11", Header(4, 11), lp::FrameError::kBadLength},
      {"event of 15", Header(5, 15), lp::FrameError::kBadLength},
      // Body faults: fields against the body length, and forbidden values.
      {"system id longer than the body", WithBody(2, HelloReplyBody(40, 1, 0, 0)), lp::FrameError::kBadLength},
      {"name longer than the body", WithBody(2, HelloReplyBody(1, 1, 9, 2)), lp::FrameError::kBadLength},
      {"bytes after the name", Concat(Header(2, 14), Concat(HelloReplyBody(1, 1, 0, 0), {0})),
       lp::FrameError::kBadLength},
      {"empty system id", WithBody(2, HelloReplyBody(0, 0, 1, 1)), lp::FrameError::kBadField},
      {"system id of 256", WithBody(2, HelloReplyBody(256, 256, 0, 0)), lp::FrameError::kBadField},
      {"request with tag 0", WithBody(3, Concat({0, 0, 0, 0, 0, 0, 2, 2}, Rad(12, 0))), lp::FrameError::kBadField},
      {"reply with tag 0", WithBody(4, Bytes(12, 0)), lp::FrameError::kBadField},
  };
}

TEST(LinkProtocol, MalformedFramesAreRefusedWithTheirReason) {
  for (const MalformedCase& c : MalformedCases()) {
    SCOPED_TRACE(c.name);
    // Fed whole, so any refusal comes from the content and not from how it was cut.
    const Decoded decoded = DecodeAll(c.bytes, c.bytes.size());
    // No frame may come out of malformed input, not even one ahead of the fault.
    EXPECT_TRUE(decoded.frames.empty());
    EXPECT_EQ(decoded.last, lp::FrameDecoder::Result::kError);
    EXPECT_EQ(decoded.error, c.error) << lp::FrameErrorName(decoded.error);
  }
}

TEST(LinkProtocol, AnEmptySystemIdIsCaughtByItsLengthAlone) {
  // 12 bytes of fixed fields and no strings is below the reply's least length.
  const Decoded decoded = DecodeAll(WithBody(2, HelloReplyBody(0, 0, 0, 0)), 64);
  // Twelve is below the reply's least length of 13, so the length check fires before the field
  // check that refuses an empty id.
  EXPECT_EQ(decoded.error, lp::FrameError::kBadLength);
}

TEST(LinkProtocol, ABadHeaderIsRefusedBeforeAnyOfItsBodyArrives) {
  // The header claims a huge body: the decoder must not wait for it (or reserve room).
  lp::FrameDecoder decoder;
  // A length near 4 GiB, which a decoder that waited for the body would never see complete.
  const Bytes header = Header(4, 0xFFFFFFF0u);
  decoder.Feed(header.data(), header.size());
  lp::Frame frame;
  EXPECT_EQ(decoder.Next(&frame), lp::FrameDecoder::Result::kError);
  EXPECT_EQ(decoder.error(), lp::FrameError::kTooLong);
  // Even the header's own 8 bytes are dropped once it is refused.
  EXPECT_EQ(decoder.Buffered(), 0u);
}

TEST(LinkProtocol, AFailedDecoderStaysFailedAndTakesNoMoreBytes) {
  lp::FrameDecoder decoder;
  const Bytes bad = Header(9, 0);
  const Bytes good = lp::Encode(lp::KeepaliveFrame());
  decoder.Feed(bad.data(), bad.size());
  lp::Frame frame;
  ASSERT_EQ(decoder.Next(&frame), lp::FrameDecoder::Result::kError);
  // Bytes fed after a fault are discarded, not buffered.
  decoder.Feed(good.data(), good.size());
  EXPECT_EQ(decoder.Buffered(), 0u);
  EXPECT_EQ(decoder.Next(&frame), lp::FrameDecoder::Result::kError);
  // The first fault stays the reported one: the good keepalive neither clears nor replaces it.
  EXPECT_EQ(decoder.error(), lp::FrameError::kUnknownType);
}

TEST(LinkProtocol, FramesBeforeAFaultAreHandedOutFirst) {
  // A keepalive, an event with a 16-byte body, then a keepalive header claiming 2 body bytes,
  // which no keepalive may have.
  const Bytes stream = Concat(Concat(lp::Encode(lp::KeepaliveFrame()), lp::Encode(lp::EventFrame(7, Rad(12, 0)))),
                              Header(6, 2));
  const Decoded decoded = DecodeAll(stream, stream.size());
  ASSERT_EQ(decoded.frames.size(), 2u);
  EXPECT_EQ(decoded.frames[1].type, lp::FrameType::kEvent);
  // Both good frames are out before the decoder reports the fault that follows them.
  EXPECT_EQ(decoded.error, lp::FrameError::kBadLength);
}

TEST(LinkProtocol, TheEncoderRefusesWhatTheDecoderWouldRefuse) {
  struct Case {
    const char* name;
    lp::Frame frame;
    lp::FrameError error;
  };
  // A type value outside the seven known ones, made by a cast; its other fields keep their
  // defaults.
  lp::Frame unknown;
  unknown.type = static_cast<lp::FrameType>(9);
  // Seven bytes more than the largest request buffer: with tag and service, the body is kMaxBody +
  // 1.
  const Bytes big = Rad(lp::kMaxBody - 7, 0);
  const Case cases[] = {
      {"request with tag 0", lp::RequestFrame(0, 0x202, Rad(12, 0).data(), 12), lp::FrameError::kBadField},
      {"reply with tag 0", lp::ReplyFrame(0, 0, 0, {}), lp::FrameError::kBadField},
      {"empty system id", lp::HelloReplyFrame("", "x", 1, 1), lp::FrameError::kBadField},
      {"name of 256", lp::HelloReplyFrame("s", std::string(256, 'n'), 1, 1), lp::FrameError::kBadField},
      {"request of 11 bytes", lp::RequestFrame(1, 0x202, Rad(11, 0).data(), 11), lp::FrameError::kBadLength},
      {"event of 11 bytes", lp::EventFrame(7, Rad(11, 0)), lp::FrameError::kBadLength},
      {"request above the limit", lp::RequestFrame(1, 0x202, big.data(), big.size()), lp::FrameError::kTooLong},
      {"unknown type", unknown, lp::FrameError::kUnknownType},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A byte already in out shows that a refused frame appends nothing, not even a partial header.
    Bytes out = {0x55};
    EXPECT_EQ(lp::EncodeFrame(c.frame, &out), c.error);
    EXPECT_EQ(out, Bytes{0x55});
    // Encode shows a refusal only as an empty result.
    EXPECT_TRUE(lp::Encode(c.frame).empty());
  }
}

TEST(LinkProtocol, EachSideMaySendOnlyItsOwnFrames) {
  struct Case {
    lp::FrameType type;
    bool client;
    bool controller;
  };
  // Hello and request may come only from the client, and hello reply, reply and event only from
  // the controller. Keepalive and bye may come from either side.
  const Case cases[] = {
      {lp::FrameType::kHello, true, false},     {lp::FrameType::kHelloReply, false, true},
      {lp::FrameType::kRequest, true, false},   {lp::FrameType::kReply, false, true},
      {lp::FrameType::kEvent, false, true},     {lp::FrameType::kKeepalive, true, true},
      {lp::FrameType::kBye, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(lp::FrameTypeName(c.type));
    EXPECT_EQ(lp::AllowedFrom(c.type, lp::Side::kClient), c.client);
    EXPECT_EQ(lp::AllowedFrom(c.type, lp::Side::kController), c.controller);
  }
}

}  // namespace
