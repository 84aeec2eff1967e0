/*
 * Answers each request of the simulated controller and pushes item changes as event buffers to the
 * clients that subscribed to them. Handle checks that the sender is attached, decodes the request
 * and routes it by service code: multi-subscriptions go to Multi, IPC messages to Ipc, and the
 * command services to Single, which splits subscribe items from the GET, SET, UNSUBSCRIBE and
 * QSEND commands. Every value change from SET, SetValue or a timer goes through Change and then
 * PushChange, which hands one buffer per subscribed client to the EventSink; PushEvents batches
 * many items instead. Per-client state is the set of subscribed event ids and the set of open
 * proxy slots, kept in clients_ from Attach to Detach.
 */
#include "tools/sim/sim_controller.h"

#include <charconv>
#include <cstdio>

namespace {

// The marker Qsend looks for near the end of a command's data; the slot number must follow it
// directly.
constexpr std::string_view kSlotSuffix = " -ProxySlotId ";
// An UNSUBSCRIBE that carries both this id and kUnsubscribeAllUrl clears every subscription of the
// client, instead of removing one event id.
constexpr LONG kUnsubscribeAllId = -15;
constexpr std::string_view kUnsubscribeAllUrl = "/xxx/";
// The answer text for every failed subscription: an unreadable payload, an unknown item, or a
// non-subscribe item inside a multi-subscription.
constexpr char kFailedSubscription[] = "ERROR 0 0";

// Ten blank-separated fields, the odd ones labels of at most 7 characters.
std::string CredentialsText(const SimConfig& c) {
  char numbers[96];
  std::snprintf(numbers, sizeof numbers, " -maxmsg %lu -option %lu -limit %lu",
                static_cast<unsigned long>(c.maxMessageSize), static_cast<unsigned long>(c.optionWord),
                static_cast<unsigned long>(c.secondLimit));
  // For example, user "u", password "p" and the numbers 1, 2 and 3 give "-user u -pwd p -maxmsg 1
  // -option 2 -limit 3".
  return "-user " + c.user + " -pwd " + c.password + numbers;
}

bool IsCredentialsRequest(const RadCommand& command) {
  // Both parts are case-folded, so "/controller" with "celoxpwd" also matches. Get checks this
  // before the item store, so an item with the same key is never reached by GET.
  return FoldCase(UrlPastAddress(command.url)) == "/CONTROLLER" && FoldCase(command.property) == "CELOXPWD";
}

// Timer items may only hold such values, so that NextCount can move them on. An empty value
// passes, "12" passes, and "12a" or "-1" fail. A digit string too long for 64 bits also passes,
// because from_chars still consumes all of it.
bool IsCounter(std::string_view value) {
  unsigned long long n = 0;
  const char* end = value.data() + value.size();
  return value.empty() || std::from_chars(value.data(), end, n).ptr == end;
}

// Only leading digits count: "41" gives "42" and "7x" gives "8". An empty value, a value with no
// leading digits, or a value too large leaves n at 0 and gives "1".
std::string NextCount(const std::string& value) {
  unsigned long long n = 0;
  std::from_chars(value.data(), value.data() + value.size(), n);
  return std::to_string(n + 1);
}

// The slot named by a trailing " -ProxySlotId N", if any.
std::optional<ULONG> SlotOf(std::string_view argument) {
  // rfind makes the last marker count. "a -ProxySlotId 3" gives 3. "-ProxySlotId 3" with no text
  // before it, "… -ProxySlotId 3 x", and a number too large for ULONG all give nullopt.
  const size_t at = argument.rfind(kSlotSuffix);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view digits = argument.substr(at + kSlotSuffix.size());
  ULONG slot = 0;
  const char* end = digits.data() + digits.size();
  const auto [ptr, ec] = std::from_chars(digits.data(), end, slot);
  if (digits.empty() || ec != std::errc{} || ptr != end) return std::nullopt;
  return slot;
}

}  // namespace

// Each timer keeps the index of its item, not a pointer. For example, an item with timerMs 500
// first changes at now + 500 ms.
SimController::SimController(const SimConfig& config, EventSink* sink, SimClock::time_point now)
    : credentials_(CredentialsText(config)), sink_(sink), items_(config.items) {
  const std::vector<SimItem>& items = items_.Items();
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i].timerMs != 0) timers_.push_back({i, now + std::chrono::milliseconds(items[i].timerMs)});
  }
}

