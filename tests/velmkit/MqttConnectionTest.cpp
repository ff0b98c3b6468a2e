// The connection on its own against a real broker: received messages and
// connection changes reach its owner raw (the prefix still on), the
// subscription table counts its users and is restored after the broker
// restarts, and publishes are handed over through its link side.
#include "velmkit/MqttConnection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "tests/support/Eventually.h"
#include "tests/velmkit/TransportFixture.h"
#include "util/Mutex.h"

namespace waryfox::velmkit {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;
using testsupport::Eventually;
using testsupport::TestPeer;

// What the connection told its owner.
class Recorder {
 public:
  MqttConnection::Events Events() {
    return {[this](std::string topic, std::string payload) {
              util::MutexLock lock(&mu_);
              received_.push_back(topic + " " + payload);
            },
            [this] { changes_++; }, [this] { outcomes_++; }};
  }
  std::vector<std::string> Received() const {
    util::MutexLock lock(&mu_);
    return received_;
  }
  int changes() const { return changes_.load(); }
  int outcomes() const { return outcomes_.load(); }

 private:
  std::atomic<int> outcomes_{0};
  mutable util::Mutex mu_;
  std::vector<std::string> received_ GUARDED_BY(mu_);
  std::atomic<int> changes_{0};
};

class MqttConnectionTest : public TransportFixture {
 protected:
  std::unique_ptr<MqttConnection> Make(const std::string& id) {
    auto c = std::make_unique<MqttConnection>(broker_.Uri(), id, "", "", true, 1, 1, FastOptions(),
                                              recorder_.Events());
    c->SetStartFailRetryCount(3);
    c->SetGlobalTopicPrefix("site7");
    return c;
  }

  Recorder recorder_;
};

TEST_F(MqttConnectionTest, SubscriptionsCountUsersAndReachTheOwnerRaw) {
  auto c = Make("wf-conn");
  std::shared_ptr<Delivery> delivery;
  util::Status error;
  EXPECT_NE(c->Send("site7/pt:j1/mt:evt/rt:app/rn:x/ad:1", "{}", false, &delivery, &error),
            OutboxLink::SendResult::kSent);
  EXPECT_FALSE(error.ok());

  const uint64_t before = c->Session();
  ASSERT_TRUE(c->Connect().ok());
  EXPECT_TRUE(c->IsConnected());
  EXPECT_TRUE(Eventually([&] { return recorder_.changes() >= 1; }, 5s, "the connection event"));
  ASSERT_TRUE(c->SubscribeAs("", "pt:j1/mt:evt/#").ok());
  ASSERT_TRUE(c->SubscribeAs("request-1", "pt:j1/mt:evt/#").ok());
  EXPECT_THAT(c->Subscriptions(), ElementsAre(Pair("site7/pt:j1/mt:evt/#", 1)));

  TestPeer peer(broker_.Uri(), "peer");
  ASSERT_TRUE(peer.Subscribe("site7/pt:j1/mt:cmd/#").ok());
  ASSERT_TRUE(peer.Publish("site7/pt:j1/mt:evt/rt:ad/rn:zw/ad:1", "one").ok());
  ASSERT_TRUE(Eventually([&] { return recorder_.Received().size() == 1; }, 5s, "one message"));
  EXPECT_THAT(recorder_.Received(), ElementsAre("site7/pt:j1/mt:evt/rt:ad/rn:zw/ad:1 one"));

  // The general user leaves; the request still holds the topic.
  ASSERT_TRUE(c->UnsubscribeAs("", "pt:j1/mt:evt/#").ok());
  ASSERT_TRUE(peer.Publish("site7/pt:j1/mt:evt/rt:ad/rn:zw/ad:1", "two").ok());
  ASSERT_TRUE(Eventually([&] { return recorder_.Received().size() == 2; }, 5s, "two messages"));
  ASSERT_TRUE(c->UnsubscribeAs("request-1", "pt:j1/mt:evt/#").ok());
  EXPECT_TRUE(c->Subscriptions().empty());

  // The link side hands a publish over and reports its acknowledgement.
  ASSERT_EQ(c->Send("site7/pt:j1/mt:cmd/rt:app/rn:x/ad:1", "out", false, &delivery, &error),
            OutboxLink::SendResult::kSent);
  ASSERT_NE(delivery, nullptr);
  EXPECT_TRUE(delivery->Wait(5s).ok());
  EXPECT_TRUE(delivery->IsAcknowledged());
  auto got = peer.Receive(5s);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->payload, "out");
  // The outcome is told to the owner, once.
  EXPECT_TRUE(Eventually([&] { return recorder_.outcomes() == 1; }, 5s, "the outcome"));

  c->Disconnect(false);
  EXPECT_FALSE(c->IsConnected());
  EXPECT_GT(c->Session(), before);
}

TEST_F(MqttConnectionTest, RestartedBrokerGetsTheTableBackOnce) {
  auto c = Make("wf-conn-restart");
  ASSERT_TRUE(c->Connect().ok());
  ASSERT_TRUE(c->SubscribeAs("", "pt:j1/mt:evt/#").ok());
  ASSERT_TRUE(Eventually([&] { return recorder_.changes() >= 1; }, 5s, "the connection event"));
  const uint64_t session = c->Session();

  ASSERT_TRUE(broker_.Restart().ok());
  // Lost and made again.
  ASSERT_TRUE(Eventually([&] { return recorder_.changes() >= 3 && c->IsConnected(); }, 20s,
                         "the reconnection"));
  EXPECT_EQ(c->Session(), session + 1);
  EXPECT_GE(c->LostAt(), util::Duration::zero());
  // The re-subscription runs on its own task; keep publishing until it is in.
  TestPeer peer(broker_.Uri(), "peer");
  for (int i = 0; i < 100 && recorder_.Received().empty(); i++) {
    ASSERT_TRUE(peer.Publish("site7/pt:j1/mt:evt/rt:ad/rn:zw/ad:1", "back").ok());
    Eventually([&] { return !recorder_.Received().empty(); }, 100ms, "a message");
  }
  ASSERT_FALSE(recorder_.Received().empty());
  EXPECT_EQ(recorder_.Received().front(), "site7/pt:j1/mt:evt/rt:ad/rn:zw/ad:1 back");
  EXPECT_THAT(c->Subscriptions(), ElementsAre(Pair("site7/pt:j1/mt:evt/#", 1)));
}

}  // namespace
}  // namespace waryfox::velmkit
