// The MQTT transport against a real mosquitto broker started per test.
#include "velmkit/MqttTransport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/Eventually.h"
#include "tests/support/FakeMqttServer.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestBroker.h"
#include "tests/support/TestPeer.h"
#include "tests/velmkit/TransportFixture.h"
#include "util/FakeClock.h"

namespace waryfox::velmkit {
namespace {

using testsupport::Eventually;
using testsupport::LogCapture;
using testsupport::TestBroker;
using testsupport::TestBrokerOptions;
using testsupport::TestPeer;
using namespace std::chrono_literals;
using MqttTransportTest = TransportFixture;

// Four channels with different filters watch the same traffic, and each row of the table states
// which of them must take the message. Topic, service and type are varied one at a time, so a
// wrong count points at the part of the filter that failed.
TEST_F(MqttTransportTest, DeliversToChannelsByFilter) {
  auto t = Connected();
  ASSERT_TRUE(t->Subscribe("pt:j1/#").ok());
  auto all = std::make_shared<MessageCh>(20);
  auto siren = std::make_shared<MessageCh>(20);
  auto by_func = std::make_shared<MessageCh>(20);
  auto any_type = std::make_shared<MessageCh>(20);
  t->RegisterChannel("all", all);
  // All three parts of a VelmFilter must match. Each + stands for exactly one topic level, and
  // rn:zw is literal, which is why the zigbee row misses. The filter gives the service before the
  // type, while the rows below give the type first.
  t->RegisterChannelWithFilter(
      "siren", siren,
      VelmFilter{"pt:j1/mt:evt/rt:dev/rn:zw/+/sv:siren_ctrl/+", "siren_ctrl", "evt.mode.report"});
  // A function filter decides from the parsed address, so it takes the mt:cmd row whatever its
  // service or type.
  t->RegisterChannelWithFilterFunc(
      "func", by_func,
      [](const std::string&, const Address& a, const VelmMessage&) { return a.MsgType == "cmd"; });
  t->RegisterChannelWithFilter("anytype", any_type, VelmFilter{"pt:j1/mt:evt/#", "*", "*"});

  struct Case {
    std::string topic, type, serv;
    bool siren, func, any_type;
  };
  const Case cases[] = {
      {"pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:siren_ctrl/ad:12_0", "evt.mode.report", "siren_ctrl",
       true, false, true},
      // Same envelope on a Zigbee device topic.
      {"pt:j1/mt:evt/rt:dev/rn:zigbee/ad:1/sv:siren_ctrl/ad:12_0", "evt.mode.report", "siren_ctrl",
       false, false, true},
      // Right topic, other service / other type.
      {"pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:siren_ctrl/ad:12_0", "evt.mode.report", "battery", false,
       false, true},
      {"pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:siren_ctrl/ad:12_0", "evt.lvl.report", "siren_ctrl",
       false, false, true},
      {"pt:j1/mt:cmd/rt:ad/rn:zw/ad:1", "cmd.ping.send", "zwave-ad", false, true, false},
  };
  // mt:rsp lies outside both evt topic filters and is not a cmd, so this message reaches just the
  // unfiltered channel.
  const std::string kSentinel = "pt:j1/mt:rsp/rt:app/rn:x/ad:1";
  TestPeer peer(broker_.Uri(), "peer");
  ASSERT_TRUE(peer.status().ok());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.topic + " " + c.type + " " + c.serv);
    ASSERT_TRUE(peer.Publish(c.topic, Envelope(c.type, c.serv)).ok());
    // A sentinel no filter takes: once it arrives, the delivery of the case
    // is complete (messages are delivered one at a time).
    ASSERT_TRUE(peer.Publish(kSentinel, Envelope("sentinel", "s")).ok());
    auto m = Next(*all);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->Topic, c.topic);
    EXPECT_EQ(m->Payload->Type, c.type);
    // The service address is filled exactly when the topic has an sv: level; the cmd row is the
    // one without it.
    EXPECT_EQ(m->Addr->ServiceAddress.empty(), c.topic.find("sv:") == std::string::npos);
    m = Next(*all);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->Payload->Type, "sentinel");
    EXPECT_EQ(siren->Size(), c.siren ? 1u : 0u);
    EXPECT_EQ(by_func->Size(), c.func ? 1u : 0u);
    EXPECT_EQ(any_type->Size(), c.any_type ? 1u : 0u);
    std::shared_ptr<const Message> drop;
    // Leftovers would spoil the counts of the next row. The || chain tries the next channel when
    // one is empty, so the loop ends once a single pass finds all three empty.
    while (siren->TryReceive(&drop) || by_func->TryReceive(&drop) || any_type->TryReceive(&drop)) {
    }
  }
  // The receivers share one address and envelope.
  ASSERT_TRUE(peer.Publish(cases[0].topic, Envelope(cases[0].type, cases[0].serv)).ok());
  auto a = Next(*all), b = Next(*siren);
  ASSERT_TRUE(a && b);
  // Pointers are compared, not contents: equal copies would not pass. A receiver must therefore
  // treat the message as read-only, since other channels hold the same objects.
  EXPECT_EQ(a->Payload.get(), b->Payload.get());
  EXPECT_EQ(a->Addr.get(), b->Addr.get());

  // Re-registering without a filter keeps the filter; unregistering ends
  // delivery.
  t->RegisterChannel("siren", siren);
  t->UnregisterChannel("func");
  EXPECT_THAT(t->ChannelNames(), ::testing::UnorderedElementsAre("all", "siren", "anytype"));
  // The cmd message tests both changes at once: the removed function filter would have taken it,
  // and siren would take it too if registering again had dropped its filter.
  ASSERT_TRUE(peer.Publish(cases[4].topic, Envelope(cases[4].type, cases[4].serv)).ok());
  ASSERT_TRUE(peer.Publish(kSentinel, Envelope("sentinel", "s")).ok());
  ASSERT_NE(Next(*all), nullptr);
  ASSERT_NE(Next(*all), nullptr);
  EXPECT_EQ(siren->Size(), 0u);
  EXPECT_EQ(by_func->Size(), 0u);
}

