/*
 * Tests the in-process class table. CoRegisterClassObject stores a class object with its context
 * bits and use flag and returns a cookie, and CoRevokeClassObject removes it. CoGetClassObject and
 * CoCreateInstance look the class up, and for local-server requests they fall back to a remote
 * activation hook. FakeFactory counts its references and creates, and each test checks those
 * counts after every step. The two hook functions record what the table passed them in g_log. The
 * fixture resets g_log before each test and uninstalls both hooks afterwards, so a hook set by one
 * test never reaches the next.
 */
#include "platform/class_table.h"

#include <gtest/gtest.h>

#include "class_table_test_support.h"

namespace {

using class_table_test::FakeFactory;
using class_table_test::IID_INobody;
using class_table_test::MakeClsid;

// A value no call may leave in an [out] pointer.
void* const kGarbage = reinterpret_cast<void*>(0x5A5A5A5A);

// What the hooks saw; reset for each test.
struct HookLog {
  int activations = 0;
  CLSID clsid{};
  DWORD clsctx = 0;
  IID riid{};
  // The HRESULT both hooks return. A failure here also makes FakeActivation write kGarbage into
  // its out pointer.
  HRESULT result = S_OK;
  FakeFactory* serves = nullptr;  // the class object the "other process" hands out
  int disconnects = 0;
  // The object most recently passed to the disconnect hook.
  IUnknown* disconnected = nullptr;
} g_log;

// Stands in for activation in another process: it records the request, then fails or asks
// g_log.serves for the requested interface. With result S_OK but nothing to serve, it returns
// E_FAIL.
HRESULT FakeActivation(REFCLSID clsid, DWORD clsctx, REFIID riid, void** ppv) {
  ++g_log.activations;
  g_log.clsid = clsid;
  g_log.clsctx = clsctx;
  g_log.riid = riid;
  if (FAILED(g_log.result) || g_log.serves == nullptr) {
    *ppv = kGarbage;  // the table must not pass this on
    return FAILED(g_log.result) ? g_log.result : E_FAIL;
  }
  return g_log.serves->QueryInterface(riid, ppv);
}

// Records the object it was asked to disconnect and returns g_log.result.
HRESULT FakeDisconnect(IUnknown* obj) {
  ++g_log.disconnects;
  g_log.disconnected = obj;
  return g_log.result;
}

class ClassTableTest : public ::testing::Test {
 protected:
  void SetUp() override { g_log = HookLog{}; }
  void TearDown() override {
    SetRemoteActivationHook(nullptr);
    SetDisconnectObjectHook(nullptr);
  }
};

// The factory starts with one reference, the test's own. Each registration adds one and each
// revoke releases one, giving 1, 2, 3, 2, 1. Cookies are nonzero and differ from each other.
TEST_F(ClassTableTest, RegisterHoldsOneReferenceUntilRevoked) {
  FakeFactory f;
  DWORD a = 0, b = 0;
  ASSERT_EQ(CoRegisterClassObject(MakeClsid(1), f.Unknown(), CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &a), S_OK);
  EXPECT_NE(a, 0u);
  EXPECT_EQ(f.refs, 2u);
  ASSERT_EQ(CoRegisterClassObject(MakeClsid(2), f.Unknown(), CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &b), S_OK);
  EXPECT_NE(b, 0u);
  EXPECT_NE(a, b);
  EXPECT_EQ(f.refs, 3u);
  EXPECT_EQ(CoRevokeClassObject(a), S_OK);
  EXPECT_EQ(f.refs, 2u);
  EXPECT_EQ(CoRevokeClassObject(b), S_OK);
  EXPECT_EQ(f.refs, 1u);
  EXPECT_EQ(f.creates, 0);
}

TEST_F(ClassTableTest, RevokingTwiceOrAnUnknownCookieFails) {
  FakeFactory f;
  DWORD cookie = 0;
  ASSERT_EQ(CoRegisterClassObject(MakeClsid(10), f.Unknown(), CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie), S_OK);
  EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
  // A cookie already revoked, 0 and a value never handed out all give CO_E_OBJNOTREG.
  EXPECT_EQ(CoRevokeClassObject(cookie), CO_E_OBJNOTREG);
  EXPECT_EQ(CoRevokeClassObject(0), CO_E_OBJNOTREG);
  EXPECT_EQ(CoRevokeClassObject(0xDEADBEEF), CO_E_OBJNOTREG);
  EXPECT_EQ(f.refs, 1u) << "released exactly once";
}

TEST_F(ClassTableTest, UnregisteredClassesAreReported) {
  void* p = kGarbage;
  // A failed lookup must set the out pointer to null, replacing kGarbage.
  EXPECT_EQ(CoGetClassObject(MakeClsid(20), CLSCTX_ALL, nullptr, IID_IClassFactory, &p), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(p, nullptr);
  p = kGarbage;
  EXPECT_EQ(CoCreateInstance(MakeClsid(20), nullptr, CLSCTX_ALL, IID_IUnknown, &p), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(p, nullptr);

  // Nor is a class found after its revocation.
  FakeFactory f;
  DWORD cookie;
  ASSERT_EQ(CoRegisterClassObject(MakeClsid(20), f.Unknown(), CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie), S_OK);
  ASSERT_EQ(CoRevokeClassObject(cookie), S_OK);
  p = kGarbage;
  EXPECT_EQ(CoCreateInstance(MakeClsid(20), nullptr, CLSCTX_ALL, IID_IUnknown, &p), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(f.creates, 0);
  EXPECT_EQ(f.refs, 1u);
}

TEST_F(ClassTableTest, GetClassObjectQueriesTheFactory) {
  FakeFactory f;
  DWORD cookie;
  ASSERT_EQ(CoRegisterClassObject(MakeClsid(30), f.Unknown(), CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie), S_OK);

  void* p = nullptr;
  ASSERT_EQ(CoGetClassObject(MakeClsid(30), CLSCTX_LOCAL_SERVER, nullptr, IID_IClassFactory, &p), S_OK);
  EXPECT_EQ(p, static_cast<IClassFactory*>(&f));
  // Three references: the test's, the table's and the one returned to this caller.
  EXPECT_EQ(f.refs, 3u) << "the caller's reference";
  static_cast<IClassFactory*>(p)->Release();

  p = kGarbage;
  // Asking for an interface the factory lacks gives E_NOINTERFACE with a null pointer. The count
  // of 2 afterwards shows the lookup's temporary reference was released on that path and on the
  // E_POINTER path.
  EXPECT_EQ(CoGetClassObject(MakeClsid(30), CLSCTX_LOCAL_SERVER, nullptr, IID_INobody, &p), E_NOINTERFACE);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(CoGetClassObject(MakeClsid(30), CLSCTX_LOCAL_SERVER, nullptr, IID_IClassFactory, nullptr), E_POINTER);
  EXPECT_EQ(f.refs, 2u);
  ASSERT_EQ(CoRevokeClassObject(cookie), S_OK);
  EXPECT_EQ(f.refs, 1u);
}

TEST_F(ClassTableTest, CreateInstanceGoesThroughTheFactoryAndKeepsNoReference) {
  FakeFactory f;
  DWORD cookie;
  ASSERT_EQ(CoRegisterClassObject(MakeClsid(40), f.Unknown(), CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie), S_OK);

  void* p = nullptr;
  ASSERT_EQ(CoCreateInstance(MakeClsid(40), nullptr, CLSCTX_ALL, IID_IUnknown, &p), S_OK);
  EXPECT_EQ(p, static_cast<IUnknown*>(&f.object));
  // The new object holds only the caller's reference.
  EXPECT_EQ(f.object.refs, 1u);
  EXPECT_EQ(f.creates, 1);
  EXPECT_EQ(f.refs, 2u) << "the table's reference only";
  static_cast<IUnknown*>(p)->Release();

  // Failures of the factory come back as they are, with a null pointer.
  struct Failure {
    IUnknown* outer;
    const IID* riid;
    HRESULT factoryResult;
    HRESULT expected;
  };
  const Failure failures[] = {
      {nullptr, &IID_IUnknown, E_OUTOFMEMORY, E_OUTOFMEMORY},
      {f.Unknown(), &IID_IUnknown, S_OK, CLASS_E_NOAGGREGATION},
      {nullptr, &IID_INobody, S_OK, E_NOINTERFACE},
  };
  // Each case reaches the factory, and its result comes back unchanged with a null pointer. That
  // makes 1 earlier success plus 3 failures, for a total of 4 creates.
  for (const Failure& c : failures) {
    f.createResult = c.factoryResult;
    p = kGarbage;
    EXPECT_EQ(CoCreateInstance(MakeClsid(40), c.outer, CLSCTX_LOCAL_SERVER, *c.riid, &p), c.expected);
    EXPECT_EQ(p, nullptr);
  }
  EXPECT_EQ(f.creates, 4);

  EXPECT_EQ(CoCreateInstance(MakeClsid(40), nullptr, CLSCTX_ALL, IID_IUnknown, nullptr), E_POINTER);
  EXPECT_EQ(f.creates, 4) << "a null pointer is refused before the factory runs";
  ASSERT_EQ(CoRevokeClassObject(cookie), S_OK);
  EXPECT_EQ(f.refs, 1u);
  EXPECT_EQ(f.object.refs, 0u);
}

TEST_F(ClassTableTest, ClassContextsMustShareABit) {
  FakeFactory local, inproc;
  DWORD c1, c2;
  ASSERT_EQ(CoRegisterClassObject(MakeClsid(50), local.Unknown(), CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER,
                                  REGCLS_MULTIPLEUSE, &c1),
            S_OK);
  ASSERT_EQ(CoRegisterClassObject(MakeClsid(51), inproc.Unknown(), CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &c2), S_OK);
  struct Case {
    std::uint32_t clsid;
    DWORD clsctx;
    HRESULT expected;
  };
  // A lookup succeeds only when its context shares a bit with the registered one. Class 50 (local
  // and remote) fails for in-process server, in-process handler and 0, and succeeds 3 times. Class
  // 51 (in-process) fails for local server, and succeeds for in-process server, CLSCTX_SERVER and
  // CLSCTX_ALL, also 3 times.
  const Case cases[] = {
      {50, CLSCTX_INPROC_SERVER, REGDB_E_CLASSNOTREG}, {50, CLSCTX_INPROC_HANDLER, REGDB_E_CLASSNOTREG},
      {50, CLSCTX_LOCAL_SERVER, S_OK},                 {50, CLSCTX_REMOTE_SERVER, S_OK},
      {50, CLSCTX_ALL, S_OK},                          {50, 0, REGDB_E_CLASSNOTREG},
      {51, CLSCTX_INPROC_SERVER, S_OK},                {51, CLSCTX_LOCAL_SERVER, REGDB_E_CLASSNOTREG},
      {51, CLSCTX_SERVER, S_OK},                       {51, CLSCTX_ALL, S_OK},
  };
  for (const Case& c : cases) {
    void* p = kGarbage;
    EXPECT_EQ(CoCreateInstance(MakeClsid(c.clsid), nullptr, c.clsctx, IID_IUnknown, &p), c.expected)
        << c.clsid << " ctx " << c.clsctx;
    // The pointer is non-null only on success; a failure must have replaced kGarbage with null.
    if (p != nullptr) static_cast<IUnknown*>(p)->Release();
  }
  EXPECT_EQ(local.creates, 3);
  EXPECT_EQ(inproc.creates, 3);
  ASSERT_EQ(CoRevokeClassObject(c1), S_OK);
  ASSERT_EQ(CoRevokeClassObject(c2), S_OK);
  EXPECT_EQ(local.refs, 1u);
  EXPECT_EQ(inproc.refs, 1u);
}

TEST_F(ClassTableTest, RegistrationArgumentsAreChecked) {
  FakeFactory f;
  // A null cookie pointer gives E_POINTER. A null object or a zero context gives E_INVALIDARG and
  // sets the cookie to 0. None of these keeps a reference or registers the class.
  EXPECT_EQ(CoRegisterClassObject(MakeClsid(60), f.Unknown(), CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, nullptr),
            E_POINTER);
  DWORD cookie = 77;
  EXPECT_EQ(CoRegisterClassObject(MakeClsid(60), nullptr, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie),
            E_INVALIDARG);
  EXPECT_EQ(cookie, 0u);
  cookie = 77;
  EXPECT_EQ(CoRegisterClassObject(MakeClsid(60), f.Unknown(), 0, REGCLS_MULTIPLEUSE, &cookie), E_INVALIDARG);
  EXPECT_EQ(cookie, 0u);
  EXPECT_EQ(f.refs, 1u);
  void* p = kGarbage;
  EXPECT_EQ(CoGetClassObject(MakeClsid(60), CLSCTX_ALL, nullptr, IID_IClassFactory, &p), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(p, nullptr);
}

TEST_F(ClassTableTest, SingleUseClassObjectsAreHandedOutOnce) {
  FakeFactory f;
  DWORD cookie;
  ASSERT_EQ(CoRegisterClassObject(MakeClsid(70), f.Unknown(), CLSCTX_LOCAL_SERVER, REGCLS_SINGLEUSE, &cookie), S_OK);
  void* p = nullptr;
  ASSERT_EQ(CoCreateInstance(MakeClsid(70), nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, &p), S_OK);
  static_cast<IUnknown*>(p)->Release();
  p = kGarbage;
  // After one hand-out, a single-use class is no longer found, but its registration remains until
  // it is revoked.
  EXPECT_EQ(CoCreateInstance(MakeClsid(70), nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, &p), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(f.creates, 1);
  EXPECT_EQ(CoRevokeClassObject(cookie), S_OK) << "still registered";
  EXPECT_EQ(f.refs, 1u);
}

TEST_F(ClassTableTest, TheEarliestRegistrationOfAClassWins) {
  FakeFactory first, second;
  DWORD c1, c2;
  ASSERT_EQ(CoRegisterClassObject(MakeClsid(80), first.Unknown(), CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &c1), S_OK);
  ASSERT_EQ(CoRegisterClassObject(MakeClsid(80), second.Unknown(), CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &c2), S_OK);
  void* p = nullptr;
  // With two registrations of one class, lookups return the earlier one. Once that is revoked,
  // they return the later one.
  ASSERT_EQ(CoGetClassObject(MakeClsid(80), CLSCTX_LOCAL_SERVER, nullptr, IID_IClassFactory, &p), S_OK);
  EXPECT_EQ(p, static_cast<IClassFactory*>(&first));
  static_cast<IClassFactory*>(p)->Release();
  ASSERT_EQ(CoRevokeClassObject(c1), S_OK);
  ASSERT_EQ(CoGetClassObject(MakeClsid(80), CLSCTX_LOCAL_SERVER, nullptr, IID_IClassFactory, &p), S_OK);
  EXPECT_EQ(p, static_cast<IClassFactory*>(&second));
  static_cast<IClassFactory*>(p)->Release();
  ASSERT_EQ(CoRevokeClassObject(c2), S_OK);
  EXPECT_EQ(first.refs, 1u);
  EXPECT_EQ(second.refs, 1u);
}

TEST_F(ClassTableTest, RemoteActivationHookServesUnknownClassesForLocalServerRequests) {
  FakeFactory remote;
  g_log.serves = &remote;
  SetRemoteActivationHook(&FakeActivation);

  void* p = nullptr;
  // The hook receives the caller's context unchanged and is asked for IID_IClassFactory, not the
  // IUnknown the caller requested. The instance then comes from the factory it returns.
  ASSERT_EQ(CoCreateInstance(MakeClsid(90), nullptr, CLSCTX_ALL, IID_IUnknown, &p), S_OK);
  EXPECT_EQ(p, static_cast<IUnknown*>(&remote.object));
  static_cast<IUnknown*>(p)->Release();
  EXPECT_EQ(g_log.activations, 1);
  EXPECT_EQ(g_log.clsid, MakeClsid(90));
  EXPECT_EQ(g_log.clsctx, CLSCTX_ALL);
  EXPECT_EQ(g_log.riid, IID_IClassFactory);
  // The table released the factory reference it got from the hook once the instance was created.
  EXPECT_EQ(remote.refs, 1u);

  // Requests without the local-server bit never reach it.
  p = kGarbage;
  // Without the local-server bit the hook is not consulted, so the activation count stays at 1.
  EXPECT_EQ(CoCreateInstance(MakeClsid(90), nullptr, CLSCTX_INPROC_SERVER | CLSCTX_REMOTE_SERVER, IID_IUnknown, &p),
            REGDB_E_CLASSNOTREG);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(g_log.activations, 1);

  // A class of this process is served here, not by the hook.
  FakeFactory local;
  DWORD cookie;
  ASSERT_EQ(CoRegisterClassObject(MakeClsid(90), local.Unknown(), CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie), S_OK);
  ASSERT_EQ(CoGetClassObject(MakeClsid(90), CLSCTX_LOCAL_SERVER, nullptr, IID_IClassFactory, &p), S_OK);
  EXPECT_EQ(p, static_cast<IClassFactory*>(&local));
  static_cast<IClassFactory*>(p)->Release();
  EXPECT_EQ(g_log.activations, 1);
  ASSERT_EQ(CoRevokeClassObject(cookie), S_OK);

  // The hook's failure comes back with a null pointer, even if it wrote one.
  g_log.result = RPC_E_DISCONNECTED;
  p = nullptr;
  // This lookup and the next creation each reach the hook, bringing the count to 3. The creation
  // after the hook is cleared adds nothing.
  EXPECT_EQ(CoGetClassObject(MakeClsid(90), CLSCTX_LOCAL_SERVER, nullptr, IID_IClassFactory, &p), RPC_E_DISCONNECTED);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(CoCreateInstance(MakeClsid(90), nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, &p), RPC_E_DISCONNECTED);
  EXPECT_EQ(p, nullptr);

  SetRemoteActivationHook(nullptr);
  EXPECT_EQ(CoCreateInstance(MakeClsid(90), nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, &p), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(g_log.activations, 3);
  EXPECT_EQ(local.refs, 1u);
  EXPECT_EQ(remote.refs, 1u);
}

TEST_F(ClassTableTest, DisconnectObjectAsksTheTransport) {
  FakeFactory f;
  // With no disconnect hook installed, the call succeeds without doing anything.
  EXPECT_EQ(CoDisconnectObject(f.Unknown(), 0), S_OK) << "no transport, nobody to disconnect";
  SetDisconnectObjectHook(&FakeDisconnect);
  EXPECT_EQ(CoDisconnectObject(f.Unknown(), 0), S_OK);
  EXPECT_EQ(g_log.disconnects, 1);
  EXPECT_EQ(g_log.disconnected, f.Unknown());
  g_log.result = E_FAIL;
  EXPECT_EQ(CoDisconnectObject(f.Unknown(), 0), E_FAIL);
  // A null object is refused before the hook runs, so the disconnect count stays at 2.
  EXPECT_EQ(CoDisconnectObject(nullptr, 0), E_INVALIDARG);
  EXPECT_EQ(g_log.disconnects, 2);
  EXPECT_EQ(f.refs, 1u);
}

TEST_F(ClassTableTest, AFactoryMayCallTheTableFromInsideItsCalls) {
  FakeFactory outer, inner;
  DWORD outerCookie = 0, innerCookie = 0;
  ASSERT_EQ(CoRegisterClassObject(MakeClsid(100), inner.Unknown(), CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE,
                                  &innerCookie),
            S_OK);
  HRESULT nested = E_FAIL, revoked = E_FAIL;
  // The lambda captures outerCookie by reference, so it sees the value written by the registration
  // below before CreateInstance runs. Both nested calls must succeed, so the table has to let a
  // factory call back into it.
  outer.onCreate = [&] {
    // Creation of another class and revocation of itself, both from inside CreateInstance.
    void* p = nullptr;
    nested = CoCreateInstance(MakeClsid(100), nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &p);
    if (p) static_cast<IUnknown*>(p)->Release();
    revoked = CoRevokeClassObject(outerCookie);
  };
  ASSERT_EQ(CoRegisterClassObject(MakeClsid(101), outer.Unknown(), CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE,
                                  &outerCookie),
            S_OK);
  void* p = nullptr;
  ASSERT_EQ(CoCreateInstance(MakeClsid(101), nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, &p), S_OK);
  static_cast<IUnknown*>(p)->Release();
  EXPECT_EQ(nested, S_OK);
  EXPECT_EQ(revoked, S_OK);
  EXPECT_EQ(inner.creates, 1);
  EXPECT_EQ(outer.refs, 1u) << "the caller's temporary reference kept it alive, then went";

  // Release during revocation may use the table too.
  HRESULT lookup = S_OK;
  // Revoking the inner class releases its factory, which runs this lookup. Class 101 was already
  // revoked inside the outer create, so the lookup must report REGDB_E_CLASSNOTREG.
  inner.onRelease = [&] {
    void* q = kGarbage;
    lookup = CoGetClassObject(MakeClsid(101), CLSCTX_ALL, nullptr, IID_IClassFactory, &q);
  };
  ASSERT_EQ(CoRevokeClassObject(innerCookie), S_OK);
  EXPECT_EQ(lookup, REGDB_E_CLASSNOTREG);
  // Cleared so that later Release calls on inner no longer run the lookup.
  inner.onRelease = nullptr;
  EXPECT_EQ(inner.refs, 1u);
}

}  // namespace
