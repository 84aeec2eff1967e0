// What the file, credentials and environment tests share: a session whose worker is
// the test's own thread, with the fake link and the fake Ferrow attached, the real
// wait object registered as a class, and a fake controller that answers the
// session's own questions (credentials, environment variables) by their property.
//
// An answer is given inside the link's Send, before Send returns: that is one of
// the two ways a link may answer, and it keeps the tests independent of how fast
// another thread runs. Tests of the other way use the fake link's own thread.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/timing.h"
#include "components/rob_wait_object.h"
#include "fakes/fake_ferrow.h"
#include "platform/class_table.h"
#include "platform/debug_output.h"
#include "platform/variant.h"
#include "worker_test_harness.h"

namespace query_test {

using namespace worker_test;

// The properties by which the fake controller tells the session's questions apart.
constexpr char kCredentialsQuery[] = "CeloxPwd";
constexpr char kEnvironmentQuery[] = "EnvironmentVar";

// The text fields of a command request as the link got it: after the 16 bytes of
// head and item header, each non-empty field is followed by a zero byte.
struct SentQuery {
  std::string cmd;
  std::string url;
  std::string property;
  std::string data;
  AshlinkSendCall call;
};

inline SentQuery ParseQuery(const AshlinkSendCall& call) {
  std::vector<std::string> fields;
  std::string field;
  for (size_t i = 16; i < call.buffer.size(); ++i) {
    if (call.buffer[i] != 0) {
      field += static_cast<char>(call.buffer[i]);
    } else if (!field.empty()) {
      fields.push_back(std::move(field));
      field.clear();
    }
  }
  fields.resize(4);
  return {fields[0], fields[1], fields[2], fields[3], call};
}

// The controller's answer to one question: a status and, when there is one, the text
// (none: the answer's data is VT_EMPTY).
struct Reply {
  LONG status = S_OK;
  std::optional<std::u16string> text;
};
// Decides the answer; nullopt leaves the question unanswered.
using Answerer = std::function<std::optional<Reply>(const SentQuery&)>;

inline std::optional<Reply> TextReply(std::u16string text) { return Reply{S_OK, std::move(text)}; }

// Completes the callback of a request the way a link does.
inline HRESULT CompleteRequest(IUnknown* pCallback, ULONG userDef, const Reply& reply) {
  ComPtr<_IRobCallback> callback;
  if (FAILED(pCallback->QueryInterface(IID__IRobCallback, reinterpret_cast<void**>(callback.ReleaseAndGetAddressOf()))))
    return E_NOINTERFACE;
  RobCompleteData data{};
  data.status = reply.status;
  if (reply.text) {
    data.data.vt = VT_BSTR;
    data.data.bstrVal = SysAllocString(std::u16string_view(*reply.text));
  }
  data.userDef = userDef;
  const HRESULT hr = callback->Complete(&data);
  VariantClear(&data.data);
  return hr;
}

// The real wait object under CLSID_RobWait while it lives.
class ScopedWaitObjectClass {
 public:
  ScopedWaitObjectClass() {
    ComPtr<IClassFactory> factory = CreateRobWaitClassObject();
    EXPECT_EQ(CoRegisterClassObject(CLSID_RobWait, factory.Get(), CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie_),
              S_OK);
  }
  ~ScopedWaitObjectClass() { CoRevokeClassObject(cookie_); }
  ScopedWaitObjectClass(const ScopedWaitObjectClass&) = delete;
  ScopedWaitObjectClass& operator=(const ScopedWaitObjectClass&) = delete;

 private:
  DWORD cookie_ = 0;
};

class QueryHarness : public SessionHarness {
 public:
  // secondFerrow: the session holds Ferrow's second interface (newer controllers).
  explicit QueryHarness(bool secondFerrow = false) {
    SessionComponents parts;
    parts.link = ComPtr<IAshlink>(link_.Get());
    parts.ferrow = ComPtr<IFerrow>(static_cast<IFerrow*>(static_cast<IFerrow2*>(ferrow_.Get())));
    if (secondFerrow) parts.ferrow2 = ComPtr<IFerrow2>(ferrow_.Get());
    AttachComponents(std::move(parts));
    link_->SetResponder([this](const AshlinkSendCall& call) -> std::optional<LinkAnswer> {
      const SentQuery query = ParseQuery(call);
      Answerer answerer;
      {
        std::lock_guard<std::mutex> lock(mu_);
        auto found = answerers_.find(query.property);
        if (found != answerers_.end()) answerer = found->second;
      }
      if (!answerer || !call.params.pCallback) return std::nullopt;
      if (std::optional<Reply> reply = answerer(query)) {
        EXPECT_EQ(CompleteRequest(call.params.pCallback, call.params.userDef, *reply), S_OK);
      }
      return std::nullopt;  // answered here, not on the link's thread
    });
  }
  ~QueryHarness() {
    EXPECT_TRUE(link_->WaitDelivered());
    link_->SetResponder(nullptr);  // the link outlives this object's answerers
  }

  // How the controller answers the questions with this property from now on.
  void Answer(const std::string& property, Answerer answerer) {
    std::lock_guard<std::mutex> lock(mu_);
    answerers_[property] = std::move(answerer);
  }
  void AnswerEnvironment(std::map<std::string, std::u16string> values) {
    Answer(kEnvironmentQuery, [values = std::move(values)](const SentQuery& q) -> std::optional<Reply> {
      auto found = values.find(q.data);
      if (found == values.end()) return Reply{MakeHr(0xC0040404), u"False"};
      return TextReply(found->second);
    });
  }
  void AnswerCredentials(std::u16string text) {
    Answer(kCredentialsQuery, [text = std::move(text)](const SentQuery&) { return TextReply(text); });
  }

  // The questions sent so far with this property, in order.
  std::vector<SentQuery> Queries(const std::string& property) const {
    std::vector<SentQuery> found;
    for (const AshlinkSendCall& call : link_->Sends()) {
      SentQuery query = ParseQuery(call);
      if (query.property == property) found.push_back(std::move(query));
    }
    return found;
  }

  // The link-up as the worker runs it: credentials, then the state machine.
  void LinkUp() {
    Begin();
    Run(CAS_CONNECT_EVENT);
    Run(CAS_LINK_UP);
  }

  FakeAshlink& Link() { return *link_.Get(); }
  FakeFerrow& Ferrow() { return *ferrow_.Get(); }

 private:
  ComPtr<FakeAshlink> link_ = MakeComObject<FakeAshlink>();
  ComPtr<FakeFerrow> ferrow_ = MakeComObject<FakeFerrow>();
  mutable std::mutex mu_;
  std::map<std::string, Answerer> answerers_;
};

// A client's waiting record for the session's transformation and credentials
// commands: the callback's reference and the completion event.
struct WaitingRecord {
  ComPtr<FakeCallback> callback = MakeComObject<FakeCallback>();
  HANDLE event = CreateEvent(false, false);

  WaitingRecord() = default;
  ~WaitingRecord() { CloseHandle(event); }
  WaitingRecord(const WaitingRecord&) = delete;
  WaitingRecord& operator=(const WaitingRecord&) = delete;

  std::unique_ptr<CommandMessage> Message(DWORD code, const char16_t* path = nullptr, ULONG userDef = 0x51) {
    auto msg = ClientMessage(code, callback.Get());
    msg->inParams.userDef = userDef;
    if (path) msg->text1 = SysAllocString(path);
    msg->SetEvent(event);
    return msg;
  }
  bool Signalled() const { return WaitForSingleObject(event, 0) == WAIT_OBJECT_0; }
};

}  // namespace query_test
