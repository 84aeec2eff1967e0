/*
 * Tests an object by asking it for IID_IRemoteObject, which only proxies of another process's
 * objects answer.
 */
#include "platform/remote_object.h"

// {4F0A7C2E-91B3-4D6E-8A15-3C7E2B9D0F64}
const IID IID_IRemoteObject = {0x4F0A7C2E, 0x91B3, 0x4D6E, {0x8A, 0x15, 0x3C, 0x7E, 0x2B, 0x9D, 0x0F, 0x64}};

bool IsObjectOfAnotherProcess(IUnknown* object) {
  if (!object) return false;
  // Holds any returned reference; its destructor releases it, since only success matters.
  ComPtr<IUnknown> proxy;
  return SUCCEEDED(object->QueryInterface(IID_IRemoteObject, reinterpret_cast<void**>(proxy.ReleaseAndGetAddressOf())));
}
