// libcurl against a small HTTP server on loopback: the body arrives as
// posted with the server's status; no server, or a stop, is an error.
#include "client/CurlSender.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "tests/support/TestBroker.h"
#include "tests/support/WebhookReceiver.h"

namespace waryfox::client {
namespace {

TEST(CurlSenderTest, PostsTheBodyAndReportsWhatWentWrong) {
  testsupport::WebhookReceiver server;
  CurlSender sender;
  const std::string body = R"([{"labels":{"alertname":"contact_lost"}}])";
  auto answer = sender.PostJson(server.Url("/api/v2/alerts"), body, {});
  ASSERT_TRUE(answer.ok()) << answer.status().message();
  EXPECT_EQ(answer->code, 200);
  EXPECT_EQ(server.Bodies(), std::vector<std::string>{body});
  EXPECT_EQ(server.Paths(), std::vector<std::string>{"/api/v2/alerts"});

  // Nobody listening: an error at once, not an answer.
  const int closed = testsupport::FreeLoopbackPort();
  auto refused =
      sender.PostJson("http://127.0.0.1:" + std::to_string(closed) + "/api/v2/alerts", body, {});
  EXPECT_FALSE(refused.ok());
  // Only http and https.
  EXPECT_FALSE(sender.PostJson("file:///etc/hostname", body, {}).ok());
}

TEST(CurlSenderTest, AStopEndsAPostToAServerThatNeverAnswers) {
  // A listening socket that never accepts: the connection is made (by the
  // kernel), the answer never comes.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  CurlSender sender(CurlOptions{std::chrono::milliseconds(2000), std::chrono::minutes(5)});
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop.request_stop();
  });
  auto answer = sender.PostJson("http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/", "[]",
                                stop.get_token());
  EXPECT_FALSE(answer.ok());
  EXPECT_EQ(answer.status().message(), "stopped");
  close(fd);
}

}  // namespace
}  // namespace waryfox::client
