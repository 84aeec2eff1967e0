/*
 * Watches a list of IPv4 address and port targets for controllers by probing each with a HELLO
 * exchange, and keeps a table of controllers under numeric ids, matched by system id. Public
 * methods take mu_, change the targets or read the table, and wake the scanner thread; the thread
 * probes with mu_ released, applies each answer under the lock, queues found and lost reports, and
 * hands them to subscribers with the lock released again. Each scanner holds a slot in
 * ClientScanners from Create until its destructor.
 */
#include "components/network_scanner.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <new>
#include <system_error>
#include <utility>

#include "common/client_object_bound.h"
#include "common/status_codes.h"
#include "common/timing.h"
#include "common/trace.h"
#include "components/component_class_factory.h"
#include "components/component_lifetime.h"
#include "components/link_protocol.h"
#include "platform/codepage.h"
#include "platform/text_rules.h"

// {A894331B-AE63-418B-A4AF-91F9D1E8A439}
const IID IID_IOrrinConfig = {0xA894331B, 0xAE63, 0x418B, {0xA4, 0xAF, 0x91, 0xF9, 0xD1, 0xE8, 0xA4, 0x39}};

namespace {

using Clock = std::chrono::steady_clock;

// A null BSTR gives an empty string; the length comes from SysStringLen rather than a terminating
// zero.
std::u16string TextOf(BSTR b) { return b == nullptr ? std::u16string() : std::u16string(b, SysStringLen(b)); }

HRESULT NewBstr(std::u16string_view text, BSTR* out) {
  *out = SysAllocString(text);
  return *out != nullptr ? S_OK : E_OUTOFMEMORY;
}

// Only dotted IPv4 text is accepted, no host names; port 0 or above 65535 is refused even though
// sin_port is filled first.
bool ParseIpv4(const std::u16string& address, ULONG port, sockaddr_in* to) {
  *to = sockaddr_in{};
  to->sin_family = AF_INET;
  to->sin_port = htons(static_cast<std::uint16_t>(port));
  return port >= 1 && port <= 65535 && inet_pton(AF_INET, WideToUtf8(address).c_str(), &to->sin_addr) == 1;
}

// One probe's TCP connection: non-blocking, every wait bounded by a deadline.
class ProbeSocket {
 public:
  ProbeSocket() = default;
  ~ProbeSocket() {
    if (fd_ >= 0) close(fd_);
  }
  ProbeSocket(const ProbeSocket&) = delete;
  ProbeSocket& operator=(const ProbeSocket&) = delete;

  // socket failure gives E_FAIL, while a refused or timed-out connection gives ROB_E_CONNECTION;
  // an in-progress connect waits for writability, then SO_ERROR tells the outcome.
  HRESULT Connect(const sockaddr_in& to, Clock::time_point deadline) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return E_FAIL;
    if (connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) return S_OK;
    if (errno != EINPROGRESS || !WaitFor(POLLOUT, deadline)) return ROB_E_CONNECTION;
    int error = 0;
    socklen_t size = sizeof error;
    if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) return ROB_E_CONNECTION;
    return S_OK;
  }

  // EAGAIN, EINTR and a zero-byte send all wait for room under the same deadline before trying
  // again.
  HRESULT Send(const std::vector<std::uint8_t>& bytes, Clock::time_point deadline) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        return ROB_E_CONNECTION;
      } else if (!WaitFor(POLLOUT, deadline)) {
        return ROB_E_CONNECTION;
      }
    }
    return S_OK;
  }

  // The next whole frame; ROB_E_CONNECTION when the peer closes or the deadline
  // passes first, E_FAIL when its bytes break the protocol.
  HRESULT Receive(link_protocol::Frame* frame, Clock::time_point deadline) {
    // A fresh decoder per call: bytes the peer sent after the first frame are dropped, which suits
    // a probe that reads only one frame.
    link_protocol::FrameDecoder decoder;
    for (;;) {
      switch (decoder.Next(frame)) {
        case link_protocol::FrameDecoder::Result::kFrame:
          return S_OK;
        case link_protocol::FrameDecoder::Result::kError:
          return E_FAIL;
        case link_protocol::FrameDecoder::Result::kNeedMore:
          break;
      }
      std::uint8_t buffer[1024];
      const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      if (n == 0) return ROB_E_CONNECTION;
      if (n > 0) {
        decoder.Feed(buffer, static_cast<std::size_t>(n));
      } else if ((errno != EAGAIN && errno != EINTR) || !WaitFor(POLLIN, deadline)) {
        return ROB_E_CONNECTION;
      }
    }
  }

 private:
  // Truncates to whole milliseconds, so less than 1 ms left counts as expired; EINTR retries with
  // the time recomputed.
  bool WaitFor(short events, Clock::time_point deadline) {
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{fd_, events, 0};
      const int ready = poll(&p, 1, static_cast<int>(left));
      if (ready > 0) return true;
      if (ready == 0 || errno != EINTR) return false;
    }
  }

  int fd_ = -1;
};

}  // namespace

