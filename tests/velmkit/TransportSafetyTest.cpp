// What the transport sends can never take it off the bus: topics a broker
// would reject are refused before they are queued, a publish the broker
// closes the connection for is dropped after three tries, the outgoing
// queue is bounded in bytes, and its lines say what happened (the cause of
// a lost connection, a refused login once per outage).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "tests/support/LogCapture.h"
#include "tests/velmkit/TransportFixture.h"
#include "velmkit/MqttTransport.h"
#include "velmkit/TopicCheck.h"

namespace waryfox::velmkit {
namespace {

using namespace std::string_literals;
using testsupport::LogCapture;
using testsupport::TestBroker;
using testsupport::TestBrokerOptions;
using testsupport::TestPeer;
using ::testing::HasSubstr;

constexpr const char* kTopic = "pt:j1/mt:evt/rt:app/rn:seq/ad:1";

// `text` as the library's log lines show it (quotes and backslashes escaped).
std::string Logged(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

void WaitUntilDisconnected(MqttTransport& t) {
  for (int i = 0; i < 100 && t.IsConnected(); i++) std::this_thread::sleep_for(50ms);
  ASSERT_FALSE(t.IsConnected());
}

using TransportSafetyTest = TransportFixture;

TEST_F(TransportSafetyTest, TopicsABrokerWouldRejectAreRefusedAndNeverQueued) {
  LogCapture log(log::Logger::Library());
  auto t = Connected("wf-topics");
  TestPeer peer(broker_.Uri(), "peer");
  ASSERT_TRUE(peer.Subscribe("#").ok());
  const std::string kSiren = "pt:j1/mt:cmd/rt:dev/rn:zw/ad:1/sv:siren_ctrl/ad:";
  const std::string bad[] = {
      kSiren + "ctl\x01x_0",
      kSiren + "nul\0x_0"s,
      kSiren + "bad\xFFx_0",
      kSiren + "+",
      kSiren + std::string(70000, '9'),
      "",
  };
  auto env = NewStringMessage("cmd.mode.set", "siren_ctrl", "off");
  for (const auto& topic : bad) {
    auto st = t->PublishToTopic(topic, env);
    ASSERT_FALSE(st.ok()) << PrintableTopic(topic);
    EXPECT_THAT(st.message(), HasSubstr("cannot publish on topic " + PrintableTopic(topic)));
    EXPECT_EQ(log.Count(Logged("<MqttAd> Refused to publish on " + PrintableTopic(topic))), 1);
  }
  EXPECT_FALSE(t->Subscribe("pt:j1/mt:evt/ad:1#").ok());
  EXPECT_FALSE(t->Subscribe("pt:j1/\x01/#").ok());
  // The connection held: a good publish arrives, and it is the only one.
  ASSERT_TRUE(t->PublishToTopic(kTopic, env).ok());
  auto got = peer.Receive(5s);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->topic, kTopic);
  EXPECT_FALSE(peer.Receive(300ms).has_value());
  EXPECT_EQ(log.Count("Connection lost"), 0);
  // While the broker is away, good publishes wait and bad ones still fail.
  broker_.Stop();
  WaitUntilDisconnected(*t);
  for (const auto& topic : bad) EXPECT_FALSE(t->PublishToTopic(topic, env).ok());
  EXPECT_EQ(t->PendingPublishes(), 0u);
  EXPECT_TRUE(t->PublishToTopic(kTopic, env).ok());
  EXPECT_EQ(t->PendingPublishes(), 1u);
}

TEST_F(TransportSafetyTest, OutgoingQueueIsBoundedInBytesWithOneLinePerEpisode) {
  LogCapture log(log::Logger::Library());
  // Room for three of the publishes below (they differ in a few bytes at
  // most: the creation time's length), not four.
  const size_t one =
      std::string(kTopic).size() + NewStringMessage("evt.seq", "s", "0").SerializeToJson()->size();
  MqttTransportOptions o = FastOptions();
  o.outage_buffer_bytes = 3 * one + one / 2;
  auto t = NewMqttTransportFromConfigs(Configs(broker_, "wf-bytes"), o);
  ASSERT_TRUE(t->Start().ok());
  const std::string kEpisodeLine = "<MqttAd> Outgoing queue was full: dropped ";
  int losses = 0;
  auto outage = [&](int from, int to) {
    broker_.Stop();
    ASSERT_TRUE(log.WaitFor("Connection lost", ++losses));
    for (int i = from; i < to; i++) {
      EXPECT_TRUE(
          t->PublishToTopic(kTopic, NewStringMessage("evt.seq", "s", std::to_string(i))).ok());
    }
    EXPECT_EQ(t->PendingPublishes(), 3u);
    ASSERT_TRUE(broker_.Start().ok());
  };
  outage(0, 8);
  EXPECT_EQ(t->DroppedPublishes(), 5u);
  EXPECT_EQ(log.Count(kEpisodeLine), 0);  // the episode is not over yet
  {
    TestPeer peer(broker_.Uri(), "peer");
    ASSERT_TRUE(peer.Subscribe(kTopic).ok());
    EXPECT_EQ(ValuesFrom(peer, 3, 10s), Numbers(5, 8));  // the newest, in order
  }
  ASSERT_TRUE(log.WaitFor(kEpisodeLine));
  EXPECT_EQ(log.Count(kEpisodeLine + Logged("5 publishes, the first on \"" + std::string(kTopic) +
                                            "\"")),
            1);
  // A second outage is a second episode with its own count.
  outage(8, 12);
  ASSERT_TRUE(log.WaitFor(kEpisodeLine + "1 publishes", 1, 20s));
  EXPECT_EQ(log.Count(kEpisodeLine), 2);
  EXPECT_EQ(t->DroppedPublishes(), 6u);
}

// A broker that closes the connection of a client sending a packet above
// its limit: the same publish, sent again after every reconnection, would
// keep the service off the bus.
TEST(TransportPoisonTest, PublishTheBrokerClosesTheConnectionForIsDroppedAfterThreeTries) {
  TestBrokerOptions bo;
  bo.extra_config = "max_packet_size 2000\n";
  TestBroker broker(bo);
  ASSERT_TRUE(broker.Start().ok()) << broker.Log();
  LogCapture log(log::Logger::Library());
  auto t = NewMqttTransportFromConfigs(Configs(broker, "wf-poison"), FastOptions());
  ASSERT_TRUE(t->Start().ok());
  TestPeer peer(broker.Uri(), "peer");
  ASSERT_TRUE(peer.Subscribe("pt:j1/#").ok());  // the big one would come here too
  const std::string kBig = "pt:j1/mt:evt/rt:app/rn:big/ad:1";
  ASSERT_TRUE(t->PublishToTopic(kBig, NewStringMessage("evt.big", "s", std::string(4000, 'x'))).ok());
  ASSERT_TRUE(t->PublishToTopic(kTopic, NewStringMessage("evt.seq", "s", "after")).ok());
  ASSERT_TRUE(log.WaitFor(Logged("<MqttAd> Publish to \"" + kBig +
                                  "\" dropped: the broker closed the connection right after it 3 "
                                  "times in a row"),
                           1, 30s))
      << broker.Log();
  EXPECT_EQ(log.Count("<MqttAd> Connection lost with MQTT broker"), 3);
  EXPECT_EQ(t->DroppedPublishes(), 1u);
  // The transport goes on publishing: what came after the big one arrives
  // (at least once, as QoS 1 promises), the big one never.
  ASSERT_TRUE(t->PublishToTopic(kTopic, NewStringMessage("evt.seq", "s", "later")).ok());
  std::vector<std::string> values;
  while (values.empty() || values.back() != "later") {
    auto got = ValuesFrom(peer, 1, 5s);
    if (got.empty()) break;
    values.push_back(got[0]);
  }
  ASSERT_FALSE(values.empty());
  EXPECT_EQ(values.front(), "after");
  EXPECT_EQ(values.back(), "later");
  EXPECT_TRUE(t->IsConnected());
  EXPECT_EQ(log.Count("<MqttAd> Connection lost with MQTT broker"), 3);
}

TEST(TransportLoginTest, RefusedLoginIsSaidOnceAndALostConnectionGivesItsCause) {
  TestBrokerOptions bo;
  bo.username = "fox";
  bo.password = "right";
  TestBroker broker(bo);
  ASSERT_TRUE(broker.Start().ok()) << broker.Log();
  const std::string kRefused = "<MqttAd> the broker refused the login: ";
  {
    LogCapture log(log::Logger::Library());
    auto wrong =
        NewMqttTransport(broker.Uri(), "wf-wrong", "fox", "wrong", true, 1, 1, FastOptions());
    wrong->SetStartFailRetryCount(4);  // three attempts
    auto st = wrong->Start();
    EXPECT_THAT(st.message(), HasSubstr("the broker refused the login: "));
    EXPECT_EQ(log.Count("retrying after"), 2);
    EXPECT_EQ(log.Count(kRefused), 1);
  }
  LogCapture log(log::Logger::Library());
  auto t = NewMqttTransport(broker.Uri(), "wf-fox", "fox", "right", true, 1, 1, FastOptions());
  ASSERT_TRUE(t->Start().ok());
  // A lost connection gives its cause, also when the library has none.
  broker.Stop();
  ASSERT_TRUE(log.WaitFor("<MqttAd> Connection lost with MQTT broker"));
  // The library gives no cause for a broker that vanished.
  EXPECT_EQ(log.Count("<MqttAd> Connection lost with MQTT broker . Error : closed by the broker or "
                      "the network"),
            1);
}

}  // namespace
}  // namespace waryfox::velmkit