// Each kind of bad input or misbehaving receiver gets its turn while one healthy channel is
// watched. The healthy channel must still see every message whose topic parses, in order, and each
// failure must leave a log line instead of ending the callback thread.
TEST_F(MqttTransportTest, BadInputNeverStopsDelivery) {
  LogCapture log(log::Logger::Library());
  auto t = Connected();
  ASSERT_TRUE(t->Subscribe("#").ok());
  auto all = std::make_shared<MessageCh>(20);
  auto closed = std::make_shared<MessageCh>(20);
  auto throwing = std::make_shared<MessageCh>(20);
  closed->Close();  // its owner broke the rule: closed while registered
  t->RegisterChannel("all", all);
  t->RegisterChannel("closed", closed);
  // The filter runs inside the delivery callback, so an exception that escaped it would reach the
  // MQTT client's own thread.
  t->RegisterChannelWithFilterFunc(
      "throwing", throwing, [](const std::string&, const Address&, const VelmMessage&) -> bool {
        throw std::runtime_error("filter bug");
      });
  TestPeer peer(broker_.Uri(), "peer");
  // A topic that does not parse is dropped.
  ASSERT_TRUE(peer.Publish("pt:j1/mt:evt/oops", Envelope("evt.a", "s")).ok());
  // A payload that is not JSON is delivered with empty fields.
  ASSERT_TRUE(peer.Publish("pt:j1/mt:evt/rt:ad/rn:zw/ad:1", "\xff not json {").ok());
  // This good message comes last, so its arrival shows that delivery went on after the dropped
  // topic and the unreadable payload.
  ASSERT_TRUE(peer.Publish("pt:j1/mt:evt/rt:ad/rn:zw/ad:2", Envelope("evt.b", "s")).ok());

  auto m = Next(*all);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->Topic, "pt:j1/mt:evt/rt:ad/rn:zw/ad:1");
  EXPECT_EQ(m->Payload->Type, "");
  EXPECT_EQ(m->Payload->Service, "");
  m = Next(*all);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->Payload->Type, "evt.b");
  // An exact count is possible here without waiting: the bad topic was published first and handled
  // before the two messages just received.
  EXPECT_EQ(log.Count("<MqttAd> Error processing address :Incorrectly formatted address"), 1);
  // The other channels come after "all" in the same delivery.
  EXPECT_TRUE(log.WaitFor("<MqttAd> Filter CRASHED with error :filter bug", 2));
  EXPECT_TRUE(log.WaitFor("<MqttAd> onMessage CRASHED with error :send on closed channel", 2));
  EXPECT_EQ(throwing->Size(), 0u);
}

// With a message handler set, a payload that does not decode is dropped for the channels as well.
// Without one, as in the test above, it is delivered with empty fields.
TEST_F(MqttTransportTest, MessageHandlerSeesGoodPayloadsAndDropsBadOnes) {
  auto t = Connected();
  ASSERT_TRUE(t->Subscribe("pt:j1/#").ok());
  auto all = std::make_shared<MessageCh>(20);
  t->RegisterChannel("all", all);
  std::vector<std::string> seen;  // written on the callback thread only
  t->SetMessageHandler([&](const std::string& topic, const Address&, const VelmMessage& m,
                           std::string_view) { seen.push_back(topic + " " + m.Type); });
  TestPeer peer(broker_.Uri(), "peer");
  // This is valid JSON, but the type is a number where a string is expected, so decoding the
  // envelope fails.
  ASSERT_TRUE(peer.Publish("pt:j1/mt:evt/rt:ad/rn:zw/ad:1", R"({"type":5})").ok());
  ASSERT_TRUE(peer.Publish("pt:j1/mt:evt/rt:ad/rn:zw/ad:1", Envelope("evt.ok", "s")).ok());
  auto m = Next(*all);
  ASSERT_NE(m, nullptr);
  // The first message on the channel is already the second one published, which shows that the bad
  // one was not queued.
  EXPECT_EQ(m->Payload->Type, "evt.ok");
  // Reading the vector without a lock relies on the handler running before the same message is put
  // on the channels: once Next has returned it, the handler's entry is in place.
  EXPECT_THAT(seen, ::testing::ElementsAre("pt:j1/mt:evt/rt:ad/rn:zw/ad:1 evt.ok"));
}

TEST_F(MqttTransportTest, SlowChannelCostsAtMostTheTimeoutAndOthersAreServed) {
  LogCapture log(log::Logger::Library());
  auto t = Connected();  // ReceiveChTimeout 1 s
  ASSERT_TRUE(t->Subscribe("pt:j1/#").ok());
  // With room for one message, evt.n0 fits, and evt.n1 and evt.n2 each wait out the one second
  // timeout before they are given up.
  auto slow = std::make_shared<MessageCh>(1);  // never read
  auto fast = std::make_shared<MessageCh>(10);
  t->RegisterChannel("slow", slow);
  t->RegisterChannel("fast", fast);
  TestPeer peer(broker_.Uri(), "peer");
  for (int i = 0; i < 3; i++) {
    ASSERT_TRUE(
        peer.Publish("pt:j1/mt:evt/rt:ad/rn:zw/ad:1", Envelope("evt.n" + std::to_string(i), "s"))
            .ok());
  }
  for (int i = 0; i < 3; i++) {
    // The blocked channel can hold up delivery for about two seconds in total, so the limit here
    // is wider than the default to keep the slow channel from failing the test.
    auto m = Next(*fast, 10s);
    ASSERT_NE(m, nullptr) << i;
    EXPECT_EQ(m->Payload->Type, "evt.n" + std::to_string(i));
  }
  // Two lines are expected, one for each message that found the channel full.
  EXPECT_TRUE(log.WaitFor("<MqttAd> Channel is not read for 1", 2));
  EXPECT_EQ(slow->Size(), 1u);
  // Registration waits while a delivery is blocked, but not for ever.
  t->UnregisterChannel("slow");
  EXPECT_THAT(t->ChannelNames(), ::testing::ElementsAre("fast"));
}

