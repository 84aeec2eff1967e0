// The strings that the worker replaces and client threads copy (the FTP user and
// password, the last transformed path) while the worker keeps storing new ones.
// Meant for ThreadSanitizer: an unguarded store or copy shows up as a race.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "controller_query_harness.h"

using namespace query_test;

namespace {

TEST(CredentialsLockConcurrency, ClientThreadsCopyWhileTheWorkerStores) {
  ScopedTimeScale scale(1000);
  ScopedWaitObjectClass waitClass;
  QueryHarness h;
  h.SetState(sSession);
  h.AnswerEnvironment({{"A", u"/a"}, {"B", u"/b"}});
  std::atomic<int> round{0};
  h.Answer(kCredentialsQuery, [&round](const SentQuery&) {
    return TextReply(round.load() % 2 ? u"l u1 l p1 l 1 l 2 l 3" : u"l u2 l p2 l 1 l 2 l 3");
  });

  const std::set<std::u16string> users = {u"", u"u1", u"u2"};
  const std::set<std::u16string> passwords = {u"", u"p1", u"p2"};
  const std::set<std::u16string> paths = {u"", u"/a/x", u"/b/x"};
  std::atomic<bool> done{false};
  std::atomic<int> copies{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 2; ++i) {
    clients.emplace_back([&] {
      while (!done.load()) {
        EXPECT_EQ(users.count(std::u16string(h.Session().FtpUser().View())), 1u);
        EXPECT_EQ(passwords.count(std::u16string(h.Session().FtpPassword().View())), 1u);
        EXPECT_EQ(paths.count(std::u16string(h.Session().TransformedPath().View())), 1u);
        ++copies;
      }
    });
  }
  // The stores must overlap the copies: the worker starts once both clients copy.
  while (copies.load() < 2) std::this_thread::yield();
  // The test thread is the worker.
  for (int i = 0; i < 200; ++i) {
    round.store(i);
    h.Run(CAS_LINK_UP);
    WaitingRecord record;
    h.Handle(record.Message(CAS_TRANSFORM_FILEPATH, i % 2 ? u"(A$)/x" : u"(B$)/x"));
  }
  done.store(true);
  for (std::thread& t : clients) t.join();
  EXPECT_GT(copies.load(), 0);
  EXPECT_EQ(h.Queries(kEnvironmentQuery).size(), 2u) << "each variable asked once";
}

}  // namespace
