// What the command, event, file and IPC tests share beyond the fixture: waiting for
// the completion of any server call, the controller's request count once every
// request it has answered is counted, waiting for a connection state, and a
// controller restart that the network scanner has followed.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "e2e_fixture.h"
#include "platform/codepage.h"

namespace e2e {

// The completion of a call that returned `hr`; a refused call is its own answer.
inline Answer AwaitCompletion(const FakeCallback* callback, HRESULT hr) {
  if (FAILED(hr)) return Answer{true, hr, VT_EMPTY, {}, {}};
  if (!callback->WaitCompletions(1, kWaitMs)) return Answer{};
  return FromCompletion(callback->Completions().at(0));
}

// One call of the server object with a callback of its own; waits for its completion.
inline Answer Call(const std::function<HRESULT(RobInParams*)>& call) {
  auto callback = MakeComObject<FakeCallback>();
  RobInParams in = InParams(callback->Unknown());
  return AwaitCompletion(callback.Get(), call(&in));
}

// The requests the controller has received, every one it has answered included. The
// simulator publishes its statistics at the end of a pass, so Stats() alone may not
// yet count a request whose answer the client already has; an operation run on the
// simulator's thread publishes them before it returns.
inline int RequestsSeen(ControllerSimulator& controller) {
  controller.OpenSlots();
  return controller.Stats().requests;
}

// True once the connection-state watch has heard `text` after its first `seen` texts.
inline bool HeardAfter(const ServerClient& client, size_t seen, const std::u16string& text) {
  for (size_t n = seen + 1;; ++n) {
    if (!client.state->WaitEvents(static_cast<int>(n), kWaitMs)) return false;
    if (client.States().at(n - 1) == text) return true;
  }
}

class ClientCallsTest : public EndToEndTest {
 protected:
  // RestartController, once the scanner has followed the controller to its new port.
  // The scanner knows the system id from the old controller already, so without this
  // a session made next may be given the old port, or hear of the old port's loss
  // while it connects. The old address is no longer probed.
  void RestartOnNewPort(SimConfig config) {
    ComPtr<IOrrinSubscribe> reports;
    ASSERT_EQ(Scanner()->QueryInterface(IID_IOrrinSubscribe, reinterpret_cast<void**>(reports.ReleaseAndGetAddressOf())), S_OK);
    auto sink = MakeComObject<FakeEventSink>();
    RobEventParams ev = EventParams(sink->Unknown(), RobContainData::Data);
    ULONG cookie = 0;
    ASSERT_EQ(reports->Subscribe(&ev, &cookie), S_OK);

    const CComBSTR oldAddress(Utf8ToWide(Controller().Address()));
    ASSERT_EQ(ScannerConfig()->RemoveAddress(oldAddress, Controller().Port()), S_OK);
    ASSERT_NO_FATAL_FAILURE(RestartController(std::move(config)));
    const std::u16string found = Utf8ToWide(std::to_string(WaitScannerId(Controller().SystemId())) + ";1;");
    bool came = false;
    for (size_t n = 1; !came; ++n) {
      const Answer report = WaitEvent(sink.Get(), n);
      if (!report.came) break;
      came = report.text.starts_with(found);
    }
    reports->Unsubscribe(cookie);
    ASSERT_TRUE(came) << "the scanner did not find the restarted controller";
  }
};

}  // namespace e2e