// The global prefix is added to whatever goes out and taken off whatever comes in, so users of the
// transport work with bare topics. The peer talks to the broker directly and therefore sees and
// writes the prefixed form.
TEST_F(MqttTransportTest, GlobalPrefixBothWays) {
  auto c = Configs(broker_, "wf-prefixed");
  c.GlobalTopicPrefix = "hub7";
  auto t = Connected(c);
  ASSERT_TRUE(t->Subscribe("pt:j1/mt:evt/rt:ad/rn:zw/ad:1").ok());
  // A leading slash is not doubled: /x is joined to hub7 as hub7/x.
  ASSERT_TRUE(t->Subscribe("/x").ok());
  // The table holds the full topics as sent to the broker. The number beside a topic does not
  // count its users: the connection's own test finds 1 there while two users hold the topic.
  EXPECT_THAT(t->Subscriptions(), ::testing::UnorderedElementsAre(
                                      ::testing::Pair("hub7/pt:j1/mt:evt/rt:ad/rn:zw/ad:1", 1),
                                      ::testing::Pair("hub7/x", 1)));
  auto all = std::make_shared<MessageCh>(10);
  t->RegisterChannel("all", all);

  TestPeer peer(broker_.Uri(), "peer");
  // The wildcard also matches what this peer publishes under hub7 itself, so those copies queue up
  // ahead of the transport's messages and have to be read off first.
  ASSERT_TRUE(peer.Subscribe("hub7/#").ok());
  ASSERT_TRUE(
      peer.Publish("hub7/pt:j1/mt:evt/rt:ad/rn:zw/ad:1", Envelope("evt.in", "zwave-ad")).ok());
  auto m = Next(*all);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->Topic, "pt:j1/mt:evt/rt:ad/rn:zw/ad:1");
  // The prefix has to be gone from the parsed address too, not just from the topic text.
  EXPECT_EQ(m->Addr->GlobalPrefix, "");
  EXPECT_EQ(m->Addr->ResourceName, "zw");
  // No level with "pt:": the empty topic, still delivered to unfiltered channels.
  ASSERT_TRUE(peer.Publish("hub7/x", Envelope("evt.noaddr", "s")).ok());
  m = Next(*all);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->Topic, "");
  // With no address to parse, the receiver gets a default Address and must not rely on its fields,
  // while the envelope is decoded as usual.
  EXPECT_EQ(*m->Addr, Address{});
  EXPECT_EQ(m->Payload->Type, "evt.noaddr");
  // The peer saw its own two messages; skip them.
  ASSERT_TRUE(peer.Receive(5s).has_value());
  ASSERT_TRUE(peer.Receive(5s).has_value());

  Address out = AppAddress("wary_fox");
  auto env = NewStringMessage("evt.out", "wary_fox", "v");
  // Publishing by address and publishing to a plain topic take the prefix alike; the two topics
  // read back below show both paths.
  ASSERT_TRUE(t->Publish(out, env).ok());
  auto got = peer.Receive(5s);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->topic, "hub7/pt:j1/mt:evt/rt:app/rn:wary_fox/ad:1");
  EXPECT_EQ(got->payload, *env.SerializeToJson());
  ASSERT_TRUE(t->PublishToTopic("/raw", env).ok());
  got = peer.Receive(5s);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->topic, "hub7/raw");
}

// A topic has one entry in the table however many users hold it. Plain Subscribe counts as one
// user beside the named ones, and the broker subscription ends when the last of them leaves.
TEST_F(MqttTransportTest, SubscriptionsCountTheirUsers) {
  auto t = Connected();
  auto all = std::make_shared<MessageCh>(10);
  t->RegisterChannel("all", all);
  const std::string kTopic = "pt:j1/mt:evt/rt:ad/rn:zw/ad:1";
  TestPeer peer(broker_.Uri(), "peer");
  // True when the next message within a second is the one just published. A false answer for a
  // topic that is no longer subscribed therefore costs the full second.
  auto arrives = [&](const std::string& type) {
    EXPECT_TRUE(peer.Publish(kTopic, Envelope(type, "s")).ok());
    auto m = Next(*all, 1s);
    return m != nullptr && m->Payload->Type == type;
  };
  ASSERT_TRUE(t->Subscribe(kTopic).ok());
  ASSERT_TRUE(t->SubscribeAs("exchange-1", kTopic).ok());
  ASSERT_TRUE(t->SubscribeAs("exchange-2", kTopic).ok());
  EXPECT_EQ(t->Subscriptions().size(), 1u);
  // Start from an empty channel, because arrives judges by the first message it finds.
  while (Next(*all, 300ms)) {
  }
  // Users leave in any order; the topic stays while one holds it.
  ASSERT_TRUE(t->UnsubscribeAs("exchange-1", kTopic).ok());
  EXPECT_TRUE(arrives("evt.1"));
  ASSERT_TRUE(t->Unsubscribe(kTopic).ok());
  EXPECT_TRUE(arrives("evt.2"));
  EXPECT_EQ(t->Subscriptions().size(), 1u);
  ASSERT_TRUE(t->UnsubscribeAs("exchange-2", kTopic).ok());
  EXPECT_TRUE(t->Subscriptions().empty());
  // An empty table alone would not prove that the broker was told; silence on the topic does.
  EXPECT_FALSE(arrives("evt.3"));
}

