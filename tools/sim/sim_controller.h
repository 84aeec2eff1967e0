// The controller behind the link: its items, what each client has subscribed to and
// which proxy slots it has opened, and the answer to every request. It knows nothing
// of sockets: SimLoop hands it the requests and the comings and goings of clients,
// sends back what it answers, and sends the events it pushes after that answer.
// Used on the simulator's I/O thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tools/sim/sim_config.h"
#include "tools/sim/sim_items.h"
#include "tools/sim/sim_rad.h"

using ConnectionId = std::uint64_t;
using SimClock = std::chrono::steady_clock;

// Answer status of a subscription to an item whose events carry no data.
constexpr HRESULT kSimSubscribedNoData = MakeHr(0x00048004);
// No such item, event id or open proxy slot (HRESULT_FROM_WIN32(ERROR_NOT_FOUND)).
constexpr HRESULT kSimNotFound = MakeHr(0x80070490);
// The link service code of the controller's event buffers (7 would be IPC).
constexpr ULONG kSimEventService = 0x202;

// Where pushed buffers go.
class EventSink {
 public:
  virtual void PushEvent(ConnectionId to, ULONG service, std::vector<BYTE> buffer) = 0;

 protected:
  ~EventSink() = default;
};

struct SimReply {
  SimReply(HRESULT s = S_OK, ULONG c = 0, std::string d = {}) : status(s), count(c), data(std::move(d)) {}

  HRESULT status;
  ULONG count;  // sub-answers of a multi-subscription answer
  std::string data;
};

class SimController {
 public:
  // `sink` outlives the controller. Timer items first change one period after `now`.
  SimController(const SimConfig& config, EventSink* sink, SimClock::time_point now);

  // A client whose HELLO was answered, and its end; its subscriptions and slots go with it.
  void Attach(ConnectionId id);
  void Detach(ConnectionId id);

  // The answer to one REQUEST of an attached client.
  SimReply Handle(ConnectionId from, ULONG service, std::vector<BYTE> buffer);

  // A change made by the simulator's owner: pushes events like a SET.
  // kSimNotFound without such an item, E_INVALIDARG for a value the item cannot take.
  HRESULT SetValue(const ItemKey& key, std::string value);
  std::optional<std::string> Value(const ItemKey& key);
  // A burst of changes for benchmarks: `rounds` times, every item of `keys` moves its
  // value on by one (a decimal counter; any other value starts again at 1), and each
  // client hears the items it subscribed to, in the order of `keys`, in event buffers
  // of up to itemsPerBuffer items. kSimNotFound when a key names no item (nothing
  // changes), E_INVALIDARG for a negative round count or a buffer size outside 1..255.
  HRESULT PushEvents(const std::vector<ItemKey>& keys, int rounds, int itemsPerBuffer);

  std::optional<SimClock::time_point> NextTimer() const;
  // Moves every timer item that is due on by one.
  void RunTimers(SimClock::time_point now);

  // The proxy slots open on all clients, in ascending order.
  std::vector<ULONG> OpenSlots() const;
  // The event ids subscribed now, summed over the clients.
  int Subscriptions() const;

 private:
  struct Client {
    std::set<ULONG> eventIds;
    std::set<ULONG> slots;
  };
  struct Timer {
    size_t item;  // into items_.Items()
    SimClock::time_point due;
  };

  SimReply Single(Client& client, const RadRequest& request);
  SimReply Command(Client& client, std::string_view payload);
  SimReply Get(const RadCommand& command);
  SimReply Set(const RadCommand& command);
  SimReply Unsubscribe(Client& client, std::string_view payload);
  SimReply Qsend(Client& client, const RadCommand& command);
  SimReply Multi(Client& client, const RadRequest& request);
  SimReply Ipc(ConnectionId from, const Client& client, const RadRequest& request);
  RadSubAnswer Subscribe(Client& client, std::string_view payload);
  HRESULT Change(SimItem* item, std::string value);
  void PushChange(const SimItem& item);
  void PushBatched(ConnectionId to, const Client& client, const std::vector<SimItem*>& items, const FILETIME& time,
                   size_t itemsPerBuffer);

  const std::string credentials_;  // the reply to the credentials request
  EventSink* const sink_;
  ItemStore items_;
  std::map<ConnectionId, Client> clients_;
  std::vector<Timer> timers_;
};
