#include "metrics/MetricsListener.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tests/support/Eventually.h"
#include "tests/support/HttpProbe.h"

namespace waryfox::metrics {
namespace {

using testsupport::HttpExchange;
using testsupport::HttpGet;
using namespace std::chrono_literals;

class MetricsListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scrapes_ = registry_.AddCounter("test_scrapes_total", "Scrapes.").value()->Get();
    scrapes_->Inc(41);
    health_.AddCondition(
        "bus", [this] { return connected_.load(); }, "not connected to the broker");
  }
  std::unique_ptr<MetricsListener> Listen(ListenerLimits limits = {}) {
    auto l = MetricsListener::Start(ParseListenAddress("127.0.0.1:0").value(), &registry_, &health_,
                                    limits);
    EXPECT_TRUE(l.ok()) << l.status().message();
    return l.ok() ? std::move(*l) : nullptr;
  }

  Registry registry_;
  Counter* scrapes_ = nullptr;
  Health health_;
  std::atomic<bool> connected_{true};
};

TEST_F(MetricsListenerTest, ServesMetricsAndHealth) {
  auto listener = Listen();
  ASSERT_TRUE(listener);
  ASSERT_GT(listener->port(), 0);

  testsupport::HttpAnswer m = HttpGet(listener->port(), "/metrics");
  EXPECT_EQ(m.status, 200);
  EXPECT_NE(m.head.find("Content-Type: text/plain; version=0.0.4"), std::string::npos) << m.head;
  EXPECT_EQ(m.body, registry_.Render());
  EXPECT_NE(m.body.find("test_scrapes_total 41\n"), std::string::npos);
  scrapes_->Inc();  // each scrape renders afresh
  EXPECT_NE(HttpGet(listener->port(), "/metrics?x=1").body.find("test_scrapes_total 42\n"),
            std::string::npos);

  testsupport::HttpAnswer h = HttpGet(listener->port(), "/healthz");
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.body, "ok\n");
  connected_ = false;
  h = HttpGet(listener->port(), "/healthz");
  EXPECT_EQ(h.status, 503);
  EXPECT_EQ(h.body, "bus: not connected to the broker\n");
  connected_ = true;
  EXPECT_EQ(HttpGet(listener->port(), "/healthz").status, 200);
}