TEST_F(MqttTransportTest, SubscriptionRecord) {
  auto t = Connected();
  auto all = std::make_shared<MessageCh>(10);
  t->RegisterChannel("all", all);
  // An empty topic is accepted without an error but leaves no entry, so it cannot be sent to the
  // broker later by a re-subscription.
  EXPECT_TRUE(t->Subscribe("").ok());
  EXPECT_TRUE(t->Subscriptions().empty());
  ASSERT_TRUE(t->Subscribe("pt:j1/mt:evt/#").ok());
  ASSERT_TRUE(t->Subscribe("pt:j1/mt:cmd/#").ok());
  EXPECT_EQ(t->Subscriptions().size(), 2u);
  ASSERT_TRUE(t->Unsubscribe("pt:j1/mt:evt/#").ok());
  EXPECT_THAT(t->Subscriptions(), ::testing::ElementsAre(::testing::Pair("pt:j1/mt:cmd/#", 1)));
  TestPeer peer(broker_.Uri(), "peer");
  // The message on the dropped topic is sent first: had it still been delivered, it would be ahead
  // of cmd.kept and fail the check below.
  ASSERT_TRUE(peer.Publish("pt:j1/mt:evt/rt:ad/rn:zw/ad:1", Envelope("evt.gone", "s")).ok());
  ASSERT_TRUE(peer.Publish("pt:j1/mt:cmd/rt:ad/rn:zw/ad:1", Envelope("cmd.kept", "s")).ok());
  auto m = Next(*all);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->Payload->Type, "cmd.kept");
  t->UnsubscribeAll();
  EXPECT_TRUE(t->Subscriptions().empty());
}

TEST_F(MqttTransportTest, RestartedBrokerGetsRecordedSubscriptionsBack) {
  // Capturing starts before the first connection on purpose. The wait for two established lines
  // further down counts that connection and the one after the restart.
  LogCapture log(log::Logger::Library());
  auto t = Connected();
  ASSERT_TRUE(t->Subscribe("pt:j1/mt:evt/#").ok());
  // A subscription the broker does not answer in time is not recorded.
  broker_.Pause();
  // While the broker is paused the connection stays up but no SUBACK comes, so the call must give
  // up by itself with this error.
  EXPECT_EQ(t->Subscribe("pt:j1/mt:cmd/#").message(), "subscribe timed out");
  broker_.Resume();
  EXPECT_THAT(t->Subscriptions(), ::testing::ElementsAre(::testing::Pair("pt:j1/mt:evt/#", 1)));

  auto all = std::make_shared<MessageCh>(10);
  t->RegisterChannel("all", all);
  EXPECT_EQ(t->Reconnects(), 0u);
  ASSERT_TRUE(broker_.Restart().ok());
  ASSERT_TRUE(log.WaitFor("<MqttAd> Connection lost with MQTT broker . Error :"));
  ASSERT_TRUE(log.WaitFor("<MqttAd> Connection established with MQTT broker .", 2, 20s));
  // The first connection is not counted, so a single restart gives 1.
  EXPECT_EQ(t->Reconnects(), 1u);
  // The re-subscription runs on its own task; keep publishing until it is in.
  TestPeer peer(broker_.Uri(), "peer");
  std::shared_ptr<const Message> m;
  // A message published before the re-subscription is in place is lost to this client, so one
  // publish would not do. The loop allows 100 tries of 100 ms, about ten seconds.
  for (int i = 0; i < 100 && !m; i++) {
    ASSERT_TRUE(peer.Publish("pt:j1/mt:evt/rt:ad/rn:zw/ad:1", Envelope("evt.after", "s")).ok());
    m = Next(*all, 100ms);
  }
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->Payload->Type, "evt.after");
  EXPECT_GE(t->ReceivedMessages(), 1u);
  // The topic that timed out was not restored.
  ASSERT_TRUE(peer.Publish("pt:j1/mt:cmd/rt:ad/rn:zw/ad:1", Envelope("cmd.no", "s")).ok());
  ASSERT_TRUE(peer.Publish("pt:j1/mt:evt/rt:ad/rn:zw/ad:1", Envelope("evt.last", "s")).ok());
  // Several evt.after messages may still be queued, so they are skipped. If the timed-out topic
  // had been restored, the loop would stop at cmd.no, which was sent before evt.last, and the last
  // check would fail.
  while ((m = Next(*all, 2s)) && m->Payload->Type == "evt.after") {
  }
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->Payload->Type, "evt.last");
}