// Attaching an id that is already attached replaces its state with an empty one, dropping its
// subscriptions and slots.
void SimController::Attach(ConnectionId id) { clients_[id] = Client{}; }

void SimController::Detach(ConnectionId id) { clients_.erase(id); }

SimReply SimController::Handle(ConnectionId from, ULONG service, std::vector<BYTE> buffer) {
  const auto client = clients_.find(from);
  // An unknown connection is refused before any decoding. An unreadable request, or one with no
  // items, gets E_INVALIDARG.
  if (client == clients_.end()) return {E_UNEXPECTED};
  RadRequest request;
  if (!ReadRequest(&buffer, &request) || request.items.empty()) return {E_INVALIDARG};
  switch (service) {
    case kLinkServiceMultiSubscription:
      return Multi(client->second, request);
    case kLinkServiceIpcMessage:
      return Ipc(from, client->second, request);
    case kLinkServiceBinaryCommand:
    case kLinkServiceTextCommand:
    case kLinkServiceQsend:
      return Single(client->second, request);
    default:
      return {E_NOTIMPL};
  }
}

SimReply SimController::Single(Client& client, const RadRequest& request) {
  // Only the first item of a single request is used; any others are ignored.
  if (request.kind != kRadKindSingle) return {E_INVALIDARG};
  const RadRequestItem& item = request.items.front();
  if (item.type == kRadItemSubscribe) {
    RadSubAnswer answer = Subscribe(client, item.payload);
    return {answer.status, 0, std::move(answer.text)};
  }
  // A subscription answer travels as reply data with a count of 0.
  if (item.type == kRadItemCommand) return Command(client, item.payload);
  return {E_INVALIDARG};
}

SimReply SimController::Command(Client& client, std::string_view payload) {
  RadCommand command;
  if (!ReadCommand(payload, &command)) return {E_INVALIDARG};
  // Command words are matched exactly and case-sensitively, unlike urls and properties, which the
  // store folds. UNSUBSCRIBE gets the raw payload because it is decoded again by its own reader.
  if (command.word == "GET") return Get(command);
  if (command.word == "SET") return Set(command);
  if (command.word == "UNSUBSCRIBE") return Unsubscribe(client, payload);
  if (command.word == "QSEND") return Qsend(client, command);
  return {E_NOTIMPL};
}

SimReply SimController::Get(const RadCommand& command) {
  if (IsCredentialsRequest(command)) return {S_OK, 0, credentials_};
  // GET uses the command data as the item's argument.
  const SimItem* item = items_.Find({std::string(UrlPastAddress(command.url)), command.property, command.data});
  if (!item) return {kSimNotFound};
  return {S_OK, 0, item->value};
}

SimReply SimController::Set(const RadCommand& command) {
  // SET looks up with an empty argument and uses the data as the new value, so SET reaches only
  // items without an argument.
  SimItem* item = items_.Find({std::string(UrlPastAddress(command.url)), command.property, {}});
  const HRESULT hr = item ? Change(item, command.data) : kSimNotFound;
  // The answer is "TRUE" on success. Otherwise it is empty text with kSimNotFound, or with
  // E_INVALIDARG from Change.
  return {hr, 0, SUCCEEDED(hr) ? "TRUE" : ""};
}

RadSubAnswer SimController::Subscribe(Client& client, std::string_view payload) {
  RadSubscribe subscribe;
  if (!ReadSubscribe(payload, &subscribe)) return {E_INVALIDARG, kFailedSubscription};
  const SimItem* item =
      items_.Find({std::string(UrlPastAddress(subscribe.url)), subscribe.property, subscribe.argument});
  if (!item) return {kSimNotFound, kFailedSubscription};
  // Subscriptions are kept by event id, so subscribing twice, or to two items that share an id,
  // leaves one entry. The client then hears every item carrying that id, and one unsubscribe
  // removes it.
  client.eventIds.insert(item->eventId);
  // Flag bit 0 tells the server that other items may report under the same id.
  const int flags = items_.Shared(item->eventId) ? 1 : 0;
  // Event 7 shared with another item gives "SUBSCRIBED 1 7". An item without data answers
  // kSimSubscribedNoData instead of S_OK.
  return {item->noData ? kSimSubscribedNoData : S_OK,
          "SUBSCRIBED " + std::to_string(flags) + " " + std::to_string(item->eventId)};
}