TEST_F(MetricsListenerTest, OnlyGetAndHeadOnTheTwoPaths) {
  auto listener = Listen();
  ASSERT_TRUE(listener);
  struct Case {
    const char* request_line;
    int status;
  } cases[] = {
      {"GET / HTTP/1.1", 404},
      {"GET /metricsx HTTP/1.1", 404},
      {"GET /healthz/x HTTP/1.1", 404},
      {"GET /metrics/ HTTP/1.1", 404},
      {"HEAD /metricsx HTTP/1.1", 404},
      {"POST /metrics HTTP/1.1", 405},
      {"PUT /healthz HTTP/1.1", 405},
      {"DELETE /metrics HTTP/1.1", 405},
      {"OPTIONS /healthz HTTP/1.1", 405},
  };
  auto exchange = [&](const std::string& request_line) {
    return HttpExchange(
        listener->port(),
        request_line + "\r\nHost: x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  };
  for (const Case& c : cases) {
    testsupport::HttpAnswer a = exchange(c.request_line);
    EXPECT_EQ(a.status, c.status) << c.request_line;
    if (c.status == 405) {
      EXPECT_NE(a.head.find("Allow: GET, HEAD"), std::string::npos) << a.head;
    }
    EXPECT_EQ(a.body.find("test_scrapes_total"), std::string::npos) << c.request_line;
  }
  // HEAD answers as GET does, with the length of the body it leaves out.
  for (const char* path : {"/metrics", "/healthz"}) {
    testsupport::HttpAnswer get = exchange(std::string("GET ") + path + " HTTP/1.1");
    testsupport::HttpAnswer head = exchange(std::string("HEAD ") + path + " HTTP/1.1");
    ASSERT_EQ(get.status, 200) << path;
    EXPECT_EQ(head.status, 200) << path;
    EXPECT_EQ(head.body, "") << path;
    EXPECT_NE(head.head.find("Content-Length: " + std::to_string(get.body.size())),
              std::string::npos)
        << path << ": " << head.head;
  }
  // Not HTTP at all: refused, and the listener goes on.
  testsupport::HttpAnswer junk = HttpExchange(listener->port(), "\x01\x02 nonsense\r\n\r\n");
  EXPECT_TRUE(junk.status == 0 || junk.status >= 400) << junk.status;
  EXPECT_EQ(HttpGet(listener->port(), "/metrics").status, 200);
}

TEST_F(MetricsListenerTest, OversizedRequestsAreRefused) {
  auto listener = Listen();
  ASSERT_TRUE(listener);
  testsupport::HttpAnswer long_url =
      HttpGet(listener->port(), "/metrics?" + std::string(20000, 'a'));
  EXPECT_TRUE(long_url.status == 0 || long_url.status >= 400) << long_url.status;
  std::string many_headers = "GET /metrics HTTP/1.1\r\n";
  for (int i = 0; i < 2000; ++i) many_headers += "X-Filler-" + std::to_string(i) + ": yes\r\n";
  testsupport::HttpAnswer big_head = HttpExchange(listener->port(), many_headers + "\r\n");
  EXPECT_NE(big_head.status, 200);
  EXPECT_EQ(HttpGet(listener->port(), "/healthz").status, 200);
}

TEST_F(MetricsListenerTest, ManyConnectionsAtOnceLeaveItAnswering) {
  auto listener = Listen(ListenerLimits{.worker_threads = 2,
                                        .queued_connections = 4,
                                        .max_request_head_bytes = 8192,
                                        .io_timeout_ms = 300});
  ASSERT_TRUE(listener);
  const int port = listener->port();
  // Idle connections that never send a request: each is closed by the
  // listener once its read times out.
  std::vector<int> idle;
  for (int i = 0; i < 20; ++i) idle.push_back(testsupport::ConnectLoopback(port, 20));
  std::atomic<int> ok{0};
  {
    std::vector<std::jthread> clients;
    for (int i = 0; i < 16; ++i) {
      clients.emplace_back([&] {
        if (HttpGet(port, "/metrics").status == 200) ++ok;
      });
    }
  }
  EXPECT_EQ(ok.load(), 16);
  for (int fd : idle) {
    ASSERT_GE(fd, 0);
    EXPECT_EQ(testsupport::ReadUntilClosed(fd).find("200 OK"), std::string::npos);
    close(fd);
  }
  EXPECT_EQ(HttpGet(port, "/healthz").status, 200);
}

// 50 clients trickling a head one byte at a time, each starting again when
// cut, against the default limits: every /healthz probe meanwhile is
// answered within a second, and the trickling ones are cut, not served.
TEST_F(MetricsListenerTest, SlowClientsLeaveHealthAnswering) {
  auto listener = Listen();
  ASSERT_TRUE(listener);
  const int port = listener->port();
  std::atomic<int> cut{0};
  std::atomic<int> served{0};
  {
    std::vector<std::jthread> slow;
    for (int i = 0; i < 50; ++i) {
      slow.emplace_back([&](std::stop_token st) {
        const std::string head = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        while (!st.stop_requested()) {
          int fd = testsupport::ConnectLoopback(port, 1);
          if (fd < 0) continue;
          bool open = true;
          for (size_t b = 0; open && b < head.size() && !st.stop_requested(); ++b) {
            open = testsupport::WriteFull(fd, &head[b], 1);
            std::this_thread::sleep_for(100ms);  // the client's pace, not a wait for the listener
          }
          std::string got = testsupport::ReadUntilClosed(fd);
          close(fd);
          if (st.stop_requested()) break;
          if (got.find("200 OK") != std::string::npos) {
            ++served;
          } else {
            ++cut;
          }
        }
      });
    }
    // A probe every 50 ms until the slow clients were cut twice each on
    // average (about two head time-outs).
    int answered = 0;
    int probes = 0;
    while (cut.load() < 100 && probes < 100) {
      ++probes;
      if (HttpGet(port, "/healthz", /*timeout_s=*/1).status == 200) ++answered;
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(answered, probes);
    EXPECT_GE(cut.load(), 100);
    for (std::jthread& t : slow) t.request_stop();
  }
  EXPECT_EQ(served.load(), 0);
}

TEST_F(MetricsListenerTest, AnAddressThatCannotBeBoundIsAStatus) {
  auto first = Listen();
  ASSERT_TRUE(first);
  const std::string taken = "127.0.0.1:" + std::to_string(first->port());
  auto second = MetricsListener::Start(ParseListenAddress(taken).value(), &registry_, &health_);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.status().message(),
            "cannot listen for metrics on " + taken + ": Address already in use");
  // An address of no interface of this machine (TEST-NET-1): bound, never reached.
  auto foreign =
      MetricsListener::Start(ParseListenAddress("192.0.2.1:9780").value(), &registry_, &health_);
  ASSERT_FALSE(foreign.ok());
  EXPECT_EQ(foreign.status().message(),
            "cannot listen for metrics on 192.0.2.1:9780: Cannot assign requested address");
  EXPECT_EQ(HttpGet(first->port(), "/healthz").status, 200);
}

TEST(ListenAddressTest, ParsesAndRefusesWithTheReason) {
  struct Case {
    const char* text;
    const char* want;  // ToString of the result, or a part of the error
    bool ok;
  } cases[] = {
      {"127.0.0.1:9780", "127.0.0.1:9780", true},
      {"localhost:9780", "127.0.0.1:9780", true},
      {"0.0.0.0:0", "0.0.0.0:0", true},
      {"9780", "expected <address>:<port>", false},
      {"127.0.0.1:", "port is not a number", false},
      {"127.0.0.1:65536", "port is not a number", false},
      {"127.0.0.1:-1", "port is not a number", false},
      {"127.0.0.1:97x", "port is not a number", false},
      {"example.org:9780", "not an IPv4 address", false},
      {"::1:9780", "not an IPv4 address", false},
      {"[::1:9780", "without its closing ]", false},
      {"[nope]:9780", "not an IPv6 address", false},
      {"127.0.0.1:80,0.0.0.0:81", "not an IPv4 address", false},
      {"127.0.0.1:81s", "port is not a number", false},
  };
  for (const Case& c : cases) {
    util::Result<ListenAddress> a = ParseListenAddress(c.text);
    ASSERT_EQ(a.ok(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(a->ToString(), c.want);
    } else {
      EXPECT_NE(a.status().message().find(c.want), std::string::npos) << a.status().message();
      EXPECT_NE(a.status().message().find(c.text), std::string::npos) << a.status().message();
    }
  }
  util::Result<ListenAddress> v6 = ParseListenAddress("[::1]:9780");
  if (ListenerSupportsIpv6()) {
    ASSERT_TRUE(v6.ok());
    EXPECT_EQ(v6->ToString(), "[::1]:9780");
  } else {
    ASSERT_FALSE(v6.ok());
    EXPECT_NE(v6.status().message().find("no IPv6"), std::string::npos);
  }
}

}  // namespace
}  // namespace waryfox::metrics
