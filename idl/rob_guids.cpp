/*
 * Defines the published type library, class and interface identifiers declared in rob_guids.h, and
 * lists each of them once in a fixed table together with its kind, its type-library spelling and
 * its help string. RobPublishedGuids hands that table out read-only, so registration and
 * diagnostics can walk it. The table stores the addresses of the GUID constants, never copies of
 * them, so each identifier's value is written in exactly one place in this file.
 */
#include "idl/rob_guids.h"

#include <array>

// {83174A3F-56CE-4DE4-9B2C-8E361788D7BE}
const GUID LIBID_ROBBRENNICSERVERLib = {0x83174A3F, 0x56CE, 0x4DE4, {0x9B, 0x2C, 0x8E, 0x36, 0x17, 0x88, 0xD7, 0xBE}};

// {155FB14F-E8D7-4349-9010-ABAEB7667EDA}
const CLSID CLSID_RobBrennicServer = {0x155FB14F, 0xE8D7, 0x4349, {0x90, 0x10, 0xAB, 0xAE, 0xB7, 0x66, 0x7E, 0xDA}};
// {C6CEA1E5-8E26-45CE-AC8B-ADAE95DF3CE1}
const CLSID CLSID_AshlinkMonitor = {0xC6CEA1E5, 0x8E26, 0x45CE, {0xAC, 0x8B, 0xAD, 0xAE, 0x95, 0xDF, 0x3C, 0xE1}};
// {A8E895FC-BA4C-45BF-9FB2-D8CD5D6D3D34}
const CLSID CLSID_ReconnectObject = {0xA8E895FC, 0xBA4C, 0x45BF, {0x9F, 0xB2, 0xD8, 0xCD, 0x5D, 0x6D, 0x3D, 0x34}};

// {7CDB6E73-D1CF-44E6-B868-A22B55ED00A2}
const IID IID_IRobBrennicServer = {0x7CDB6E73, 0xD1CF, 0x44E6, {0xB8, 0x68, 0xA2, 0x2B, 0x55, 0xED, 0x00, 0xA2}};
// {5A7D5CB0-B969-4E3C-AE60-5037898AD74F}
const IID IID_IRobBrennicServer2 = {0x5A7D5CB0, 0xB969, 0x4E3C, {0xAE, 0x60, 0x50, 0x37, 0x89, 0x8A, 0xD7, 0x4F}};
// {BF1F3F40-9199-4135-A9BF-5AF356D40403}
const IID IID_IRobBrennicServerTrace = {0xBF1F3F40, 0x9199, 0x4135, {0xA9, 0xBF, 0x5A, 0xF3, 0x56, 0xD4, 0x04, 0x03}};
// {8612BB03-4EE4-4EB2-8311-14CE59F15BBD}
const IID IID_IRobBrennicServerIPCCommand = {0x8612BB03, 0x4EE4, 0x4EB2, {0x83, 0x11, 0x14, 0xCE, 0x59, 0xF1, 0x5B, 0xBD}};
// {92796607-96EC-45A9-A35C-F333D2D430EA}
const IID IID__IAshlinkMonitor = {0x92796607, 0x96EC, 0x45A9, {0xA3, 0x5C, 0xF3, 0x33, 0xD2, 0xD4, 0x30, 0xEA}};
// {C73FF3F0-31FB-409D-965D-0895E426BDF7}
const IID IID_IAshlinkMonitor = {0xC73FF3F0, 0x31FB, 0x409D, {0x96, 0x5D, 0x08, 0x95, 0xE4, 0x26, 0xBD, 0xF7}};
// {30946C37-423E-445F-BBBA-CA70FE4B0405}
const IID IID__IRobUnsolicited = {0x30946C37, 0x423E, 0x445F, {0xBB, 0xBA, 0xCA, 0x70, 0xFE, 0x4B, 0x04, 0x05}};
// {3902D67A-63B8-4D0A-8460-79344C75A8C3}
const IID IID_IReconnectObject = {0x3902D67A, 0x63B8, 0x4D0A, {0x84, 0x60, 0x79, 0x34, 0x4C, 0x75, 0xA8, 0xC3}};
// {A9F2BCD8-2EAE-4F94-9FA2-5FB19C3886B8}
const IID IID_IRobEnumSubscriptionSet = {0xA9F2BCD8, 0x2EAE, 0x4F94, {0x9F, 0xA2, 0x5F, 0xB1, 0x9C, 0x38, 0x86, 0xB8}};

