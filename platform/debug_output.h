// The debug output: where every trace line goes. By default each piece is one
// write(2) of UTF-8 to standard error (the journal keeps it under systemd).
// Tests install a capturing sink.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

// Writes one piece of text to the current sink, in one call.
void OutputDebugString(std::string_view utf8);

class DebugSink {
 public:
  virtual ~DebugSink() = default;
  virtual void Write(std::string_view utf8) = 0;
};

// Installs a sink (null restores standard error); returns the previous one.
std::shared_ptr<DebugSink> SetDebugSink(std::shared_ptr<DebugSink> sink);

// Keeps every piece written while it lives, for tests: installs a capturing sink
// on construction and restores the previous sink on destruction.
class DebugCapture {
 public:
  DebugCapture();
  ~DebugCapture();
  DebugCapture(const DebugCapture&) = delete;
  DebugCapture& operator=(const DebugCapture&) = delete;

  std::vector<std::string> Pieces() const;
  std::string Text() const;  // all pieces joined
  bool Contains(std::string_view needle) const;
  // Waits (bounded) until a piece written contains needle; false on time-out.
  bool WaitFor(std::string_view needle, int ms) const;
  void Clear();

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
  std::shared_ptr<DebugSink> previous_;
};
