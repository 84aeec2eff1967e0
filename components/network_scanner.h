// CNetworkScanner: the network scanner component, Orrin (CLSID_Orrin).
//
// It probes a list of controller addresses, each with the hello exchange of the
// controller link protocol (connect, HELLO, HELLO_REPLY, BYE, close), and keeps one
// entry per system id it has seen: scanner id, system id, name, address, port,
// controller version, whether the last probe at its address answered, and when it
// last did. Scanner ids follow the system id, not the address: the first system id
// seen gets 1, the next new one 2, and so on; an id is never reused or forgotten.
//
// Reports to subscribers (_IRobObjectEvents::OnChange, VT_BSTR "%d;%d;%d;": scanner
// id, kind, number of controllers known):
//   kind 1  a controller answered for the first time, answered again after being
//           lost, or answered at another address than before;
//   kind 2  the controller known at a probed address stopped answering, answered
//           with another system id (it has gone from there: its address is cleared,
//           so nobody reconnects to the newcomer in its name), or its address was
//           removed from the list.
//
// Threads. Probes and reports run on the scanner's own thread, in order; a report
// reaches the sinks with no lock held, so a sink may call back into the scanner.
// Refresh, RefreshForID and AddAddress only ask that thread to probe at once. All
// other calls are safe from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "components/orrin.h"
#include "idl/rob_client_callbacks.h"
#include "platform/class_table.h"
#include "platform/call_context.h"
#include "platform/filetime.h"
#include "platform/unknown.h"

extern const IID IID_IOrrinConfig;

// The scanner's own settings interface: which addresses it probes, and how often.
struct IOrrinConfig : IUnknown {
  // Slot 3. Probes ip (dotted IPv4 text) at link port `port` from now on, the first
  // time at once. E_INVALIDARG for another form of address or a port outside
  // 1..65535; S_FALSE when the pair is listed already.
  virtual HRESULT AddAddress(BSTR ip, ULONG port) = 0;
  // Slot 4. Stops probing the pair; a controller answering there is reported lost.
  // E_INVALIDARG when the pair is not listed.
  virtual HRESULT RemoveAddress(BSTR ip, ULONG port) = 0;
  // Slot 5. Pause between two probe rounds in ms; 0 restores timing::kScannerProbeInterval.
  virtual HRESULT SetProbeInterval(ULONG ms) = 0;

 protected:
  ~IOrrinConfig() = default;
};

template <>
inline const IID& IidOf<IOrrinConfig>() {
  return IID_IOrrinConfig;
}

// What a controller said about itself in answer to a probe.
struct ProbeAnswer {
  std::u16string systemId;
  std::u16string name;  // may be empty
  ULONG major = 0;
  ULONG minor = 0;
};

// One probe of (address, port): S_OK with *answer filled, or a failure when nothing
// usable answered. Called on the scanner's thread only.
using ScannerProbe = std::function<HRESULT(const std::u16string& address, ULONG port, ProbeAnswer* answer)>;

// The probe of the real scanner: the hello exchange of the controller link protocol,
// connect and answer each bounded by timing::kScannerProbeTimeout.
// ROB_E_CONNECTION when no connection could be made or nothing came back in time,
// E_FAIL for an answer that breaks the protocol, E_INVALIDARG for a bad address.
HRESULT HelloProbe(const std::u16string& address, ULONG port, ProbeAnswer* answer);

class CNetworkScanner final : public IOrrin, public IOrrinLookup, public IOrrinSubscribe, public IOrrinConfig {
 public:
  // A new scanner with one reference and its thread started, made for the caller of
  // the call this thread serves, into *scanner. ROB_E_CLIENT_BOUND, with nothing
  // made, when that caller's connection holds as many scanners as MaxClientScanners
  // allows; E_OUTOFMEMORY when memory or the thread cannot be had. Tests substitute
  // the probe.
  static HRESULT Create(ComPtr<CNetworkScanner>* scanner);
  static HRESULT Create(ScannerProbe probe, ComPtr<CNetworkScanner>* scanner);

  HRESULT QueryInterface(REFIID riid, void** ppv) override;
  ULONG AddRef() override;
  ULONG Release() override;

