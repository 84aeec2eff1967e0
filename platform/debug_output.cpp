/*
 * Routes every trace piece through one process-wide sink, which defaults to standard error.
 * OutputDebugString copies the current sink's shared_ptr under g_sinkMutex and writes after
 * unlocking, so a sink replaced by SetDebugSink stays alive until writes already under way finish.
 * DebugCapture installs a sink that stores each piece and wakes waiters, and it restores the prior
 * sink when destroyed.
 */
#include "platform/debug_output.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>

namespace {

// One write(2) per piece, retried only for the part a signal or a full pipe cut off.
class StderrSink : public DebugSink {
 public:
  void Write(std::string_view utf8) override {
    const char* p = utf8.data();
    size_t left = utf8.size();
    while (left > 0) {
      ssize_t n = ::write(STDERR_FILENO, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        // Any other error drops the rest of the piece, and the caller is not told.
        return;
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
  }
};

std::mutex g_sinkMutex;  // guards g_sink only; never held while writing

std::shared_ptr<DebugSink>& CurrentSink() {
  static std::shared_ptr<DebugSink> sink = std::make_shared<StderrSink>();
  return sink;
}

}  // namespace

void OutputDebugString(std::string_view utf8) {
  std::shared_ptr<DebugSink> sink;
  {
    std::lock_guard<std::mutex> lock(g_sinkMutex);
    sink = CurrentSink();
  }
  sink->Write(utf8);
}

std::shared_ptr<DebugSink> SetDebugSink(std::shared_ptr<DebugSink> sink) {
  if (!sink) sink = std::make_shared<StderrSink>();
  std::lock_guard<std::mutex> lock(g_sinkMutex);
  // After the swap the parameter holds the old sink, which becomes the return value.
  std::swap(CurrentSink(), sink);
  return sink;
}

class DebugCapture::Sink : public DebugSink {
 public:
  void Write(std::string_view utf8) override {
    {
      std::lock_guard<std::mutex> lock(mu);
      pieces.emplace_back(utf8);
    }
    // Notifies after releasing mu, so a woken WaitFor can take the lock at once.
    written.notify_all();
  }
  mutable std::mutex mu;
  std::condition_variable written;
  std::vector<std::string> pieces;
};

DebugCapture::DebugCapture() : sink_(std::make_shared<Sink>()) { previous_ = SetDebugSink(sink_); }

DebugCapture::~DebugCapture() { SetDebugSink(previous_); }

std::vector<std::string> DebugCapture::Pieces() const {
  std::lock_guard<std::mutex> lock(sink_->mu);
  return sink_->pieces;
}

std::string DebugCapture::Text() const {
  std::string all;
  for (const auto& p : Pieces()) all += p;
  return all;
}

bool DebugCapture::Contains(std::string_view needle) const { return Text().find(needle) != std::string::npos; }

bool DebugCapture::WaitFor(std::string_view needle, int ms) const {
  std::unique_lock<std::mutex> lock(sink_->mu);
  return sink_->written.wait_for(lock, std::chrono::milliseconds(ms), [&] {
    // Each piece is searched on its own, unlike Contains, which joins the pieces first. A needle
    // split across two writes is therefore never found here.
    for (const std::string& piece : sink_->pieces) {
      if (piece.find(needle) != std::string::npos) return true;
    }
    return false;
  });
}

void DebugCapture::Clear() {
  std::lock_guard<std::mutex> lock(sink_->mu);
  sink_->pieces.clear();
}