// Connecting gets one probe time-out and the HELLO send plus reply get a second, fresh one, so a
// probe can take up to about twice kScannerProbeTimeout. Bad address or port gives E_INVALIDARG
// before any socket is made.
HRESULT HelloProbe(const std::u16string& address, ULONG port, ProbeAnswer* answer) {
  if (answer == nullptr) return E_POINTER;
  sockaddr_in to{};
  if (!ParseIpv4(address, port, &to)) return E_INVALIDARG;
  ProbeSocket socket;
  HRESULT hr = socket.Connect(to, Clock::now() + std::chrono::milliseconds(Ms(timing::kScannerProbeTimeout)));
  if (FAILED(hr)) return hr;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(Ms(timing::kScannerProbeTimeout));
  // Keepalive and idle time-out 0: the controller need not keep a probe alive.
  hr = socket.Send(link_protocol::Encode(link_protocol::HelloFrame(0, 0)), deadline);
  link_protocol::Frame reply;
  if (SUCCEEDED(hr)) hr = socket.Receive(&reply, deadline);
  if (FAILED(hr)) return hr;
  // Any frame other than HELLO_REPLY, or another major version, counts as no controller; the minor
  // is not checked.
  if (reply.type != link_protocol::FrameType::kHelloReply || reply.protocolMajor != link_protocol::kProtocolMajor) {
    return E_FAIL;
  }
  // Its result is ignored: the answer is already complete.
  socket.Send(link_protocol::Encode(link_protocol::ByeFrame()), deadline);  // a courtesy; the close ends it anyway
  answer->systemId = AnsiToWide(reply.systemId);
  answer->name = AnsiToWide(reply.controllerName);
  answer->major = reply.controllerMajor;
  answer->minor = reply.controllerMinor;
  return S_OK;
}

// --- Life ---------------------------------------------------------------------------

namespace {

// Each scanner runs a thread: a client connection may hold only so many.
ClientObjectBound& ClientScanners() {
  static ClientObjectBound* bound =  // lives until the process ends, after every scanner
      new ClientObjectBound("scanners", "MaxClientScanners", &ServerSettings::maxClientScanners);
  return *bound;
}

}  // namespace

HRESULT CNetworkScanner::Create(ComPtr<CNetworkScanner>* scanner) { return Create(HelloProbe, scanner); }

// The slot is taken before allocating, and given back by hand only when allocation fails; once the
// object exists its destructor gives it back.
HRESULT CNetworkScanner::Create(ScannerProbe probe, ComPtr<CNetworkScanner>* scanner) {
  scanner->Reset();
  OwnerId maker = kInProcessOwner;
  const HRESULT hr = ClientScanners().TakeForCaller(&maker);
  if (FAILED(hr)) return hr;
  ComPtr<CNetworkScanner> made =
      ComPtr<CNetworkScanner>::Attach(new (std::nothrow) CNetworkScanner(std::move(probe), maker));
  if (!made) {
    ClientScanners().Give(maker);
    return E_OUTOFMEMORY;
  }
  try {
    // The thread gets a raw pointer; the destructor joins it before the object goes, so the
    // pointer stays valid.
    made->thread_ = std::thread([self = made.Get()] { self->Run(); });
  } catch (const std::system_error&) {
    TraceError("Orrin: could not start the scanner thread");
    return E_OUTOFMEMORY;  // the scanner goes with `made`, and gives its place back
  }
  *scanner = std::move(made);
  return S_OK;
}