// A publish watched for its acknowledgement is reported once the broker
// has it, and not while the broker does not answer: the client's news of
// each acknowledgement is what wakes the outbox.
TEST_F(MqttTransportTest, AcknowledgedPublishIsReportedWhenTheBrokerHasIt) {
  auto t = Connected();
  TestPeer peer(broker_.Uri(), "peer");
  ASSERT_TRUE(peer.Subscribe("site/alerts").ok());
  std::atomic<int> acknowledged{0};
  ASSERT_TRUE(t->PublishAcknowledged("site/alerts", "one", [&] { acknowledged++; }).ok());
  ASSERT_TRUE(Eventually([&] { return acknowledged.load() == 1; }, 5s, "the acknowledgement"));
  broker_.Pause();
  ASSERT_TRUE(t->PublishAcknowledged("site/alerts", "two", [&] { acknowledged++; }).ok());
  ASSERT_TRUE(t->PublishAcknowledged("site/alerts", "three", [&] { acknowledged++; }).ok());
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(acknowledged.load(), 1);
  broker_.Resume();
  ASSERT_TRUE(Eventually([&] { return acknowledged.load() == 3; }, 5s, "the acknowledgements"));
  std::vector<std::string> got;
  while (auto m = peer.Receive(2s)) {
    got.push_back(m->payload);
    if (got.size() == 3) break;
  }
  EXPECT_THAT(got, ::testing::ElementsAre("one", "two", "three"));
  // A topic that is no plain MQTT topic is refused before anything leaves.
  EXPECT_FALSE(t->PublishAcknowledged("site/#", "x", [&] { acknowledged++; }).ok());
}

// Walks the transport through its life: created, stopped before any start, started, stopped twice
// and started again. Calls that need the broker must return errors in between, and a failed
// Subscribe must not leave an entry in the table.
TEST_F(MqttTransportTest, PublishWhileDisconnectedIsAnErrorAndStopIsSafe) {
  auto t = NewMqttTransportFromConfigs(Configs(broker_, "wf-idle"), FastOptions());
  auto env = NewNullMessage("evt.x", "s");
  EXPECT_FALSE(t->PublishToTopic("pt:j1/mt:evt/rt:app/rn:x/ad:1", env).ok());
  EXPECT_FALSE(t->Subscribe("pt:j1/#").ok());
  EXPECT_TRUE(t->Subscriptions().empty());
  t->Stop();  // never connected
  ASSERT_TRUE(t->Start().ok());
  EXPECT_TRUE(t->IsConnected());
  // A transport stopped before its first start can still be started and used.
  EXPECT_TRUE(t->PublishSync(AppAddress("x"), env).ok());
  t->Stop();
  EXPECT_FALSE(t->IsConnected());
  EXPECT_FALSE(t->PublishToTopic("pt:j1/mt:evt/rt:app/rn:x/ad:1", env).ok());
  t->Stop();  // twice
  // A value JSON cannot carry is an encoding error, nothing is published.
  auto bad = NewMessage("evt.x", "s", "float", std::numeric_limits<double>::quiet_NaN());
  // Connected again first, so that the failure below comes from encoding the NaN and not from a
  // missing connection.
  ASSERT_TRUE(t->Start().ok());
  EXPECT_FALSE(t->PublishToTopic("pt:j1/mt:evt/rt:app/rn:x/ad:1", bad).ok());
}

// What a client subscribing now finds retained on `topic` (nothing within
// `wait` when there is none).
std::optional<std::string> RetainedOn(const TestBroker& broker, const std::string& topic,
                                      std::chrono::milliseconds wait = 500ms) {
  // Each call needs a client identifier of its own, because a broker closes the older connection
  // when a second client arrives with the same one.
  static int peers = 0;
  TestPeer late(broker.Uri(), "late-" + std::to_string(++peers));
  EXPECT_TRUE(late.Subscribe(topic).ok());
  auto m = late.Receive(wait);
  // No message at all gives nullopt, which differs from a message with an empty payload.
  if (!m) return std::nullopt;
  return m->payload;
}

TEST_F(MqttTransportTest, ReadsWhichTopicsHoldARetainedMessage) {
  TestPeer earlier(broker_.Uri(), "earlier");
  for (const char* topic : {"hub/availability/zw/1", "hub/availability/zigbee/3",
                            "hub/availability/service", "other/zw/9"}) {
    ASSERT_TRUE(earlier.Publish(topic, "{}", 1, true).ok());
  }
  auto c = Configs(broker_, "wf-reader");
  c.GlobalTopicPrefix = "site7";  // the filter is a plain one, kept as given
  auto t = Connected(c);
  auto all = std::make_shared<MessageCh>(10);
  t->RegisterChannel("all", all);

  auto topics = t->ReadRetainedTopics("hub/availability/+/+", 300ms, 5s, {});
  ASSERT_TRUE(topics.ok()) << topics.status().message();
  EXPECT_THAT(*topics,
              ::testing::ElementsAre("hub/availability/zigbee/3", "hub/availability/zw/1"));
  EXPECT_EQ(Next(*all, 300ms), nullptr);  // the messages read went nowhere else
  EXPECT_TRUE(t->Subscriptions().empty());

  // Stopped: at once, and the next reading is not hindered.
  std::stop_source stop;
  stop.request_stop();
  auto stopped = t->ReadRetainedTopics("hub/availability/#", 5s, 30s, stop.get_token());
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.status().message(), "stopped");
  ASSERT_TRUE(earlier.Publish("hub/availability/zw/1", "", 1, true).ok());
  topics = t->ReadRetainedTopics("hub/availability/#", 300ms, 5s, {});
  ASSERT_TRUE(topics.ok()) << topics.status().message();
  EXPECT_THAT(*topics,
              ::testing::ElementsAre("hub/availability/service", "hub/availability/zigbee/3"));
}

