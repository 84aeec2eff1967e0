// IRobBrennicServer and IRobBrennicServer2: the client-facing operations of the server
// object of one controller (class RobBrennicServer, default interface IRobBrennicServer).
//
// Nearly every operation queues a command to the controller's session and returns once
// it is queued; the outcome reaches the client through the _IRobCallback it put in
// RobInParams::pCallback. Strings are BSTRs owned by the caller ([in]) or handed to the
// caller ([out]). The order of the methods is the published slot order; never reorder,
// insert or remove one.
#pragma once

#include "idl/rob_guids.h"
#include "idl/rob_types.h"

struct IRobEnumSubscriptionSet;

struct IRobBrennicServer : IUnknown {
  // Slot 3.
  virtual HRESULT Connect(RobInParams* probin, BSTR url, BSTR option, ULONG processId) = 0;
  virtual HRESULT Disconnect(RobInParams* probin, ULONG processId) = 0;
  virtual HRESULT Reconnect() = 0;
  // pRun carries no direction in the type library; it is written (1: connected, else 0),
  // so a transport carries it in both directions.
  virtual HRESULT IsServerRunning(LONG* pRun) = 0;
  // propertyArg may hold binary data with embedded zeros; its byte length counts.
  virtual HRESULT SendCmd(RobInParams* probin, BSTR cmd, BSTR url, BSTR property, BSTR propertyArg) = 0;
  // *cookie [out] names the subscription for UnsubscribeOnEvent.
  virtual HRESULT SubscribeOnEventUsingFilter(RobInParams* probin, RobEventParams* probev, BSTR url,
                                              BSTR property, BSTR propertyArg, ULONG filter, ULONG* cookie,
                                              ULONG processId) = 0;
  virtual HRESULT UnsubscribeOnEvent(RobInParams* probin, ULONG cookie, ULONG processId) = 0;
  // Connection-state changes of the controller, delivered to probev->pSink.
  virtual HRESULT SubscribeOnNetworkEvent(RobInParams* probin, RobEventParams* probev, ULONG* cookie,
                                          ULONG processId) = 0;
  // Not implemented by the server (E_NOTIMPL); kept for the slot order.
  virtual HRESULT SubscribeOnSet(RobInParams* probin, RobEventParams* probev, IRobEnumSubscriptionSet* pSubscSetIf,
                                 ULONG noInSet, ULONG* setcookie) = 0;
  // Not implemented by the server (E_NOTIMPL); kept for the slot order.
  virtual HRESULT SubscribeOnAllIO(RobInParams* probin, RobEventParams* probev, ULONG* iocookie) = 0;
  // PC to controller.
  virtual HRESULT DownloadFile(RobInParams* probin, BSTR srcData, BSTR destFile) = 0;
  // Controller to PC.
  virtual HRESULT UploadFile(RobInParams* probin, BSTR srcFile, BSTR destFile) = 0;
  virtual HRESULT DeleteFile(RobInParams* probin, BSTR filename) = 0;
  // prop 1: the controller's maximum message size; prop 2: its second limit. *pout is
  // decimal text owned by the caller.
  virtual HRESULT GetProperty(RobInParams* probin, ULONG prop, BSTR* pout) = 0;
  virtual HRESULT CreateDirectory(RobInParams* pRip, BSTR NewDirectory) = 0;
  virtual HRESULT RemoveDirectory(RobInParams* pRip, BSTR Directory, LONG bRecursive) = 0;
  // Slot 19.
  virtual HRESULT NoFileOperation(RobInParams* pRip) = 0;

 protected:
  ~IRobBrennicServer() = default;
};

struct IRobBrennicServer2 : IRobBrennicServer {
  // Slot 20. With callType Sync the [out] strings are filled before the call returns;
  // with Async they stay null and the answer comes through the callback.
  virtual HRESULT TransformEnvironmentVarInFilePath(RobInParams* probin, BSTR pFilePath,
                                                    BSTR* pTransfFilePath) = 0;
  virtual HRESULT GetFTPUserAndPassword(RobInParams* probin, BSTR* pUser, BSTR* pPassw) = 0;
  virtual HRESULT GetFTPUserAndPasswAndTransformEnvVarInFilePath(RobInParams* probin, BSTR pFilePath,
                                                                 BSTR* pTransfFilePath, BSTR* pUser, BSTR* pPassw,
                                                                 LONG* pConnected) = 0;
  // Slot 23.
  virtual HRESULT GetBrennicServerMiscData(RobInParams* probin, BSTR pFilePath, BSTR* pTransfFilePath, BSTR* pUser,
                                           BSTR* pPassw, LONG* pConnected, BSTR* pIpaddr) = 0;

 protected:
  ~IRobBrennicServer2() = default;
};

template <>
inline const IID& IidOf<IRobBrennicServer>() {
  return IID_IRobBrennicServer;
}
template <>
inline const IID& IidOf<IRobBrennicServer2>() {
  return IID_IRobBrennicServer2;
}