// Addresses are probed as they are added; the first round comes one interval later.
CNetworkScanner::CNetworkScanner(ScannerProbe probe, OwnerId maker)
    : probe_(std::move(probe)), maker_(maker), lastRound_(Clock::now()) {}

// stop_ is set under mu_ so a waiting Run cannot miss it; the join waits for any probe in flight,
// up to its time-outs, before the slot is given back.
CNetworkScanner::~CNetworkScanner() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  ClientScanners().Give(maker_);
}

HRESULT CNetworkScanner::QueryInterface(REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  if (riid == IID_IUnknown || riid == IID_IOrrin) {
    *ppv = static_cast<IOrrin*>(this);
  } else if (riid == IID_IOrrinLookup) {
    *ppv = static_cast<IOrrinLookup*>(this);
  } else if (riid == IID_IOrrinSubscribe) {
    *ppv = static_cast<IOrrinSubscribe*>(this);
  } else if (riid == IID_IOrrinConfig) {
    *ppv = static_cast<IOrrinConfig*>(this);
  } else {
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

ULONG CNetworkScanner::AddRef() { return ++refs_; }

ULONG CNetworkScanner::Release() {
  const ULONG left = --refs_;
  if (left == 0) DeleteComponent(this, thread_.get_id());
  return left;
}

// --- Scanner thread -----------------------------------------------------------------

void CNetworkScanner::Run() {
  // Pending reports go first, then explicitly asked probes, then a timed round; only when none is
  // due does the thread sleep until the next round.
  std::unique_lock<std::mutex> lock(mu_);
  while (!stop_) {
    if (!reports_.empty()) {
      DeliverReports(lock);
    } else if (!probeNow_.empty()) {
      // exchange empties probeNow_, so requests made during these probes gather for the next pass.
      ProbeTargets(lock, std::exchange(probeNow_, {}));
    } else if (Clock::now() >= NextRound()) {
      // targets_ is passed by copy, so addresses added or removed during the round do not disturb
      // it.
      ProbeTargets(lock, targets_);
      // Set after the round ends, so the interval counts from its end: with 5000 ms and a 3000 ms
      // round, the next one starts 5000 ms after this one finished.
      lastRound_ = Clock::now();
    } else {
      // Wakes on any notify, such as a new interval or request, or at NextRound; the loop then
      // re-checks everything.
      wake_.wait_until(lock, NextRound());
    }
  }
}

CNetworkScanner::Clock::time_point CNetworkScanner::NextRound() const {
  // An interval of 0 means the default from timing.
  const DWORD ms = intervalMs_ != 0 ? intervalMs_ : Ms(timing::kScannerProbeInterval);
  return lastRound_ + std::chrono::milliseconds(ms);
}

void CNetworkScanner::ProbeTargets(std::unique_lock<std::mutex>& lock, std::vector<Target> targets) {
  for (const Target& target : targets) {
    // Checked under the lock before each probe, so a destructor waiting on the join is held up by
    // at most one probe.
    if (stop_) return;
    ProbeAnswer answer;
    // Released so public methods and report delivery are not blocked for a probe's full time-out.
    lock.unlock();
    HRESULT hr = E_FAIL;
    // hr stays E_FAIL when the probe throws, so the target is then treated as having no
    // controller.
    try {
      hr = probe_(target.address, target.port, &answer);
    } catch (...) {
      TraceError("Orrin: the probe of %s:%u threw", WideToUtf8(target.address).c_str(), target.port);
    }
    lock.lock();
    // An address removed while it was being probed is not listened to any more.
    if (std::find(targets_.begin(), targets_.end(), target) != targets_.end()) Apply(target, hr, answer);
    // Reports go out before the next probe, which may take its full time-out.
    DeliverReports(lock);
  }
}

void CNetworkScanner::Apply(const Target& target, HRESULT probed, const ProbeAnswer& answer) {
  // An answer without a system id cannot be matched to a table entry, so it counts as a failed
  // probe.
  if (SUCCEEDED(probed) && answer.systemId.empty()) probed = E_FAIL;
  if (FAILED(probed)) {
    MarkLostAt(target);
    return;
  }
  // Another controller answers where this one was: it has gone from there.
  auto here = std::find_if(controllers_.begin(), controllers_.end(), [&](const auto& entry) {
    return entry.second.address == target.address && entry.second.port == target.port;
  });
  if (here != controllers_.end() && !EqualNoCase(here->second.systemId, answer.systemId)) {
    if (here->second.valid) AddReport(here->first, kOrrinControllerLost);
    here->second.valid = false;
    here->second.address.clear();
  }
  // Matching by system id, ignoring case, means a controller that moves to another address keeps
  // its id; 0 is FindIf's "none".
  ULONG id = FindIf([&](const Controller& c) { return EqualNoCase(c.systemId, answer.systemId); });
  if (id == 0) {
    // No code here erases from controllers_, so an id, once given, stays with its system id.
    id = nextId_++;
    controllers_[id].systemId = answer.systemId;
  }
  Controller& c = controllers_[id];
  // A found report goes out only for a first valid sighting or a change of address; later
  // successful probes just refresh name, version and lastSeen.
  const bool news = !c.valid || c.address != target.address || c.port != target.port;
  c.name = answer.name;
  c.address = target.address;
  c.port = target.port;
  c.major = answer.major;
  c.minor = answer.minor;
  c.valid = true;
  CoFileTimeNow(&c.lastSeen);
  if (news) AddReport(id, kOrrinControllerFound);
}

// Only valid entries are reported, so a target that keeps failing does not repeat its lost report.
void CNetworkScanner::MarkLostAt(const Target& target) {
  for (auto& [id, c] : controllers_) {
    if (c.valid && c.address == target.address && c.port == target.port) {
      c.valid = false;
      AddReport(id, kOrrinControllerLost);
    }
  }
}

// known is the table's full size, counting entries that are not valid. The notify wakes Run when
// the report comes from a public method such as RemoveAddress.
void CNetworkScanner::AddReport(ULONG id, LONG kind) {
  const Controller& c = controllers_.at(id);
  Trace("Orrin: controller %u (%s) %s at %s:%u\n", id, WideToUtf8(c.systemId).c_str(),
        kind == kOrrinControllerFound ? "found" : "lost", WideToUtf8(c.address).c_str(), c.port);
  reports_.push_back({id, kind, static_cast<LONG>(controllers_.size())});
  wake_.notify_all();
}

// Sinks are copied under the lock and called without it, so a sink may call back into the scanner,
// for example to unsubscribe, without deadlock. The text is "id;kind;known;": id 3 with 5 known
// gives "3;" then the kind's number, then "5;".
void CNetworkScanner::DeliverReports(std::unique_lock<std::mutex>& lock) {
  // Reports still queued when stop_ is set are dropped.
  while (!reports_.empty() && !stop_) {
    const Report report = reports_.front();
    reports_.pop_front();
    std::vector<Sink> sinks;
    for (const auto& entry : sinks_) sinks.push_back(entry.second);
    lock.unlock();
    char text[48];
    std::snprintf(text, sizeof text, "%d;%d;%d;", static_cast<int>(report.id), report.kind, report.known);
    // One string is shared by every sink and freed once all have returned, so it is valid only
    // during OnChange.
    const BSTR bstr = SysAllocString(std::u16string_view(AnsiToWide(text)));
    for (const Sink& sink : sinks) {
      RobEventData data{sink.userDef, VARIANT{VT_BSTR, bstr}, FILETIME{}, S_OK, 0};
      CoFileTimeNow(&data.time);
      try {
        sink.events->OnChange(&data);
      } catch (...) {
        TraceError("Orrin: a subscriber threw in OnChange (%s)", text);
      }
    }
    SysFreeString(bstr);
    sinks.clear();  // a sink's last reference may go here, with no lock held
    lock.lock();
  }
}

// --- Requests to the thread ---------------------------------------------------------

void CNetworkScanner::AskProbe(std::vector<Target> targets) {
  for (Target& target : targets) {
    if (std::find(probeNow_.begin(), probeNow_.end(), target) == probeNow_.end())
      probeNow_.push_back(std::move(target));
  }
  wake_.notify_all();
}

HRESULT CNetworkScanner::Refresh() {
  std::lock_guard<std::mutex> lock(mu_);
  AskProbe(targets_);
  return S_OK;
}

HRESULT CNetworkScanner::RefreshForID(ULONG id) {
  std::lock_guard<std::mutex> lock(mu_);
  const Controller* c = Find(id);
  if (c == nullptr) return E_INVALIDARG;
  // An empty address marks a controller whose place another took; as its location is unknown,
  // every target is probed.
  AskProbe(c->address.empty() ? targets_ : std::vector<Target>{{c->address, c->port}});
  return S_OK;
}

HRESULT CNetworkScanner::AddAddress(BSTR ip, ULONG port) {
  // Targets compare by exact text and port, so two spellings of one address are two targets.
  Target target{TextOf(ip), port};
  sockaddr_in unused{};
  // Checked before locking; a duplicate then gives S_FALSE, and a new target is probed at once
  // rather than waiting for a round.
  if (!ParseIpv4(target.address, port, &unused)) return E_INVALIDARG;
  std::lock_guard<std::mutex> lock(mu_);
  if (std::find(targets_.begin(), targets_.end(), target) != targets_.end()) return S_FALSE;
  targets_.push_back(target);
  AskProbe({target});
  return S_OK;
}

HRESULT CNetworkScanner::RemoveAddress(BSTR ip, ULONG port) {
  const Target target{TextOf(ip), port};
  std::lock_guard<std::mutex> lock(mu_);
  auto listed = std::find(targets_.begin(), targets_.end(), target);
  // Also drops a queued probe of the target; a probe already running is discarded by the check in
  // ProbeTargets.
  if (listed == targets_.end()) return E_INVALIDARG;
  targets_.erase(listed);
  std::erase(probeNow_, target);
  MarkLostAt(target);
  return S_OK;
}

HRESULT CNetworkScanner::SetProbeInterval(ULONG ms) {
  std::lock_guard<std::mutex> lock(mu_);
  // 0 restores the default. The notify lets the sleeping thread recompute NextRound; since that
  // counts from the last round, a shorter interval may start a round at once.
  intervalMs_ = ms;
  wake_.notify_all();
  return S_OK;
}

// --- Lookups ------------------------------------------------------------------------

CNetworkScanner::Controller* CNetworkScanner::Find(ULONG id) {
  auto found = controllers_.find(id);
  return found != controllers_.end() ? &found->second : nullptr;
}

template <class Pred>
ULONG CNetworkScanner::FindIf(Pred pred) {
  for (const auto& [id, c] : controllers_) {
    if (pred(c)) return id;
  }
  return 0;
}

template <class F>
HRESULT CNetworkScanner::Lookup(ULONG id, F&& answer) {
  std::lock_guard<std::mutex> lock(mu_);
  const Controller* c = Find(id);
  if (c == nullptr) return E_INVALIDARG;
  return answer(*c);
}

namespace {

// The name of slot 9: what the controller called itself, else its system id.
const std::u16string& NameOf(const std::u16string& name, const std::u16string& systemId) {
  // Returns a reference to one of its arguments, which must outlive its use.
  return name.empty() ? systemId : name;
}

}  // namespace

HRESULT CNetworkScanner::GetCount(ULONG* count) {
  if (count == nullptr) return E_POINTER;
  std::lock_guard<std::mutex> lock(mu_);
  *count = static_cast<ULONG>(controllers_.size());
  return S_OK;
}

HRESULT CNetworkScanner::GetIdByIndex(ULONG index, ULONG* id) {
  if (id == nullptr) return E_POINTER;
  std::lock_guard<std::mutex> lock(mu_);
  // Index follows controllers_ iteration order; an index equal to the size is refused.
  if (index >= controllers_.size()) return E_INVALIDARG;
  *id = std::next(controllers_.begin(), index)->first;
  return S_OK;
}

HRESULT CNetworkScanner::GetIdFromSystemID(BSTR sysid, ULONG* id) {
  if (id == nullptr) return E_POINTER;
  const std::u16string text = TextOf(sysid);
  std::lock_guard<std::mutex> lock(mu_);
  *id = text.empty() ? 0 : FindIf([&](const Controller& c) { return EqualNoCase(c.systemId, text); });
  return S_OK;
}

HRESULT CNetworkScanner::GetIdFromAddress(BSTR address, ULONG* id) {
  if (id == nullptr) return E_POINTER;
  const std::u16string text = TextOf(address);
  std::lock_guard<std::mutex> lock(mu_);
  *id = text.empty() ? 0 : FindIf([&](const Controller& c) { return EqualNoCase(c.address, text); });
  return S_OK;
}

HRESULT CNetworkScanner::GetIdFromName(BSTR name, ULONG* id) {
  if (id == nullptr) return E_POINTER;
  const std::u16string text = TextOf(name);
  std::lock_guard<std::mutex> lock(mu_);
  *id = text.empty() ? 0 : FindIf([&](const Controller& c) { return EqualNoCase(NameOf(c.name, c.systemId), text); });
  return S_OK;
}

HRESULT CNetworkScanner::IsCtrlValid(ULONG id, LONG* valid) {
  if (valid == nullptr) return E_POINTER;
  return Lookup(id, [&](const Controller& c) {
    *valid = c.valid ? 1 : 0;
    return S_OK;
  });
}

HRESULT CNetworkScanner::GetCtrlAddress(ULONG id, BSTR* address) {
  if (address == nullptr) return E_POINTER;
  return Lookup(id, [&](const Controller& c) { return NewBstr(c.address, address); });
}

HRESULT CNetworkScanner::GetCtrlName(ULONG id, BSTR* name) {
  if (name == nullptr) return E_POINTER;
  return Lookup(id, [&](const Controller& c) { return NewBstr(NameOf(c.name, c.systemId), name); });
}

HRESULT CNetworkScanner::GetLastSeen(ULONG id, FILETIME* time) {
  if (time == nullptr) return E_POINTER;
  return Lookup(id, [&](const Controller& c) {
    *time = c.lastSeen;
    return S_OK;
  });
}

HRESULT CNetworkScanner::GetSystemID(ULONG id, BSTR* sysid) {
  if (sysid == nullptr) return E_POINTER;
  return Lookup(id, [&](const Controller& c) { return NewBstr(c.systemId, sysid); });
}

HRESULT CNetworkScanner::GetCtrlVersionText(ULONG id, BSTR* text) {
  if (text == nullptr) return E_POINTER;
  return Lookup(id, [&](const Controller& c) {
    // Major 2, minor 10 gives "2.10".
    return NewBstr(AnsiToWide(std::to_string(c.major) + "." + std::to_string(c.minor)), text);
  });
}

HRESULT CNetworkScanner::GetCtrlInfo(ULONG id, ULONG* major, ULONG* minor) {
  if (major == nullptr || minor == nullptr) return E_POINTER;
  return Lookup(id, [&](const Controller& c) {
    *major = c.major;
    *minor = c.minor;
    return S_OK;
  });
}

HRESULT CNetworkScanner::GetCommPortNumber(ULONG id, ULONG* port) {
  if (port == nullptr) return E_POINTER;
  return Lookup(id, [&](const Controller& c) {
    *port = c.port;
    return S_OK;
  });
}

// --- Subscriptions ------------------------------------------------------------------

HRESULT CNetworkScanner::Subscribe(RobEventParams* sink, ULONG* cookie) {
  if (sink == nullptr || cookie == nullptr) return E_POINTER;
  if (sink->pSink == nullptr) return E_INVALIDARG;
  ComPtr<_IRobObjectEvents> events;
  HRESULT hr = E_NOINTERFACE;
  // QueryInterface runs without mu_, since it calls into the subscriber's code.
  try {
    hr = sink->pSink->QueryInterface(IID__IRobObjectEvents, reinterpret_cast<void**>(events.ReleaseAndGetAddressOf()));
  } catch (...) {
    TraceError("Orrin: QueryInterface of a subscriber threw");
    hr = E_FAIL;
  }
  if (FAILED(hr)) return hr;
  std::lock_guard<std::mutex> lock(mu_);
  *cookie = nextCookie_++;
  sinks_[*cookie] = Sink{std::move(events), sink->userDef};
  return S_OK;
}

HRESULT CNetworkScanner::Unsubscribe(ULONG cookie) {
  Sink gone;  // released after the lock, in case it is the sink's last reference
  std::lock_guard<std::mutex> lock(mu_);
  auto found = sinks_.find(cookie);
  if (found == sinks_.end()) return E_INVALIDARG;
  gone = std::move(found->second);
  sinks_.erase(found);
  return S_OK;
}

ComPtr<IClassFactory> CreateNetworkScannerClassObject() { return ComponentClassFactory<CNetworkScanner>::Create(); }
