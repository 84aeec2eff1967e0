// The session's Event called by two link threads at once: around a reconnect the old
// connection's I/O thread may still be delivering when the new one starts. Each event
// must reach the data handler with its own text, never with pieces of the other's.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "requests/rad_buffer.h"
#include "session_fixture.h"
#include "wire_bytes.h"

using namespace request_test;

namespace {

constexpr ULONG kEventService = 3;
constexpr int kEventsPerLink = 2000;
constexpr size_t kTextBytes = 4000;  // within the first size of the text buffer

std::vector<BYTE> EventBuffer(char fill) {
  Wire w;
  w.Head(12, 4, 1, 0);
  w.EventItem(0, static_cast<unsigned>(fill), 0, std::string(kTextBytes, fill));
  return w.Bytes();
}

class SessionEventConcurrency : public SessionFixture {};

TEST_F(SessionEventConcurrency, TwoLinkThreadsDeliveringAtOnceKeepTheirTextsApart) {
  auto deliver = [this](char fill) {
    const std::vector<BYTE> wire = EventBuffer(fill);
    for (int i = 0; i < kEventsPerLink; ++i) {
      std::vector<BYTE> buffer = wire;  // Event turns its buffer to host order in place
      session_->Event(kEventService, static_cast<LONG>(buffer.size()), buffer.data());
    }
  };
  std::thread oldLink(deliver, 'a');
  std::thread newLink(deliver, 'b');
  oldLink.join();
  newLink.join();

  const std::vector<PushedEvent> events = handler_.Events();
  ASSERT_EQ(events.size(), 2u * kEventsPerLink);
  int mixed = 0;
  for (const PushedEvent& e : events) {
    const std::u16string own(kTextBytes, static_cast<char16_t>(e.eventId));
    if (e.text != own) ++mixed;
  }
  EXPECT_EQ(mixed, 0) << "events whose text is not their own";
}

}  // namespace
