/*
 * Reads the RAD requests the server sends and builds the event, IPC and sub-answer buffers sent
 * back. ReadRequest turns a buffer to host order in place and lists views of its items;
 * ReadCommand, ReadUnsubscribe, ReadSubscribe and ReadIpcMessage each parse one such item payload,
 * the first three as NUL-ended text fields and the last by fixed offsets. Each builder sizes a
 * zeroed buffer, writes the head and items in host order with pads to 4 bytes, then passes it
 * through ToNetwork, so an empty result means the conversion failed.
 */
#include "tools/sim/sim_rad.h"

#include <charconv>
#include <cstring>
#include <optional>

namespace {

std::string_view View(const BYTE* data, size_t size) { return {reinterpret_cast<const char*>(data), size}; }

// The NUL-terminated fields of a payload; nullopt when its last byte is not a NUL.
std::optional<std::vector<std::string_view>> SplitFields(std::string_view payload) {
  // Because the last byte is a NUL, every find below succeeds and nul is never npos; "A\0\0"
  // splits into "A" and "".
  if (payload.empty() || payload.back() != '\0') return std::nullopt;
  std::vector<std::string_view> fields;
  size_t start = 0;
  while (start < payload.size()) {
    const size_t nul = payload.find('\0', start);
    fields.push_back(payload.substr(start, nul - start));
    start = nul + 1;
  }
  return fields;
}

// Signed decimal that fits a LONG, nothing else around it.
bool ParseLong(std::string_view text, LONG* out) {
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, *out);
  // ptr == end rejects trailing text such as "12x", and std::from_chars itself takes no leading
  // '+' or spaces, so "-5" parses and "+5" does not.
  return !text.empty() && ec == std::errc{} && ptr == end;
}

// Cuts the next NUL-terminated field off the front of *rest; false without a NUL.
bool TakeField(std::string_view* rest, std::string* field) {
  const size_t nul = rest->find('\0');
  if (nul == std::string_view::npos) return false;
  field->assign(rest->substr(0, nul));
  rest->remove_prefix(nul + 1);
  return true;
}

// For an item length of 13 this gives 3, and for 12 it gives 0 rather than 4.
size_t PadOf(size_t itemLength) { return (4 - itemLength % 4) % 4; }

// Converts a buffer built in host order; every builder here writes valid items.
std::vector<BYTE> ToNetwork(std::vector<BYTE> buffer) {
  if (!celox_ram2net(buffer.data(), buffer.size())) return {};
  return buffer;
}

void PutText(BYTE* at, std::string_view text) {
  if (!text.empty()) std::memcpy(at, text.data(), text.size());
}

}  // namespace

bool ReadRequest(std::vector<BYTE>* buffer, RadRequest* out) {
  BYTE* data = buffer->data();
  // Items are read only after the conversion, and their views point into *buffer, so the caller
  // must keep it alive and unchanged while using them.
  if (!celox_ram2host(data, buffer->size())) return false;
  out->kind = data[2];
  out->items.clear();
  size_t offset = RadFirstItemOffset(data);
  for (BYTE i = 0; i < RadItemCount(data); ++i) {
    const RadItem item = RadItemAt(data, offset);
    out->items.push_back({item.type, View(data + item.PayloadOffset(), item.PayloadSize())});
    offset = item.NextOffset();
  }
  return true;
}

bool ReadCommand(std::string_view payload, RadCommand* out) {
  if (payload.empty() || payload.back() != '\0') return false;
  // With the final NUL stripped, each field takes its own NUL: "GET\0u\0p\0d\0\0" gives word GET,
  // url u, property p, and leaves "d\0" for the data.
  std::string_view rest = payload.substr(0, payload.size() - 1);
  *out = RadCommand{};
  if (!TakeField(&rest, &out->word) || out->word.empty()) return false;
  if (!rest.empty() && !TakeField(&rest, &out->url)) return false;
  if (!rest.empty() && !TakeField(&rest, &out->property)) return false;
  if (rest.empty()) return true;
  // The data keeps its own NUL at the end; everything before it, NULs included, is the data.
  if (rest.back() != '\0') return false;
  out->data.assign(rest.substr(0, rest.size() - 1));
  return true;
}

bool ReadUnsubscribe(std::string_view payload, RadUnsubscribe* out) {
  const auto fields = SplitFields(payload);
  if (!fields || fields->size() < 4 || fields->size() > 5) return false;
  const std::vector<std::string_view>& f = *fields;
  const size_t n = f.size();
  // Counting from the end keeps the optional url at f[1]: "UNSUBSCRIBE\0url\0\0" "5\0\0" splits
  // into five fields, the form without a url into four.
  if (f[0] != "UNSUBSCRIBE" || !f[n - 1].empty() || !f[n - 3].empty()) return false;
  // An empty url would look like the separator, so a five-field form with one is rejected.
  if (n == 5 && f[1].empty()) return false;
  out->url.assign(n == 5 ? f[1] : std::string_view{});
  return ParseLong(f[n - 2], &out->eventId);
}

bool ReadSubscribe(std::string_view payload, RadSubscribe* out) {
  const auto fields = SplitFields(payload);
  if (!fields || fields->size() < 5 || fields->size() > 8) return false;
  const std::vector<std::string_view>& f = *fields;
  const size_t n = f.size();
  // Five fields mean no names and eight mean all three; f[n-4] is the empty separator and f[n-3]
  // the no-data flag.
  if (f[0] != "SUBSCRIBE" || !f[n - 1].empty() || !f[n - 4].empty()) return false;
  if (f[n - 3] != "0" && f[n - 3] != "1") return false;
  *out = RadSubscribe{};
  out->noData = f[n - 3] == "1";
  if (!ParseLong(f[n - 2], &out->pollTime)) return false;
  std::string* names[] = {&out->url, &out->property, &out->argument};
  // Names fill url, property and argument in that order, so six fields set only the url; empty
  // names are rejected because left-out ones are simply absent.
  for (size_t i = 1; i < n - 4; ++i) {
    if (f[i].empty()) return false;
    names[i - 1]->assign(f[i]);
  }
  return true;
}

