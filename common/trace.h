// The trace routine and the process-wide trace level.
//
// Every trace line goes to the debug output (platform/debug_output.h) in one piece:
// the printf-style format is expanded into a buffer of 512 characters, so at most
// 511 characters (UTF-16 code units, counted on the UTF-8 text without splitting a
// character) are written. Strings are passed as UTF-8 (Utf8(bstr) for a BSTR).
// Error lines are written as three pieces: "Error: ", the text, "\n".
#pragma once

#include <cstdarg>
#include <string>
#include <string_view>

#include "platform/win_types.h"

// Trace-level bits: which optional trace lines are written.
constexpr DWORD kTraceConnectionState = 0x100;   // connection-state callbacks, event dispatch
constexpr DWORD kTraceSubscriber = 0x200;        // subscriber OnChange lines
constexpr DWORD kTraceWorker = 0x4000;           // worker command lines, dispatch heartbeats
constexpr DWORD kTraceSession = 0x8000;          // connect, disconnect, reconnect, scanner loss
constexpr DWORD kTraceEntry = 0x10000;           // entry lines of the server object's calls
constexpr DWORD kTraceIpc = 0x20000;             // IPC request and inbound lines

constexpr DWORD kInitialTraceLevel = 1;

// The process-wide trace level: one 32-bit word, read without a lock.
DWORD GetTraceLevelValue();
void SetTraceLevelValue(DWORD level);
inline bool TraceOn(DWORD bit) { return (GetTraceLevelValue() & bit) != 0; }

// The longest text a trace line carries.
constexpr size_t kTraceMaxChars = 511;

// Formats like vsnprintf and cuts the result to kTraceMaxChars characters.
std::string FormatTraceText(const char* format, va_list args);
std::string FormatTraceTextF(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A text for a trace line that shows at most maxChars of it ("%.32s" and the like):
// up to its first zero unit, cut to maxChars code units and then by whole characters
// until its UTF-8 form fits maxChars bytes, so that no character is ever split.
std::string TraceCut(std::u16string_view text, size_t maxChars);

// Writes one trace line, unconditionally (callers test the bit).
void Trace(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Writes an error line: "Error: ", the formatted text, "\n".
void TraceError(const char* format, ...) __attribute__((format(printf, 1, 2)));
void TraceErrorText(const std::string& text);

// "ReleaseErrorTrace: \nFile: ", the source path, "\nError: ", the message, "\n".
void ReleaseErrorTrace(const char* sourcePath, const char* message);
