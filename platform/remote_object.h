// Objects of another process. The transport stands for each with a proxy in this
// process; every proxy, and nothing else, answers IID_IRemoteObject (it stands for
// COM's IProxyManager). An object that a caller hands in and that the server means to
// hold, call under its own locks or trust as its own is asked this first: a client's
// object answers when the client pleases, or never.
#pragma once

#include "platform/guid.h"
#include "platform/unknown.h"

extern const IID IID_IRemoteObject;

// Whether object is a proxy of an object in another process; false for null.
bool IsObjectOfAnotherProcess(IUnknown* object);