  // IOrrin
  HRESULT Refresh() override;
  // Probes the address the controller was last seen at; every listed address when
  // it has none (another controller took it).
  HRESULT RefreshForID(ULONG id) override;
  // IOrrinLookup
  HRESULT GetCount(ULONG* count) override;
  HRESULT GetIdByIndex(ULONG index, ULONG* id) override;
  HRESULT GetIdFromSystemID(BSTR sysid, ULONG* id) override;
  HRESULT GetIdFromAddress(BSTR address, ULONG* id) override;
  HRESULT IsCtrlValid(ULONG id, LONG* valid) override;
  HRESULT GetCtrlAddress(ULONG id, BSTR* address) override;
  HRESULT GetCtrlName(ULONG id, BSTR* name) override;
  HRESULT GetLastSeen(ULONG id, FILETIME* time) override;
  HRESULT GetSystemID(ULONG id, BSTR* sysid) override;
  HRESULT GetCtrlVersionText(ULONG id, BSTR* text) override;
  HRESULT GetCtrlInfo(ULONG id, ULONG* major, ULONG* minor) override;
  HRESULT GetIdFromName(BSTR name, ULONG* id) override;
  HRESULT GetCommPortNumber(ULONG id, ULONG* port) override;
  // IOrrinSubscribe
  HRESULT Subscribe(RobEventParams* sink, ULONG* cookie) override;
  HRESULT Unsubscribe(ULONG cookie) override;
  // IOrrinConfig
  HRESULT AddAddress(BSTR ip, ULONG port) override;
  HRESULT RemoveAddress(BSTR ip, ULONG port) override;
  HRESULT SetProbeInterval(ULONG ms) override;

 private:
  struct Target {
    std::u16string address;
    ULONG port = 0;
    bool operator==(const Target&) const = default;
  };
  struct Controller {
    std::u16string systemId;
    std::u16string name;
    std::u16string address;  // empty once another controller answered there
    ULONG port = 0;
    ULONG major = 0;
    ULONG minor = 0;
    bool valid = false;
    FILETIME lastSeen{};
  };
  struct Report {
    ULONG id;
    LONG kind;
    LONG known;
  };
  struct Sink {
    ComPtr<_IRobObjectEvents> events;
    ULONG userDef = 0;
  };
  using Clock = std::chrono::steady_clock;

  CNetworkScanner(ScannerProbe probe, OwnerId maker);
  ~CNetworkScanner();
  template <class T>
  friend void DeleteComponent(T* object, std::thread::id worker);

  // Thread side.
  void Run();
  void ProbeTargets(std::unique_lock<std::mutex>& lock, std::vector<Target> targets);
  void Apply(const Target& target, HRESULT probed, const ProbeAnswer& answer);
  void DeliverReports(std::unique_lock<std::mutex>& lock);
  Clock::time_point NextRound() const;

  // Under mu_.
  void AddReport(ULONG id, LONG kind);
  void MarkLostAt(const Target& target);
  void AskProbe(std::vector<Target> targets);
  Controller* Find(ULONG id);
  // The lowest scanner id whose controller satisfies pred; 0 when none does.
  template <class Pred>
  ULONG FindIf(Pred pred);
  // Looks up id under the lock and runs answer(controller) on it.
  template <class F>
  HRESULT Lookup(ULONG id, F&& answer);

  std::atomic<ULONG> refs_{1};
  const ScannerProbe probe_;
  const OwnerId maker_;  // the connection that made it, counted until it is destroyed

  std::mutex mu_;  // guards everything below; never held while a probe or a sink runs
  std::condition_variable wake_;
  std::vector<Target> targets_;
  std::vector<Target> probeNow_;
  std::map<ULONG, Controller> controllers_;
  ULONG nextId_ = 1;
  std::map<ULONG, Sink> sinks_;
  ULONG nextCookie_ = 1;
  std::deque<Report> reports_;
  DWORD intervalMs_ = 0;  // 0: timing::kScannerProbeInterval
  Clock::time_point lastRound_;
  bool stop_ = false;

  std::thread thread_;  // last: started once everything above exists
};

// The class object the host (or a client) registers under CLSID_Orrin.
ComPtr<IClassFactory> CreateNetworkScannerClassObject();
