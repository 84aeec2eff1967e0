/*
 * Formats error texts, writes each as an error line and hands it to the caller as a new BSTR.
 */
#include "common/error_text.h"

#include <cstdarg>

#include "common/trace.h"
#include "platform/codepage.h"

std::string SourcePath(const char* file) {
  std::string path = file ? file : "";
  size_t slash = path.find_last_of("/\\");
  // E.g. "src/net/link.cpp" becomes ".\link.cpp", and a null file gives ".\".
  return ".\\" + (slash == std::string::npos ? path : path.substr(slash + 1));
}

HRESULT SetErrorText(BSTR* errText, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = FormatTraceText(format, args);
  va_end(args);
  TraceErrorText(text);
  if (!errText) return S_OK;
  SysFreeString(*errText);
  *errText = SysAllocString(Utf8ToWide(text));
  return *errText ? S_OK : E_OUTOFMEMORY;
}