SimReply SimController::Unsubscribe(Client& client, std::string_view payload) {
  RadUnsubscribe unsubscribe;
  if (!ReadUnsubscribe(payload, &unsubscribe)) return {E_INVALIDARG};
  if (unsubscribe.url == kUnsubscribeAllUrl && unsubscribe.eventId == kUnsubscribeAllId) {
    client.eventIds.clear();
    return {S_OK, 0, "TRUE"};
  }
  // Removing an id that this client has not subscribed to answers kSimNotFound with "FALSE".
  if (client.eventIds.erase(static_cast<ULONG>(unsubscribe.eventId)) == 0) return {kSimNotFound, 0, "FALSE"};
  return {S_OK, 0, "TRUE"};
}

// Only the server's IPC connect and disconnect name a slot. A disconnect is told by
// its property: "Disconnect", or "DiscByProxy" when the server cleans up after a
// client process that has gone; any other property opens the slot.
SimReply SimController::Qsend(Client& client, const RadCommand& command) {
  // The answer is always "TRUE", whether or not a slot is named. Since slots form a set, opening a
  // slot twice or closing a slot that is not open changes nothing.
  const std::optional<ULONG> slot = SlotOf(command.data);
  if (slot) {
    const std::string property = FoldCase(command.property);
    if (property == "DISCONNECT" || property == "DISCBYPROXY") {
      client.slots.erase(*slot);
    } else {
      client.slots.insert(*slot);
    }
  }
  return {S_OK, 0, "TRUE"};
}

SimReply SimController::Multi(Client& client, const RadRequest& request) {
  if (request.kind != kRadKindMultiSubscription) return {E_INVALIDARG};
  std::vector<RadSubAnswer> answers;
  for (const RadRequestItem& item : request.items) {
    // Each item is answered on its own; a non-subscribe item gets the failed answer without
    // stopping the others.
    answers.push_back(item.type == kRadItemSubscribe ? Subscribe(client, item.payload)
                                                     : RadSubAnswer{E_INVALIDARG, kFailedSubscription});
  }
  const auto count = static_cast<ULONG>(answers.size());
  // A single sub-answer travels as the plain answer text with its own status.
  if (count == 1) return {answers.front().status, 1, std::move(answers.front().text)};
  // With two or more sub-answers, the overall status is S_OK even when every one of them failed.
  const std::vector<BYTE> items = BuildSubAnswers(answers);
  return {S_OK, count, std::string(items.begin(), items.end())};
}

// The echo service: the message goes back to the slot that sent it (its sid), from
// the task it was sent to.
SimReply SimController::Ipc(ConnectionId from, const Client& client, const RadRequest& request) {
  RadIpcMessage message;
  const RadRequestItem& item = request.items.front();
  // The request kind, the item type and the message must all be valid before anything is answered.
  if (request.kind != kRadKindIpcMessage || item.type != kRadItemIpc || !ReadIpcMessage(item.payload, &message)) {
    return {E_INVALIDARG};
  }
  const ULONG slot = message.sid;
  // The sender's sid must be a slot that this client opened through QSEND.
  if (client.slots.count(slot) == 0) return {kSimNotFound};
  RadIpcMessage echo = std::move(message);
  // With sid 5 and did 2, the echo carries sid 2, did 5 and destSlot 5.
  echo.sid = echo.did;
  echo.did = static_cast<USHORT>(slot);
  echo.destSlot = slot;
  echo.uasUid = 0;
  // The echo is only queued with the sink here, while the reply is still being returned.
  sink_->PushEvent(from, kLinkServiceInboundIpc, BuildIpcBuffer(echo));
  return {S_OK};
}

HRESULT SimController::SetValue(const ItemKey& key, std::string value) {
  SimItem* item = items_.Find(key);
  return item ? Change(item, std::move(value)) : kSimNotFound;
}

std::optional<std::string> SimController::Value(const ItemKey& key) {
  const SimItem* item = items_.Find(key);
  if (!item) return std::nullopt;
  return item->value;
}