bool ReadIpcMessage(std::string_view payload, RadIpcMessage* out) {
  // The body length comes from the payload size; bytes 1 and 12 to 15, where BuildIpcBuffer writes
  // the body size, are not read.
  if (payload.size() < kIpcWireHeader) return false;
  const auto* wire = reinterpret_cast<const BYTE*>(payload.data());
  out->serviceClass = wire[0];
  out->msgType = LoadU16(wire + 2);
  out->sid = LoadU16(wire + 4);
  out->did = LoadU16(wire + 6);
  out->cmd = LoadU16(wire + 8);
  out->userDef = LoadU16(wire + 10);
  out->destSlot = LoadU32(wire + 16);
  out->uasUid = LoadU32(wire + 20);
  out->userData = LoadU32(wire + 24);
  out->body.assign(payload.substr(kIpcWireHeader));
  return true;
}

std::vector<BYTE> BuildEventBuffer(const std::vector<RadEvent>& events) {
  size_t size = kRadHeaderSize;
  for (const RadEvent& e : events) {
    // This sizing pass has to match the writing pass below: head, 16 fixed bytes and the text
    // clipped to kMaxEventText, padded to a multiple of 4.
    const size_t length = kRadItemHeaderSize + kEventItemFixed + std::min(e.text.size(), kMaxEventText);
    size += length + PadOf(length);
  }
  std::vector<BYTE> buffer(size, 0);
  // The count is stored in one byte, which is why callers keep to kMaxEventsPerBuffer events.
  BuildRadHeader(buffer.data(), kRadKindSingle, static_cast<BYTE>(events.size()), 0);
  size_t offset = kRadHeaderSize;
  for (const RadEvent& e : events) {
    const std::string_view text = std::string_view(e.text).substr(0, kMaxEventText);
    BYTE* item = buffer.data() + offset;
    // The pad returned here steps the offset to the next item, so it has to agree with PadOf in
    // the sizing pass for the items to fill the buffer exactly.
    const BYTE pad = BuildRadItemHeader(item, kEventItemFixed + text.size(), kRadItemEventData);
    BYTE* payload = item + kRadItemHeaderSize;
    StoreU32(payload, static_cast<ULONG>(e.status));
    StoreU32(payload + 4, e.eventId);
    StoreU32(payload + 8, e.time.dwLowDateTime);
    StoreU32(payload + 12, e.time.dwHighDateTime);
    PutText(payload + kEventItemFixed, text);
    offset += kRadItemHeaderSize + kEventItemFixed + text.size() + pad;
  }
  return ToNetwork(std::move(buffer));
}

std::vector<BYTE> BuildIpcBuffer(const RadIpcMessage& message) {
  const size_t payloadSize = kIpcWireHeader + message.body.size();
  std::vector<BYTE> buffer(kRadHeaderSize + kRadItemHeaderSize + payloadSize, 0);
  BuildRadHeader(buffer.data(), kRadKindIpcMessage, 1, 0);
  BuildRadItemHeader(buffer.data() + kRadHeaderSize, payloadSize, kRadItemIpc);
  BYTE* wire = buffer.data() + kRadHeaderSize + kRadItemHeaderSize;
  wire[0] = message.serviceClass;
  StoreU16(wire + 2, message.msgType);
  StoreU16(wire + 4, message.sid);
  StoreU16(wire + 6, message.did);
  StoreU16(wire + 8, message.cmd);
  StoreU16(wire + 10, message.userDef);
  StoreU32(wire + 12, static_cast<ULONG>(message.body.size()));
  StoreU32(wire + 16, message.destSlot);
  StoreU32(wire + 20, message.uasUid);
  StoreU32(wire + 24, message.userData);
  PutText(wire + kIpcWireHeader, message.body);
  return ToNetwork(std::move(buffer));
}

std::vector<BYTE> BuildSubAnswers(const std::vector<RadSubAnswer>& answers) {
  // Built behind a RAD head so that celox_ram2net turns the items; the head is then
  // dropped, since the answer carries the items alone.
  std::vector<BYTE> buffer(kRadHeaderSize, 0);
  BuildRadHeader(buffer.data(), kRadKindMultiSubscription, static_cast<BYTE>(answers.size()), 0);
  for (const RadSubAnswer& answer : answers) {
    // The text is followed by one NUL; resize fills with zeros, which supplies that NUL and the
    // padding.
    const size_t used = kRadItemHeaderSize + 4 + answer.text.size() + 1;
    const size_t length = used + PadOf(used);
    const size_t offset = buffer.size();
    buffer.resize(offset + length, 0);
    // The payload length passed here already includes the padding, so the item header's own pad
    // comes out 0, as the header file describes.
    BuildRadItemHeader(buffer.data() + offset, length - kRadItemHeaderSize, kRadItemNumeric);
    BYTE* payload = buffer.data() + offset + kRadItemHeaderSize;
    StoreU32(payload, static_cast<ULONG>(answer.status));
    PutText(payload + 4, answer.text);
  }
  buffer = ToNetwork(std::move(buffer));
  // An empty buffer means the conversion failed; it is returned as it is, since slicing off the
  // head would run past its end.
  if (buffer.empty()) return buffer;
  return {buffer.begin() + kRadHeaderSize, buffer.end()};
}