TEST_F(MqttTransportTest, WatchedPlainTopicReachesItsHandlerAlsoAfterAReconnection) {
  auto c = Configs(broker_, "wf-watcher");
  c.GlobalTopicPrefix = "site7";  // the topic is a plain one, kept as given
  MqttTransportOptions options = FastOptions();
  options.min_reconnect_interval = 1s;
  // Before the transport: its callbacks end with it.
  util::Mutex mu;
  std::vector<std::string> got;
  auto t = NewMqttTransportFromConfigs(c, options);
  ASSERT_TRUE(t->Start().ok());
  ASSERT_TRUE(t->WatchPlainTopic("homeassistant/status", [&](const std::string& payload) {
                 util::MutexLock lock(&mu);
                 got.push_back(payload);
               }).ok());
  auto received = [&](size_t n) {
    util::MutexLock lock(&mu);
    return got.size() >= n;
  };
  {
    TestPeer ha(broker_.Uri(), "ha");
    ASSERT_TRUE(ha.Publish("homeassistant/status", "online", 1, false).ok());
    ASSERT_TRUE(Eventually([&] { return received(1); }, 10s, "the status"));
  }
  // The broker forgets the subscription; the transport makes it again.
  ASSERT_TRUE(broker_.Restart().ok());
  TestPeer ha(broker_.Uri(), "ha");
  ASSERT_TRUE(Eventually(
      [&] {
        EXPECT_TRUE(ha.Publish("homeassistant/status", "online", 1, false).ok());
        return received(2);
      },
      20s, "the status after the reconnection"));
  util::MutexLock lock(&mu);
  EXPECT_EQ(got.front(), "online");
  for (const std::string& payload : got) EXPECT_EQ(payload, "online");
}

// Follows one availability topic through a connection's life: the retained birth message says
// online, a broker restart brings it back, and the will says offline when the connection is cut
// without a disconnect.
TEST_F(MqttTransportTest, RetainedPublishesBirthAndLastWill) {
  MqttTransportOptions options = FastOptions();
  options.will_topic = "hub/availability/service";
  options.will_payload = "offline";
  options.min_reconnect_interval = 1s;
  auto c = Configs(broker_, "wf-will");
  c.GlobalTopicPrefix = "site7";  // bus addresses only; plain topics are kept as given
  auto t = NewMqttTransportFromConfigs(c, options);
  ASSERT_TRUE(t->Start().ok());

  // Retained and cleared again; a topic the broker would refuse is an error.
  ASSERT_TRUE(t->PublishRetained("hub/availability/zw/12", R"({"state":"online"})", true).ok());
  // The first read may take up to five seconds but returns as soon as the message arrives. The
  // read after clearing uses the shorter default, because it has to wait out the whole time to
  // show that nothing is there.
  EXPECT_EQ(RetainedOn(broker_, "hub/availability/zw/12", 5s), R"({"state":"online"})");
  ASSERT_TRUE(t->PublishRetained("hub/availability/zw/12", "", true).ok());
  EXPECT_EQ(RetainedOn(broker_, "hub/availability/zw/12"), std::nullopt);
  // MQTT allows wildcards in subscriptions, not in the topic of a publish.
  EXPECT_FALSE(t->PublishRetained("hub/availability/zw/+", "x").ok());

  // The transport is already connected at this point, so the message has to go out now and not
  // just at the next connection.
  t->SetBirthMessage("hub/availability/service", "online");
  ASSERT_TRUE(
      Eventually([&] { return RetainedOn(broker_, "hub/availability/service") == "online"; }, 10s,
                 "the birth message"));

  // The broker forgets everything (no persistence): after the reconnection
  // the birth message is there again.
  ASSERT_TRUE(broker_.Restart().ok());
  EXPECT_TRUE(
      Eventually([&] { return RetainedOn(broker_, "hub/availability/service", 200ms) == "online"; },
                 20s, "the birth message after the reconnection"));

  // Another client taking over the client identifier cuts the transport off
  // without a disconnect: the broker publishes the will.
  TestPeer watcher(broker_.Uri(), "watcher");
  ASSERT_TRUE(watcher.Subscribe("hub/availability/service").ok());
  // The retained online is read off here, so that the next message the watcher gets can be the
  // will.
  auto first = watcher.Receive(5s);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->payload, "online");
  t->SetBirthMessage("", "");  // the transport must not win the topic back
  {
    // Same client identifier as the transport, which makes the broker close the transport's
    // connection. The block keeps this client alive until the will has been read.
    TestPeer usurper(broker_.Uri(), "wf-will");
    auto will = watcher.Receive(5s);
    ASSERT_TRUE(will.has_value());
    EXPECT_EQ(will->topic, "hub/availability/service");
    EXPECT_EQ(will->payload, "offline");
  }
  t->Stop();
}

TEST(MqttTransportWillTest, WillTopicTheBrokerWouldRefuseIsACreationError) {
  MqttTransportOptions options = FastOptions();
  options.will_topic = "hub/#";
  // Creation returns a transport in any case, so the error is kept and comes out of Start. Nothing
  // needs to listen on this address for the check.
  auto t = NewMqttTransport("tcp://127.0.0.1:1", "wf-bad-will", "", "", true, 1, 1, options);
  util::Status st = t->Start();
  EXPECT_THAT(st.message(), ::testing::HasSubstr("cannot set the last will on"));
}

