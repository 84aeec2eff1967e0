// The registry entries of the server: what registration writes and unregistration
// removes, under HKEY_CLASSES_ROOT.
//
//   AppID\{app id}                         default "RobBrennicServer"
//   AppID\RobBrennicServer.EXE             AppID = "{app id}"
//   <ProgID>.1                             default "<class> Class", CLSID\ default "{clsid}"
//   <ProgID>                               the same, and CurVer\ default "<ProgID>.1"
//   CLSID\{clsid}                          default "<class> Class", AppID = "{app id}"
//     ProgID, VersionIndependentProgID     default the two ProgIDs
//     LocalServer32                        default the executable's full path, ThreadingModel = "Free"
//     TypeLib                              default "{libid}"
//   TypeLib\{libid}\1.0                    default the type library's help string
//     0\linux                              default the executable's full path
//     FLAGS, HELPDIR                       default "0", the executable's directory
//   Interface\{iid}                        default the interface's name, for each
//     TypeLib                              interface of the type library: default
//                                          "{libid}", Version = "1.0"
//
// The AppID, CLSID, TypeLib and Interface roots are never removed. A class key is
// replaced whole on registration.
#pragma once

#include <string>
#include <string_view>

#include "host/server_classes.h"
#include "platform/guid.h"
#include "platform/hresult.h"
#include "platform/win_types.h"

// The application id: names the server's AppID key (LocalService, ServiceParameters).
extern const GUID APPID_RobBrennicServer;

// "AppID\{app id}".
std::u16string AppIdKeyPath();

// The AppID entries. The registry's error code of the first write that failed.
LONG RegisterModuleScript();
// Removes them; keys that are already gone are fine.
LONG UnregisterModuleScript();

// One class's entries; exePath is what LocalServer32 names.
HRESULT RegisterClassScript(const ServerClass& cls, std::u16string_view exePath);
HRESULT UnregisterClassScript(const ServerClass& cls);

// The type library and its interfaces.
HRESULT RegisterTypeLibrary(std::u16string_view exePath);
HRESULT UnregisterTypeLibrary();
