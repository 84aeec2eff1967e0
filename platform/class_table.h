// Class objects and creation: the process's table of registered class objects,
// CoGetClassObject and CoCreateInstance over it, and the hooks through which the
// out-of-process transport (rpc/) adds activation in other processes and
// disconnection of remote clients.
//
// A registration matches a request when their class contexts share a bit; among
// several registrations of one class the earliest still registered wins. A
// single-use registration (REGCLS_SINGLEUSE) is handed out once and then no
// longer matches, though its cookie stays valid until it is revoked.
//
// The table's lock is never held while a factory or hook runs: a lookup takes its
// own reference on the class object, unlocks and then calls it, so a factory may
// register, revoke or create from inside its own calls. All calls are safe from
// any thread.
#pragma once

#include "platform/guid.h"
#include "platform/hresult.h"
#include "platform/unknown.h"
#include "platform/win_types.h"

struct IClassFactory : IUnknown {
  virtual HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) = 0;
  virtual HRESULT LockServer(BOOL lock) = 0;

 protected:
  ~IClassFactory() = default;
};

constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
constexpr DWORD CLSCTX_INPROC_HANDLER = 0x2;
constexpr DWORD CLSCTX_LOCAL_SERVER = 0x4;
constexpr DWORD CLSCTX_REMOTE_SERVER = 0x10;
constexpr DWORD CLSCTX_SERVER = CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;
constexpr DWORD CLSCTX_ALL = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;

constexpr DWORD REGCLS_SINGLEUSE = 0;
constexpr DWORD REGCLS_MULTIPLEUSE = 1;

// Adds factory (one AddRef, held until revocation) for clsid in the contexts
// clsctx. *cookie receives a non-zero value naming the registration.
// E_POINTER for a null cookie, E_INVALIDARG for a null factory or a zero context.
HRESULT CoRegisterClassObject(REFCLSID clsid, IUnknown* factory, DWORD clsctx, DWORD flags, DWORD* cookie);
// Removes a registration and releases its factory; CO_E_OBJNOTREG for a cookie
// that is not registered (also the second time for one cookie).
HRESULT CoRevokeClassObject(DWORD cookie);

// The class object of clsid, queried for riid. Looks in the table first; when the
// class is not there and clsctx includes CLSCTX_LOCAL_SERVER, asks the remote
// activation hook. REGDB_E_CLASSNOTREG when neither knows it. *ppv is null on failure.
HRESULT CoGetClassObject(REFCLSID clsid, DWORD clsctx, void* reserved, REFIID riid, void** ppv);
// IClassFactory::CreateInstance of the class object found as above.
// E_POINTER for a null ppv; otherwise *ppv is null on failure.
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD clsctx, REFIID riid, void** ppv);

// Installed by the transport: finds the class object of a class served by another
// process (starting that process when needed). Null removes the hook.
using ActivationHook = HRESULT (*)(REFCLSID clsid, DWORD clsctx, REFIID riid, void** ppv);
void SetRemoteActivationHook(ActivationHook hook);

// Installed by the transport: drops every remote reference held on obj. Without a
// hook nobody outside holds references and CoDisconnectObject gives S_OK.
using DisconnectObjectHook = HRESULT (*)(IUnknown* obj);
void SetDisconnectObjectHook(DisconnectObjectHook hook);
// E_INVALIDARG for a null object.
HRESULT CoDisconnectObject(IUnknown* obj, DWORD reserved);