// A refused filter must end as an error for the caller, one log line and no table entry, both for
// a single request and for the combined one sent after a reconnection.
TEST(MqttTransportSubAckTest, FailureCodeInSubAckIsARefusedSubscription) {
  // The library reports a SUBACK with 0x80 as a success; the transport must not.
  testsupport::FakeMqttServer server({"pt:j1/mt:cmd/#"});
  ASSERT_TRUE(server.ok());
  LogCapture log(log::Logger::Library());
  auto t = NewMqttTransport(server.Uri(), "wf-suback", "", "", true, 1, 1, FastOptions());
  ASSERT_TRUE(t->Start().ok());
  // The accepted filter is needed later: it is the entry that the re-subscription sends again and
  // the server then refuses.
  EXPECT_TRUE(t->Subscribe("pt:j1/mt:evt/#").ok());
  auto st = t->Subscribe("pt:j1/mt:cmd/#");
  EXPECT_FALSE(st.ok());
  EXPECT_THAT(st.message(), ::testing::HasSubstr("refused"));
  EXPECT_EQ(log.Count("<MqttAd> Can't subscribe. Error :subscription refused"), 1);
  EXPECT_THAT(t->Subscriptions(), ::testing::ElementsAre(::testing::Pair("pt:j1/mt:evt/#", 1)));
  // The re-subscription after a reconnection checks every code of the
  // one-request SUBACK as well.
  server.Refuse("pt:j1/mt:evt/#");
  // The drop makes the transport reconnect and send its table again, now with the refusal in
  // force.
  server.DropConnection();
  // The first of the two lines is from the direct Subscribe above, the second from the
  // re-subscription.
  EXPECT_TRUE(log.WaitFor("Can't subscribe. Error :subscription refused", 2, 20s));
  t->Stop();
}

// ------------------------------------------------------------------ Start

TEST(MqttTransportStartTest, RetriesUntilALateBrokerListens) {
  TestBroker broker;
  MqttConnectionConfigs c;
  c.ServerURI = broker.Uri();
  c.ClientID = "wf-late";
  c.CleanSession = true;
  c.StartFailRetryCount = 10;
  // The waits are n*n*50 ms, which puts the attempts at roughly 0, 50, 250 and 700 ms. The broker
  // starts after about 300 ms, so the early attempts fail and a later one succeeds.
  auto t = NewMqttTransportFromConfigs(c, FastOptions());  // waits 50, 200, 450, 800 ms ...
  // Start blocks through its retries, so it runs on another thread while this one brings up the
  // broker.
  auto started = std::async(std::launch::async, [&] { return t->Start(); });
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(broker.Start().ok());
  auto st = started.get();
  EXPECT_TRUE(st.ok()) << st.message();
  EXPECT_TRUE(t->IsConnected());
}

// Runs the retry schedule on a fake clock, which allows exact waits to be checked without spending
// the time. A count of 4 means three attempts, with waits of 1 and 4 seconds between them and none
// after the last.
TEST(MqttTransportStartTest, BoundedAttemptsWithSquareWaits) {
  TestBroker broker;  // never started: every attempt is refused
  util::FakeClock clock;
  MqttTransportOptions o = FastOptions();
  o.clock = &clock;
  o.retry_wait_unit = 1s;
  LogCapture log(log::Logger::Library());
  MqttConnectionConfigs c;
  c.ServerURI = broker.Uri();
  c.ClientID = "wf-down";
  c.StartFailRetryCount = 4;  // attempts 1, 2, 3
  auto t = NewMqttTransportFromConfigs(c, o);
  const auto t0 = clock.Monotonic();
  auto started = std::async(std::launch::async, [&] { return t->Start(); });
  for (int n : {1, 2}) {
    // The line comes right before the wait.
    ASSERT_TRUE(log.WaitFor("<MqttAd> Connection failed , retrying after " + std::to_string(n * n) +
                            " sec.... "));
    // The clock may move only once Start is waiting on it. Advancing earlier would be missed by a
    // wait that begins afterwards, and Start would hang.
    clock.BlockUntilWaiters(1);
    clock.Advance(std::chrono::seconds(n * n));
  }
  auto st = started.get();
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(log.Count("retrying after"), 2);
  // 1 + 4 = 5 seconds: a further wait after the third attempt would have shown here or kept Start
  // from returning.
  EXPECT_EQ(clock.Monotonic() - t0, 5s);
  // The connecting line is written once for the whole Start, not for each attempt.
  EXPECT_EQ(log.Count("<MqttAd> Connecting to MQTT broker "), 1);
}

TEST(MqttTransportStartTest, RetryCountOfOneStillTriesOnce) {
  TestBroker broker;
  ASSERT_TRUE(broker.Start().ok());
  MqttConnectionConfigs c;
  c.ServerURI = broker.Uri();
  c.ClientID = "wf-once";
  // One less than the count would give no attempt at all, so a count of 1 has to be treated as one
  // attempt.
  c.StartFailRetryCount = 1;
  auto t = NewMqttTransportFromConfigs(c, FastOptions());
  EXPECT_TRUE(t->Start().ok());
}

TEST(MqttTransportStartTest, WrongCredentialsFailStart) {
  TestBrokerOptions o;
  o.username = "fox";
  o.password = "right";
  TestBroker broker(o);
  ASSERT_TRUE(broker.Start().ok());
  auto wrong =
      NewMqttTransport(broker.Uri(), "wf-wrong", "fox", "wrong", true, 1, 1, FastOptions());
  // A count of 2 gives a single attempt, which keeps the expected failure short.
  wrong->SetStartFailRetryCount(2);
  auto st = wrong->Start();
  EXPECT_FALSE(st.ok());
  EXPECT_FALSE(wrong->IsConnected());
  // The same broker accepts the right password, so the refusal above was due to the credentials
  // and not to the broker.
  auto right =
      NewMqttTransport(broker.Uri(), "wf-right", "fox", "right", true, 1, 1, FastOptions());
  EXPECT_TRUE(right->Start().ok());
}

// A transport with an unusable address is still an object that can be called: Start, Subscribe and
// publishing report errors, and Stop returns normally.
TEST(MqttTransportStartTest, BadUriIsAnErrorNotACrash) {
  auto t = NewMqttTransport("nonsense://x", "wf-bad", "", "", true, 1, 1, FastOptions());
  EXPECT_FALSE(t->Start().ok());
  EXPECT_FALSE(t->Subscribe("a").ok());
  EXPECT_FALSE(t->PublishToTopic("a", NewNullMessage("t", "s")).ok());
  t->Stop();
}

