// Error texts: an operation that fails builds a text such as
// "%s:SendCmd url=%s hr=0x%x f=%s, l=%d" (controller address first, status, source
// path and line last), which replaces the caller's error-text argument, is written
// as an error line, and reaches the client with the failure.
#pragma once

#include <string>

#include "platform/bstr.h"
#include "platform/hresult.h"

// The source path as error texts show it: ".\" and the file's name, the way the
// build writes paths relative to its own directory.
std::string SourcePath(const char* file);
#define ROB_SOURCE_PATH (SourcePath(__FILE__).c_str())

// Formats the text (cut like a trace line), frees *errText and stores the text in it
// as a new BSTR, and writes the error line. E_OUTOFMEMORY when the string could not
// be made (*errText is then null); errText may be null to only trace.
HRESULT SetErrorText(BSTR* errText, const char* format, ...) __attribute__((format(printf, 2, 3)));
