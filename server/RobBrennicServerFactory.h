// CRobBrennicServerFactory: the class object of RobBrennicServer. Clients ask it for
// IRobBrennicServerFactory and get the one server object of their controller from
// CreateRobBrennicServer; the plain IClassFactory path makes an object without a
// controller session.
//
// Its own reference count does not hold the module; LockServer does. Threads: any;
// CreateRobBrennicServer holds ProcessLock() for its whole locked part, so finding,
// making, registering and initialising one controller's object is a single step; it
// calls no client there (a scanner of a client process is refused before). An
// object is handed out and stays in the table only once that step succeeded: a
// failed one is found by nobody and goes once the lock is left. A client gets the
// object of a system id only for the controller that object talks to (the same
// address and link port); one that names another is refused. Each client connection
// may have made only MaxClientServerObjects objects that still exist (on both
// paths); getting the object of a system id that has one already costs nothing.
#pragma once

#include <atomic>
#include <string_view>

#include "idl/rob_server_factory.h"
#include "platform/class_table.h"
#include "platform/unknown.h"

class CRobBrennicServer;
struct ControllerAddress;

class CRobBrennicServerFactory final : public IClassFactory, public IRobBrennicServerFactory {
 public:
  // A new class object queried for IUnknown into *out. E_POINTER for a null out,
  // E_OUTOFMEMORY when it cannot be made.
  static HRESULT CreateClassObject(IUnknown** out);

  // IUnknown
  HRESULT QueryInterface(REFIID riid, void** ppv) override;
  ULONG AddRef() override;
  ULONG Release() override;

  // IClassFactory (CreateInstance is shared with IRobBrennicServerFactory's slot 5)
  HRESULT CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppv) override;
  HRESULT LockServer(BOOL fLock) override;

  // IRobBrennicServerFactory
  HRESULT CreateRobBrennicServer(BSTR ip, BSTR sysid, ULONG mode, ULONG netscid, IUnknown* pNetScan, REFIID riid,
                                 void** ppv) override;
  HRESULT Reserved1(ULONG dwReserved1, ULONG dwReserved2) override;

 private:
  CRobBrennicServerFactory() = default;
  ~CRobBrennicServerFactory() = default;

  // The steps under the process lock. A new object that could not be made whole
  // leaves in *failed, to be released once the lock is left.
  HRESULT CreateLocked(BSTR ip, BSTR sysid, ULONG mode, ULONG netscid, IUnknown* pNetScan,
                       const ControllerAddress& wanted, REFIID riid, void** ppv, ComPtr<CRobBrennicServer>* failed);
  // The registered object of `key` with a new reference, or null. An object that is
  // going (its last reference is gone) or fails the probe leaves the table here.
  static ComPtr<CRobBrennicServer> FindRegistered(std::u16string_view key);
  // S_OK when the object talks to the controller `wanted`; ROB_E_OTHER_CONTROLLER,
  // with an error line, when it talks to another that has the same system id.
  static HRESULT CheckSameController(CRobBrennicServer* object, BSTR key, const ControllerAddress& wanted);
  static HRESULT HandOutExisting(CRobBrennicServer* object, REFIID riid, void** ppv);
  static HRESULT MakeNew(BSTR ip, BSTR key, ULONG mode, ULONG netscid, IUnknown* pNetScan, REFIID riid, void** ppv,
                         ComPtr<CRobBrennicServer>* failed);
  static HRESULT RegisterAndInit(CRobBrennicServer* object, BSTR ip, BSTR key, ULONG mode, ULONG netscid,
                                 IUnknown* pNetScan);

  std::atomic<ULONG> refs_{0};
};
