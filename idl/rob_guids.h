// The fixed identifiers of the RobBrennicServer type library, its classes and every
// interface the server publishes or calls, with the help strings that registration
// writes. These values are published: once released, an identifier never changes.
//
// Interfaces outside the type library have fixed identifiers here too: the factory
// interface (private to the class object), and the client interfaces that the server
// and the outside components call (_IRobCallback, _IRobObjectEvents, _IRobIPCSink), and
// the server's own status interface (IRobBrennicServerStatus).
#pragma once

#include <span>

#include "platform/guid.h"
#include "platform/win_types.h"

// Type library.
extern const GUID LIBID_ROBBRENNICSERVERLib;
constexpr unsigned kRobTypeLibMajorVersion = 1;
constexpr unsigned kRobTypeLibMinorVersion = 0;
inline constexpr const OLECHAR kRobTypeLibHelpString[] = u"RobBrennicServer 1.0 Type Library";

// Classes.
extern const CLSID CLSID_RobBrennicServer;
extern const CLSID CLSID_AshlinkMonitor;
extern const CLSID CLSID_ReconnectObject;

// Interfaces of the type library.
extern const IID IID_IRobBrennicServer;
extern const IID IID_IRobBrennicServer2;
extern const IID IID_IRobBrennicServerTrace;
extern const IID IID_IRobBrennicServerIPCCommand;
extern const IID IID__IAshlinkMonitor;
extern const IID IID_IAshlinkMonitor;
extern const IID IID__IRobUnsolicited;
extern const IID IID_IReconnectObject;
extern const IID IID_IRobEnumSubscriptionSet;

// Interfaces outside the type library.
extern const IID IID_IRobBrennicServerFactory;
extern const IID IID__IRobCallback;
extern const IID IID__IRobObjectEvents;
extern const IID IID__IRobIPCSink;
extern const IID IID_IRobBrennicServerStatus;

// One published identifier: what registration and diagnostics need to know about it.
enum class RobGuidKind { TypeLibrary, Class, Interface };

struct RobGuidEntry {
  RobGuidKind kind;
  const char* name;           // as spelled in the type library, e.g. "_IRobUnsolicited"
  const GUID* guid;
  const OLECHAR* helpString;  // as registration writes it; null outside the type library
};

// Every identifier above, type library first, then classes, then interfaces.
std::span<const RobGuidEntry> RobPublishedGuids();

// The identifier of interface I: IidOf<IRobBrennicServer>() is IID_IRobBrennicServer.
// Each interface header defines it for its interfaces; for any other type it does not
// compile.
template <class I>
const IID& IidOf() = delete;