HRESULT SimController::Change(SimItem* item, std::string value) {
  // A value longer than kMaxEventText is refused, and a timer item takes only counter values so
  // that its timer can keep counting. On failure the value stays unchanged and nothing is pushed.
  if (value.size() > kMaxEventText || (item->timerMs != 0 && !IsCounter(value))) return E_INVALIDARG;
  item->value = std::move(value);
  PushChange(*item);
  return S_OK;
}

// Every write pushes, changed or not, as a controller reports each write of a
// variable. An empty value travels as one NUL byte: the server drops empty events.
void SimController::PushChange(const SimItem& item) {
  RadEvent event{item.status, item.eventId, {}, item.value.empty() ? std::string(1, '\0') : item.value};
  CoFileTimeNow(&event.time);
  const std::vector<BYTE> buffer = BuildEventBuffer({event});
  for (const auto& [id, client] : clients_) {
    if (client.eventIds.count(item.eventId) != 0) sink_->PushEvent(id, kSimEventService, buffer);
  }
}

HRESULT SimController::PushEvents(const std::vector<ItemKey>& keys, int rounds, int itemsPerBuffer) {
  // All keys are resolved before any value moves, so a bad key leaves every item unchanged.
  if (rounds < 0 || itemsPerBuffer < 1 || itemsPerBuffer > kMaxEventsPerBuffer) return E_INVALIDARG;
  std::vector<SimItem*> items;
  for (const ItemKey& key : keys) {
    SimItem* item = items_.Find(key);
    if (!item) return kSimNotFound;
    items.push_back(item);
  }
  for (int round = 0; round < rounds; ++round) {
    FILETIME now;
    // Every event of one round shares this timestamp.
    CoFileTimeNow(&now);
    // All items advance before any client is served, so every buffer of a round carries the new
    // values.
    for (SimItem* item : items) item->value = NextCount(item->value);
    for (const auto& [id, client] : clients_) PushBatched(id, client, items, now, static_cast<size_t>(itemsPerBuffer));
  }
  return S_OK;
}

// Items the client has not subscribed to are skipped and do not count toward a buffer. With
// itemsPerBuffer 2 and three subscribed items, two buffers go out, holding 2 items and then 1.
void SimController::PushBatched(ConnectionId to, const Client& client, const std::vector<SimItem*>& items,
                                const FILETIME& time, size_t itemsPerBuffer) {
  std::vector<RadEvent> batch;
  for (const SimItem* item : items) {
    if (client.eventIds.count(item->eventId) == 0) continue;
    batch.push_back({item->status, item->eventId, time, item->value});
    if (batch.size() < itemsPerBuffer) continue;
    sink_->PushEvent(to, kSimEventService, BuildEventBuffer(batch));
    batch.clear();
  }
  if (!batch.empty()) sink_->PushEvent(to, kSimEventService, BuildEventBuffer(batch));
}

// The earliest due time over all timers, found by a linear scan; nullopt when no item has a timer.
std::optional<SimClock::time_point> SimController::NextTimer() const {
  std::optional<SimClock::time_point> next;
  for (const Timer& timer : timers_) {
    if (!next || timer.due < *next) next = timer.due;
  }
  return next;
}

// A due timer fires at most once per call. With a 100 ms period, due at 1000 and now at 1050, the
// next due time is 1100. With now at 1250, 1100 is already past, so the next due time becomes
// 1350.
void SimController::RunTimers(SimClock::time_point now) {
  for (Timer& timer : timers_) {
    if (timer.due > now) continue;
    SimItem& item = items_.Items()[timer.item];
    const auto period = std::chrono::milliseconds(item.timerMs);
    Change(&item, NextCount(item.value));
    timer.due += period;
    if (timer.due <= now) timer.due = now + period;  // fell behind: no burst of catch-up changes
  }
}

int SimController::Subscriptions() const {
  // Ids are counted per client, so the same id subscribed by two clients counts twice.
  size_t n = 0;
  for (const auto& entry : clients_) n += entry.second.eventIds.size();
  return static_cast<int>(n);
}

std::vector<ULONG> SimController::OpenSlots() const {
  // The set merges and sorts the slots, so a slot open on two clients appears once.
  std::set<ULONG> all;
  for (const auto& [id, client] : clients_) all.insert(client.slots.begin(), client.slots.end());
  return {all.begin(), all.end()};
}
