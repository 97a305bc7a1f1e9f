// live_feed_test.cc -- the live feed's dialogue against the real server: the live session's
// answer and token, the refusals of a feed request (unknown token, another user, a second
// feed), the feed of a session that ends before its capture was stopped, and the unchanged
// answer of an ordinary session.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "common/messaging/stream_receive.h"
#include "tests/support/server_process.h"

namespace live17 {
namespace {

using txtest::Server_Process;

Server_Process::Options plain_server() {
  Server_Process::Options o;
  o.args = {"-verbose_log", "-deny_secure"};
  return o;
}

std::string feed_answer(const Server_Process& server, const std::string& user, const std::string& token,
                        std::unique_ptr<trpc_client>* kept = nullptr) {
  auto c = txtest::connect_plain(server, user);
  if (!c) return "<no connection>";
  c->send(">>LIVE_FEED " + token);
  std::string answer = txtest::next_reply(*c);
  if (kept) *kept = std::move(c);
  return answer;
}

TEST(LiveFeed17, FeedsAreGivenOnlyForTheOwnersLiveSessionAndOnlyOnce) {
  Server_Process server(plain_server());
  auto ordinary = txtest::connect_plain(server, "alice");
  ASSERT_TRUE(ordinary);
  ordinary->send(">>AGENT_STATUS");
  EXPECT_EQ(txtest::next_reply(*ordinary), "AGENT_AVAILABLE");

  auto session = txtest::connect_plain(server, "alice");
  ASSERT_TRUE(session);
  session->send(">>AGENT_STATUS_LIVE");
  const std::string answer = txtest::next_reply(*session);
  const std::string offered = "AGENT_AVAILABLE LIVE ";
  ASSERT_EQ(answer.rfind(offered, 0), 0u) << answer;
  const std::string token = answer.substr(offered.size());
  ASSERT_EQ(token.size(), 32u);
  for (char ch : token) EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(ch))) << token;

  std::string wrong = token;
  wrong[0] = wrong[0] == '0' ? '1' : '0';
  const struct {
    const char* name;
    std::string user, token, answer;
  } refusals[] = {
      {"unknown token", "alice", wrong, "LIVE_FEED>>REFUSED no live capture has this token"},
      {"no token", "alice", "", "LIVE_FEED>>REFUSED no live capture has this token"},
      {"ordinary session", "alice", "AGENT_AVAILABLE", "LIVE_FEED>>REFUSED no live capture has this token"},
      {"another user", "bob", token, "LIVE_FEED>>REFUSED the capture belongs to another user"},
  };
  for (const auto& r : refusals) EXPECT_EQ(feed_answer(server, r.user, r.token), r.answer) << r.name;

  std::unique_ptr<trpc_client> feed;
  ASSERT_EQ(feed_answer(server, "alice", token, &feed), "LIVE_FEED>>OK");
  EXPECT_EQ(feed_answer(server, "alice", token), "LIVE_FEED>>REFUSED the capture already has its live feed");

  // The session ends before any capture ran: the feed closes its (empty) transfer and says
  // the capture did not end with its stop.
  session.reset();
  std::vector<uint8_t> received;
  const trpc_stream_receive_result r = trpc_stream_receive(feed->port(), [&](std::span<const uint8_t> bytes) {
    received.insert(received.end(), bytes.begin(), bytes.end());
    return true;
  });
  EXPECT_TRUE(r.ok()) << r.error;
  EXPECT_TRUE(received.empty());
  EXPECT_EQ(txtest::next_reply(*feed),
            "LIVE_FEED>>FAILED the capture session ended before its agent acknowledged the stop");
}

}  // namespace
}  // namespace live17