// {0007BC8E-3D6C-4643-B28C-C4B3BA34F337}
const IID IID_IRobBrennicServerFactory = {0x0007BC8E, 0x3D6C, 0x4643, {0xB2, 0x8C, 0xC4, 0xB3, 0xBA, 0x34, 0xF3, 0x37}};
// {E4A428CB-FA75-4A37-8B5E-D7665B856863}
const IID IID__IRobCallback = {0xE4A428CB, 0xFA75, 0x4A37, {0x8B, 0x5E, 0xD7, 0x66, 0x5B, 0x85, 0x68, 0x63}};
// {C1E1CF16-E689-4656-A10A-BDF55ACF9197}
const IID IID__IRobObjectEvents = {0xC1E1CF16, 0xE689, 0x4656, {0xA1, 0x0A, 0xBD, 0xF5, 0x5A, 0xCF, 0x91, 0x97}};
// {278B2E83-44FC-4794-978E-0667B3D5D927}
const IID IID__IRobIPCSink = {0x278B2E83, 0x44FC, 0x4794, {0x97, 0x8E, 0x06, 0x67, 0xB3, 0xD5, 0xD9, 0x27}};
// {EA457A42-5134-4F28-AFB4-3D60C411F8C0}
const IID IID_IRobBrennicServerStatus = {0xEA457A42, 0x5134, 0x4F28, {0xAF, 0xB4, 0x3D, 0x60, 0xC4, 0x11, 0xF8, 0xC0}};

namespace {

using K = RobGuidKind;

// The order is the one rob_guids.h promises: 1 type library, 3 classes, 14 interfaces, which makes
// 18. The first 9 interfaces belong to the type library and carry help strings. The last 5 lie
// outside it and carry null, as RobGuidEntry documents. The array size is written out by hand. An
// extra initializer fails to compile, but a missing one would leave a trailing entry
// value-initialized, with null name and guid pointers, so change the count with the list. The
// addresses of namespace-scope constants are constant expressions, so this table does not depend
// on the order in which the GUIDs are initialized.
const std::array<RobGuidEntry, 18> kEntries = {{
    {K::TypeLibrary, "ROBBRENNICSERVERLib", &LIBID_ROBBRENNICSERVERLib, kRobTypeLibHelpString},
    {K::Class, "RobBrennicServer", &CLSID_RobBrennicServer, u"RobBrennicServer Class"},
    {K::Class, "AshlinkMonitor", &CLSID_AshlinkMonitor, u"AshlinkMonitor Class"},
    {K::Class, "ReconnectObject", &CLSID_ReconnectObject, u"ReconnectObject Class"},
    {K::Interface, "IRobBrennicServer", &IID_IRobBrennicServer, u"IRobBrennicServer Interface"},
    {K::Interface, "IRobBrennicServer2", &IID_IRobBrennicServer2, u"IRobBrennicServer2 Interface"},
    {K::Interface, "IRobBrennicServerTrace", &IID_IRobBrennicServerTrace, u"IRobBrennicServerTrace Interface"},
    {K::Interface, "IRobBrennicServerIPCCommand", &IID_IRobBrennicServerIPCCommand,
     u"IRobBrennicServerIPCCommand Interface"},
    {K::Interface, "_IAshlinkMonitor", &IID__IAshlinkMonitor, u"_IAshlinkMonitor Interface"},
    {K::Interface, "IAshlinkMonitor", &IID_IAshlinkMonitor, u"IAshlinkMonitor Interface"},
    {K::Interface, "_IRobUnsolicited", &IID__IRobUnsolicited, u"_IRobUnsolicited Interface"},
    {K::Interface, "IReconnectObject", &IID_IReconnectObject, u"IReconnectObject Interface"},
    {K::Interface, "IRobEnumSubscriptionSet", &IID_IRobEnumSubscriptionSet, u"IRobEnumSubscriptionSet Interface"},
    {K::Interface, "IRobBrennicServerFactory", &IID_IRobBrennicServerFactory, nullptr},
    {K::Interface, "_IRobCallback", &IID__IRobCallback, nullptr},
    {K::Interface, "_IRobObjectEvents", &IID__IRobObjectEvents, nullptr},
    {K::Interface, "_IRobIPCSink", &IID__IRobIPCSink, nullptr},
    {K::Interface, "IRobBrennicServerStatus", &IID_IRobBrennicServerStatus, nullptr},
}};

}  // namespace

// Converts the whole array to a span of all 18 entries. The array, the GUIDs it points at and its
// string literals all have static storage, so the span and every pointer in it stay valid for the
// life of the program. Callers see the entries as const and cannot change them.
std::span<const RobGuidEntry> RobPublishedGuids() { return kEntries; }