// -------------------------------------------------------------------- TLS

class MqttTransportTlsTest : public ::testing::Test {
 protected:
  // Prepares a broker that demands a client certificate and a separate directory with the files
  // the client will use. The tests remove files from that directory without touching the broker's
  // own.
  void SetUp() override {
    TestBrokerOptions o;
    o.tls = true;
    o.require_client_cert = true;
    broker_ = std::make_unique<TestBroker>(o);
    ASSERT_TRUE(broker_->Start().ok()) << broker_->Log();
    // One level below the broker's directory, so the key written there as o.key can be reached
    // from here as ../o.key.
    dir_ = broker_->dir() + "/client-certs";
    std::filesystem::create_directories(dir_);
    // The trusted CA is in the third file; the first holds another CA.
    ASSERT_TRUE(testsupport::MakeSelfSignedCa(dir_ + "/root-ca-1.pem", broker_->dir() + "/o.key",
                                              "other CA")
                    .ok());
    // The broker's CA is copied under another name, so a client that loads just the first CA file
    // would fail to verify the server.
    Copy("root-ca-1.pem", "root-ca-3.pem");
    Copy("client.crt", "client.crt");
    Copy("client.key", "client.key");
  }
  void Copy(const std::string& from, const std::string& to) {
    std::filesystem::copy_file(broker_->CertDir() + "/" + from, dir_ + "/" + to,
                               std::filesystem::copy_options::overwrite_existing);
  }
  MqttConnectionConfigs TlsConfigs(const std::string& id) {
    MqttConnectionConfigs c;
    c.ServerURI = broker_->Uri();
    c.ClientID = id;
    c.CleanSession = true;
    c.SubQos = c.PubQos = 1;
    // Two means one attempt, so the tests that expect a failed handshake do not sit through
    // retries.
    c.StartFailRetryCount = 2;
    c.CertDir = dir_;
    c.CertFileName = "client.crt";
    c.PrivateKeyFileName = "client.key";
    return c;
  }

  std::unique_ptr<TestBroker> broker_;
  std::string dir_;
};

TEST_F(MqttTransportTlsTest, ConnectsWithTheThreeCaFilesAndAClientCertificate) {
  LogCapture log(log::Logger::Library());
  auto t = NewMqttTransportFromConfigs(TlsConfigs("wf-tls"), FastOptions());
  // The files are loaded when the transport is created, so both lines are there before Start is
  // called.
  EXPECT_EQ(log.Count("CA certificates are loaded."), 1);
  EXPECT_EQ(log.Count("Certificate is loaded."), 1);
  auto st = t->Start();
  ASSERT_TRUE(st.ok()) << st.message() << broker_->Log();
  auto all = std::make_shared<MessageCh>(10);
  t->RegisterChannel("all", all);
  ASSERT_TRUE(t->Subscribe("pt:j1/#").ok());
  // The transport is subscribed to this topic itself, so the broker sends the message back and one
  // round trip covers both directions over TLS.
  ASSERT_TRUE(
      t->PublishToTopic("pt:j1/mt:evt/rt:app/rn:x/ad:1", NewNullMessage("evt.tls", "s")).ok());
  auto m = Next(*all);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->Payload->Type, "evt.tls");
}

TEST_F(MqttTransportTlsTest, UntrustedServerOrMissingFilesFail) {
  // Without the signing CA the server is not trusted.
  std::filesystem::remove(dir_ + "/root-ca-3.pem");
  // The other CA is still in the first file, so loading succeeds and the failure comes from
  // verifying the server.
  auto t = NewMqttTransportFromConfigs(TlsConfigs("wf-untrusting"), FastOptions());
  EXPECT_FALSE(t->Start().ok());

  // One transport is enough for the faulty calls below, since each must fail in ConfigureTls
  // itself, before any connection.
  auto t2 = NewMqttTransport(broker_->Uri(), "wf-x", "", "", true, 1, 1, FastOptions());
  EXPECT_EQ(t2->ConfigureTls("client.key", "", dir_, false).message(),
            "key specified but cert is not specified");
  EXPECT_FALSE(t2->ConfigureTls("client.key", "missing.crt", dir_, false).ok());
  // A key that does not belong to the certificate.
  EXPECT_FALSE(t2->ConfigureTls("../o.key", "client.crt", dir_, false).ok());
  // With the first and third files both gone there is no CA left to load, so even a matching
  // certificate and key are refused.
  std::filesystem::remove(dir_ + "/root-ca-1.pem");
  EXPECT_FALSE(t2->ConfigureTls("client.key", "client.crt", dir_, false).ok());

  // The configs constructor logs the failure and goes on without TLS.
  LogCapture log(log::Logger::Library());
  auto t3 = NewMqttTransportFromConfigs(TlsConfigs("wf-nofiles"), FastOptions());
  EXPECT_EQ(log.Count("Certificate loading error :"), 1);
  // The broker speaks TLS, so the connection attempt without it fails and the loading error does
  // not pass unnoticed.
  EXPECT_FALSE(t3->Start().ok());
}

TEST_F(MqttTransportTlsTest, AwsFlagOffersAlpnAndStillConnects) {
  // mosquitto ignores ALPN it was not configured for; the handshake works.
  auto c = TlsConfigs("wf-aws");
  // The flag is the one difference from the plain TLS test, so a failure here would come from the
  // added ALPN offer.
  c.IsAws = true;
  auto t = NewMqttTransportFromConfigs(c, FastOptions());
  auto st = t->Start();
  EXPECT_TRUE(st.ok()) << st.message();
}

}  // namespace
}  // namespace waryfox::velmkit
