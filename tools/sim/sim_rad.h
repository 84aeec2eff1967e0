// The controller's side of RAD buffers (requests/rad_buffer.h): reading the requests
// the server sends and building what the controller sends back. A received request
// is turned to host order by celox_ram2host before anything here reads it; every
// buffer built here is turned to network order by celox_ram2net before it leaves.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/filetime.h"
#include "platform/hresult.h"
#include "requests/rad_buffer.h"

// An event item holds status, event id and time stamp before its text.
constexpr size_t kEventItemFixed = 16;
constexpr size_t kMaxEventText = kRadMaxPayload - kEventItemFixed;
constexpr size_t kIpcWireHeader = 28;

struct RadRequestItem {
  BYTE type;
  std::string_view payload;  // inside the request's buffer
};

// A request in host order. Its items view the buffer it was read from.
struct RadRequest {
  BYTE kind = 0;
  std::vector<RadRequestItem> items;
};

// Turns `buffer` to host order in place and lists its items. false: malformed.
bool ReadRequest(std::vector<BYTE>* buffer, RadRequest* out);

// A command item (type 1): word, url, property and data, each non-empty one ended by
// a NUL, and a NUL at the end. Word, url and property end at their first NUL; the data
// is everything between the property's NUL and the last two bytes (its own NUL and
// the final one), so binary data may hold NULs. An empty property cannot be told from
// a missing one: with three fields the third is the property.
struct RadCommand {
  std::string word;
  std::string url;
  std::string property;
  std::string data;
};
bool ReadCommand(std::string_view payload, RadCommand* out);

// The UNSUBSCRIBE form of a command item: "UNSUBSCRIBE", the url if any, an empty
// field, the event id in signed decimal, the final NUL.
struct RadUnsubscribe {
  std::string url;
  LONG eventId = 0;
};
bool ReadUnsubscribe(std::string_view payload, RadUnsubscribe* out);

// A SUBSCRIBE item (type 3): "SUBSCRIBE", up to three of url, property and argument
// (in that order, empty ones left out), an empty field, the no-data flag, the poll
// time, the final NUL.
struct RadSubscribe {
  std::string url;
  std::string property;
  std::string argument;
  bool noData = false;
  LONG pollTime = 0;
};
bool ReadSubscribe(std::string_view payload, RadSubscribe* out);

// An IPC item (type 7): the 28-byte wire header and the body.
struct RadIpcMessage {
  BYTE serviceClass = 0;
  USHORT msgType = 0;
  USHORT sid = 0;
  USHORT did = 0;
  USHORT cmd = 0;
  USHORT userDef = 0;
  ULONG destSlot = 0;
  ULONG uasUid = 0;
  ULONG userData = 0;
  std::string body;  // the wire header's bodySize field is written from its length
};
bool ReadIpcMessage(std::string_view payload, RadIpcMessage* out);

// One type-4 item of an event buffer; the text is cut to kMaxEventText bytes.
struct RadEvent {
  HRESULT status = S_OK;
  ULONG eventId = 0;
  FILETIME time{};
  std::string text;
};
// An event buffer (kind 4, cid 0) holding `events` in order, at most 255.
constexpr int kMaxEventsPerBuffer = 255;
std::vector<BYTE> BuildEventBuffer(const std::vector<RadEvent>& events);
// An IPC buffer (kind 9, cid 0) with one IPC item.
std::vector<BYTE> BuildIpcBuffer(const RadIpcMessage& message);

// The sub-answers of a multi-subscription answer of more than one item: one item each,
// in request order, holding the status (u32) and the answer text with a NUL. Each
// item is filled with NULs up to a multiple of 4 bytes, so that its pad is 0 and its
// payload starts right after its header however the reader steps. The items are in
// network order, like every RAD buffer on the link.
struct RadSubAnswer {
  HRESULT status = S_OK;
  std::string text;
};
std::vector<BYTE> BuildSubAnswers(const std::vector<RadSubAnswer>& answers);
