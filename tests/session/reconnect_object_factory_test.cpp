// The reconnect class's class object, as the host registers it: every creation is a
// new reconnect object that knows no session yet.
#include <gtest/gtest.h>

#include "common/module_lock.h"
#include "fakes/fake_class_factory.h"
#include "idl/rob_client_callbacks.h"
#include "idl/rob_guids.h"
#include "idl/rob_reconnect.h"
#include "session/reconnect_object_factory.h"

namespace {

// Hands a ComPtr's slot to a COM out parameter. ReleaseAndGetAddressOf drops any object the
// pointer held first, so each creation writes into an empty slot and a reused pointer does not
// leak its old object.
template <class T>
void** OutPointer(ComPtr<T>& p) {
  return reinterpret_cast<void**>(p.ReleaseAndGetAddressOf());
}

ComPtr<IClassFactory> NewFactory() {
  ComPtr<IClassFactory> factory = CReconnectObjectFactory::Create();
  // EXPECT rather than ASSERT, because googletest's ASSERT macros can only be used in functions
  // that return void.
  EXPECT_TRUE(factory);
  return factory;
}

TEST(ReconnectObjectFactory, MakesANewObjectEachTime) {
  ComPtr<IClassFactory> factory = NewFactory();
  ComPtr<IReconnectObject> first;
  ComPtr<IReconnectObject> second;
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_IReconnectObject, OutPointer(first)), S_OK);
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_IReconnectObject, OutPointer(second)), S_OK);
  ASSERT_TRUE(first && second);
  // Two successful creations give two distinct objects, so the factory never hands back a shared
  // instance.
  EXPECT_NE(first.Get(), second.Get());
}

TEST(ReconnectObjectFactory, TheObjectIsTheScannersSinkAndKnowsNoSessionYet) {
  ComPtr<IClassFactory> factory = NewFactory();
  ComPtr<_IRobObjectEvents> sink;
  ASSERT_EQ(factory->CreateInstance(nullptr, IID__IRobObjectEvents, OutPointer(sink)), S_OK);
  ASSERT_TRUE(sink);
  RobEventData data{};
  // A zeroed record holds VT_EMPTY, which gives E_INVALIDARG once a session is attached. E_FAIL
  // here shows that the missing-session check comes before any look at the data.
  EXPECT_EQ(sink->OnChange(&data), E_FAIL);
}

TEST(ReconnectObjectFactory, RefusesAggregationAndUnknownInterfaces) {
  ComPtr<IClassFactory> factory = NewFactory();
  // The out pointer is filled with a non-null value first, so the test can see each failed call
  // clear it to null.
  void* out = &factory;
  // Any non-null outer unknown asks for aggregation, which is refused whatever interface is
  // requested.
  EXPECT_EQ(factory->CreateInstance(factory.Get(), IID_IReconnectObject, &out), CLASS_E_NOAGGREGATION);
  EXPECT_EQ(out, nullptr);
  out = &factory;
  // IClassFactory belongs to the class object, not to the objects it makes, so the request fails.
  EXPECT_EQ(factory->CreateInstance(nullptr, IID_IClassFactory, &out), E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(factory->CreateInstance(nullptr, IID_IReconnectObject, nullptr), E_POINTER);
}

TEST(ReconnectObjectFactory, AnswersOnlyForAClassObject) {
  ComPtr<IClassFactory> factory = NewFactory();
  void* out = nullptr;
  ASSERT_EQ(factory->QueryInterface(IID_IUnknown, &out), S_OK);
  EXPECT_EQ(out, static_cast<void*>(factory.Get()));
  // The successful QueryInterface added a reference, and this puts the count back to the one the
  // ComPtr holds.
  factory->Release();
  out = &factory;
  EXPECT_EQ(factory->QueryInterface(IID_IReconnectObject, &out), E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
}

TEST(ReconnectObjectFactory, ServesCoCreateInstanceOnceRegistered) {
  ComPtr<IClassFactory> factory = NewFactory();
  ComPtr<IReconnectObject> object;
  {
    // The registration lasts for this block only. Once it ends, the same CoCreateInstance reports
    // the class as not registered.
    ScopedClassObject registration(CLSID_ReconnectObject, factory.Get());
    EXPECT_EQ(CoCreateInstance(CLSID_ReconnectObject, nullptr, CLSCTX_ALL, IID_IReconnectObject, OutPointer(object)),
              S_OK);
    EXPECT_TRUE(object);
  }
  ComPtr<IReconnectObject> none;
  EXPECT_EQ(CoCreateInstance(CLSID_ReconnectObject, nullptr, CLSCTX_ALL, IID_IReconnectObject, OutPointer(none)),
            REGDB_E_CLASSNOTREG);
}

// A local server ends when the module's lock count falls to 0: a live reconnect
// object and every LockServer(TRUE) still outstanding keep it running.
TEST(ReconnectObjectFactory, ItsObjectsAndLockServerHoldTheModule) {
  ComPtr<IClassFactory> factory = NewFactory();
  // The count is taken relative to whatever else holds the module. One live object adds 1, and
  // releasing its last reference takes it back off.
  const LONG before = ModuleLockCount();
  ComPtr<IReconnectObject> object;
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_IReconnectObject, OutPointer(object)), S_OK);
  EXPECT_EQ(ModuleLockCount(), before + 1);
  object.Reset();
  EXPECT_EQ(ModuleLockCount(), before);

  // LockServer(TRUE) and LockServer(FALSE) must pair up, or the count never returns to its start.
  EXPECT_EQ(factory->LockServer(TRUE), S_OK);
  EXPECT_EQ(ModuleLockCount(), before + 1);
  EXPECT_EQ(factory->LockServer(FALSE), S_OK);
  EXPECT_EQ(ModuleLockCount(), before);
}

}  // namespace
