// The transport under stress against a real mosquitto: channels that are
// not read, a full delivery queue, broker outages during publishing, and
// subscriptions the broker refuses after a reconnection.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "tests/support/Eventually.h"
#include "tests/support/FakeMqttServer.h"
#include "tests/support/LogCapture.h"
#include "tests/velmkit/TransportFixture.h"
#include "velmkit/MqttTransport.h"
#include "velmkit/SyncClient.h"

namespace waryfox::velmkit {
namespace {

using testsupport::LogCapture;
using testsupport::TestPeer;
using MqttTransportTest = TransportFixture;

TEST_F(MqttTransportTest, ChannelThatIsNotReadStallsNothingElse) {
  LogCapture log(log::Logger::Library());
  MqttTransportOptions o = FastOptions();
  o.keep_alive = 1s;
  o.channel_backlog = 200;
  auto t = NewMqttTransportFromConfigs(Configs(broker_, "wf-stalled"), o);  // channel time-out 1 s
  ASSERT_TRUE(t->Start().ok());
  const std::string kEvt = "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:battery/ad:12_0";
  const std::string kNexusCmd = "pt:j1/mt:cmd/rt:app/rn:nexus/ad:1";
  const std::string kAnswer = "pt:j1/mt:rsp/rt:app/rn:wary-fox/ad:1";
  const std::string kWatched = "pt:j1/mt:cmd/rt:app/rn:watch/ad:1";
  ASSERT_TRUE(t->Subscribe("pt:j1/mt:evt/#").ok());
  ASSERT_TRUE(t->Subscribe(kAnswer).ok());
  const VelmFilter events{"pt:j1/mt:evt/#", "*", "*"};
  auto stalled = std::make_shared<MessageCh>(10);  // never read
  t->RegisterChannelWithFilter("stalled", stalled, events);
  auto reader = std::make_shared<MessageCh>(1000);  // room for the whole burst
  t->RegisterChannelWithFilter("reader", reader, events);
  std::atomic<int> read{0};
  std::jthread reading([&](std::stop_token stop) {
    while (reader->Receive(stop)) read++;
  });
  TestPeer watcher(broker_.Uri(), "watcher");
  ASSERT_TRUE(watcher.Subscribe(kWatched).ok());
  // The hub core answers requests, carrying the request's uid as corid.
  std::jthread hub([&](std::stop_token stop) {
    TestPeer peer(broker_.Uri(), "hub");
    ASSERT_TRUE(peer.Subscribe(kNexusCmd).ok());
    while (!stop.stop_requested()) {
      auto got = peer.Receive(50ms);
      if (!got) continue;
      auto req = NewMessageFromBytes(got->payload).first;
      (void)peer.Publish(kAnswer,
                         Envelope("evt.pd7.response", "nexus", R"(,"corid":")" + req.UID + R"(")"));
    }
  });
  const auto started = std::chrono::steady_clock::now();

  TestPeer flood(broker_.Uri(), "flood");
  ASSERT_TRUE(flood.PublishMany(kEvt, Envelope("evt.lvl.report", "battery"), 1000).ok());
  // Meanwhile another thread publishes, and a request/response exchange on
  // its own channel completes.
  std::thread publisher([&] {
    for (int i = 0; i < 20; i++) {
      EXPECT_TRUE(
          t->PublishToTopic(kWatched, NewStringMessage("cmd.n", "s", std::to_string(i))).ok());
      std::this_thread::sleep_for(100ms);
    }
  });
  auto sync = NewSyncClient(t);
  auto rsp = sync->SendVelmWithTopicResponse(kNexusCmd, NewNullMessage("cmd.pd7.request", "nexus"),
                                             kAnswer, "", "", 5, false);
  EXPECT_TRUE(rsp.ok()) << rsp.status().message();
  publisher.join();
  EXPECT_EQ(ValuesFrom(watcher, 20, 5s), Numbers(0, 20));
  // The channel that is read got everything.
  testsupport::Eventually([&] { return read >= 1000; }, 10s);
  EXPECT_EQ(read.load(), 1000);
  // Several keep-alive periods passed without a lost connection.
  std::this_thread::sleep_until(started + 4s);
  EXPECT_TRUE(t->IsConnected());
  EXPECT_EQ(log.Count("Connection lost"), 0);
  // The stalled channel: 10 held, its backlog full, the rest dropped and
  // counted, one line for the episode; each message it missed logged.
  EXPECT_GE(t->DroppedMessages(), 700u);
  EXPECT_GE(log.Count("<MqttAd> Channel is not read for 1"), 2);
  EXPECT_EQ(log.Count("<MqttAd> Channel stalled was full"), 0);  // not over yet
  t->UnregisterChannel("stalled");
  EXPECT_EQ(log.Count("<MqttAd> Channel stalled was full: dropped "), 1);
  EXPECT_EQ(log.Count("<MqttAd> Channel reader was full"), 0);
  EXPECT_EQ(stalled->Size(), 10u);
  // Stop still says goodbye to the broker.
  t->Stop();
  const std::string kGoodbye = "Client wf-stalled disconnected.";
  // The broker writes its log a moment later.
  testsupport::Eventually([&] { return broker_.Log().find(kGoodbye) != std::string::npos; }, 2s);
  EXPECT_THAT(broker_.Log(), ::testing::HasSubstr(kGoodbye));
}

TEST_F(MqttTransportTest, DeliveryQueueIsBoundedAndItsOverflowCounted) {
  LogCapture log(log::Logger::Library());
  MqttTransportOptions o = FastOptions();
  o.delivery_queue_messages = 20;
  auto t = NewMqttTransportFromConfigs(Configs(broker_, "wf-queue"), o);
  ASSERT_TRUE(t->Start().ok());
  ASSERT_TRUE(t->Subscribe("pt:j1/#").ok());
  auto all = std::make_shared<MessageCh>(500);
  t->RegisterChannel("all", all);
  // A handler that holds the delivery task on the first message until
  // released: the queue then holds 20 of the next 199, the others are
  // dropped.
  auto entered = std::make_shared<std::promise<void>>();
  std::future<void> in_handler = entered->get_future();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto first = std::make_shared<std::atomic<bool>>(true);
  t->SetMessageHandler([entered, first, released](const std::string&, const Address&,
                                                  const VelmMessage&, std::string_view) {
    if (!first->exchange(false)) return;
    entered->set_value();
    released.wait();
  });
  TestPeer peer(broker_.Uri(), "peer");
  ASSERT_TRUE(peer.Publish("pt:j1/mt:evt/rt:ad/rn:zw/ad:1", Envelope("evt.first", "s")).ok());
  ASSERT_EQ(in_handler.wait_for(10s), std::future_status::ready);
  ASSERT_TRUE(peer.PublishMany("pt:j1/mt:evt/rt:ad/rn:zw/ad:1", Envelope("evt.a", "s"), 199).ok());
  // The broker hands all 199 over: 179 find the queue full.
  EXPECT_TRUE(testsupport::Eventually([&] { return t->DroppedMessages() == 179; }, 20s,
                                      "179 dropped messages"))
      << t->DroppedMessages();
  const uint64_t dropped = t->DroppedMessages();
  EXPECT_GE(dropped, 150u);
  EXPECT_TRUE(t->IsConnected());
  release.set_value();
  // The held message and the queued ones come through; the next message
  // then finds room and the episode has ended with its line.
  std::shared_ptr<const Message> m;
  size_t delivered = 0;
  while (delivered < 21 && all->ReceiveFor(&m, 5s) == util::RecvStatus::kOk) delivered++;
  ASSERT_TRUE(peer.Publish("pt:j1/mt:evt/rt:ad/rn:zw/ad:1", Envelope("evt.last", "s")).ok());
  while (all->ReceiveFor(&m, 2s) == util::RecvStatus::kOk) {
    delivered++;
    if (m->Payload->Type == "evt.last") break;
  }
  EXPECT_EQ(delivered + t->DroppedMessages(), 201u);
  EXPECT_EQ(t->DroppedMessages(), dropped);
  EXPECT_EQ(log.Count("<MqttAd> Delivery queue was full: dropped "), 1);
  EXPECT_EQ(log.Count("<MqttAd> Delivery queue was full: dropped " + std::to_string(dropped) +
                      " messages"),
            1);
}

// Every publish arrives, in order. Publishing is at least once: a publish
// the broker took but whose acknowledgement the outage swallowed is sent
// again, and only such a one may arrive a second time, right after its first
// copy.
TEST_F(MqttTransportTest, PublishesMadeDuringAnOutageArriveInOrder) {
  LogCapture log(log::Logger::Library());
  auto t = Connected("wf-outage");
  const std::string kTopic = "pt:j1/mt:evt/rt:app/rn:seq/ad:1";
  TestPeer before(broker_.Uri(), "before");
  ASSERT_TRUE(before.Subscribe(kTopic).ok());
  constexpr int kCount = 300;
  std::thread publisher([&] {
    for (int i = 0; i < kCount; i++) {
      auto st = t->PublishToTopic(kTopic, NewStringMessage("evt.seq", "s", std::to_string(i)));
      EXPECT_TRUE(st.ok()) << i << " " << st.message();
      std::this_thread::sleep_for(10ms);
    }
  });
  std::this_thread::sleep_for(500ms);
  broker_.Stop();
  // The client waits 1 s, then 2 s between its connection attempts: the
  // receiver below is subscribed long before the transport is back.
  std::this_thread::sleep_for(1500ms);
  EXPECT_GT(t->PendingPublishes(), 0u);
  ASSERT_TRUE(broker_.Start().ok());
  TestPeer after(broker_.Uri(), "after");
  ASSERT_TRUE(after.Subscribe(kTopic).ok());
  publisher.join();
  std::vector<std::string> got = ValuesFrom(before, kCount, 300ms);
  const std::vector<std::string> rest = ValuesFrom(after, kCount - got.size(), 10s);
  const std::vector<std::string> late = ValuesFrom(after, kCount, 300ms);
  got.insert(got.end(), rest.begin(), rest.end());
  got.insert(got.end(), late.begin(), late.end());
  size_t sent_again = 0;
  for (const std::string& line : log.Lines()) {
    // "<MqttAd> N publishes not acknowledged before the connection was lost ..."
    size_t at = line.find(" publishes not acknowledged before the connection was lost");
    if (at == std::string::npos) continue;
    size_t from = line.rfind(' ', at - 1);
    ASSERT_NE(from, std::string::npos) << line;
    sent_again += std::stoul(line.substr(from + 1, at - from - 1));
  }
  std::vector<std::string> once;
  size_t twice = 0;
  for (const std::string& v : got) {
    if (!once.empty() && once.back() == v) {
      ++twice;
    } else {
      once.push_back(v);
    }
  }
  EXPECT_EQ(once, Numbers(0, kCount));
  EXPECT_LE(twice, sent_again);
  EXPECT_EQ(t->PendingPublishes(), 0u);
}

TEST_F(MqttTransportTest, OutageBufferKeepsTheNewestPublishes) {
  LogCapture log(log::Logger::Library());
  MqttTransportOptions o = FastOptions();
  o.outage_buffer = 5;
  auto t = NewMqttTransportFromConfigs(Configs(broker_, "wf-small-buffer"), o);
  ASSERT_TRUE(t->Start().ok());
  broker_.Stop();
  testsupport::Eventually([&] { return !t->IsConnected(); }, 2500ms);
  ASSERT_FALSE(t->IsConnected());
  const std::string kTopic = "pt:j1/mt:evt/rt:app/rn:seq/ad:1";
  for (int i = 0; i < 8; i++) {
    EXPECT_TRUE(
        t->PublishToTopic(kTopic, NewStringMessage("evt.seq", "s", std::to_string(i))).ok());
  }
  // An envelope that cannot be encoded still fails at once.
  auto bad = NewMessage("evt.x", "s", "float", std::numeric_limits<double>::quiet_NaN());
  EXPECT_FALSE(t->PublishToTopic(kTopic, bad).ok());
  EXPECT_EQ(t->PendingPublishes(), 5u);
  EXPECT_EQ(t->DroppedPublishes(), 3u);
  EXPECT_EQ(log.Count("publishes are waiting for the broker: dropping the oldest"), 1);
  ASSERT_TRUE(broker_.Start().ok());
  TestPeer peer(broker_.Uri(), "peer");
  ASSERT_TRUE(peer.Subscribe(kTopic).ok());
  EXPECT_EQ(ValuesFrom(peer, 5, 10s), Numbers(3, 8));
  // After a stop nothing is kept: publishing is an error again.
  t->Stop();
  EXPECT_FALSE(t->PublishToTopic(kTopic, NewStringMessage("evt.seq", "s", "late")).ok());
}

TEST_F(MqttTransportTest, FirstConnectionSubscribesEachTopicOnce) {
  const std::string kTopic = "pt:j1/mt:evt/rt:app/rn:retained/ad:1";
  TestPeer peer(broker_.Uri(), "peer");
  ASSERT_TRUE(peer.Publish(kTopic, Envelope("evt.kept", "s"), 1, /*retain=*/true).ok());
  auto all = std::make_shared<MessageCh>(10);
  auto t = NewMqttTransportFromConfigs(Configs(broker_, "wf-once"), FastOptions());
  t->RegisterChannel("all", all);
  ASSERT_TRUE(t->Start().ok());
  ASSERT_TRUE(t->Subscribe(kTopic).ok());
  // A second subscription would bring the retained message again.
  ASSERT_NE(Next(*all), nullptr);
  EXPECT_EQ(Next(*all, 1500ms), nullptr);
}

TEST(MqttTransportResubscribeTest, RefusedResubscriptionIsRetriedAndEachTopicSubscribedOnce) {
  testsupport::FakeMqttServer server({});
  ASSERT_TRUE(server.ok());
  LogCapture log(log::Logger::Library());
  MqttTransportOptions o = FastOptions();
  o.resubscribe_retry_min = 200ms;
  auto t = NewMqttTransport(server.Uri(), "wf-resub", "", "", true, 1, 1, o);
  ASSERT_TRUE(t->Start().ok());
  const std::string kEvt = "pt:j1/mt:evt/#", kCmd = "pt:j1/mt:cmd/#";
  ASSERT_TRUE(t->Subscribe(kEvt).ok());
  ASSERT_TRUE(t->Subscribe(kCmd).ok());
  // The first connection subscribed each topic once.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(server.Granted(kEvt), 1);
  EXPECT_EQ(server.Granted(kCmd), 1);
  // After a reconnection the server refuses one topic for a while.
  server.Refuse(kEvt);
  server.DropConnection();
  ASSERT_TRUE(log.WaitFor("Can't subscribe. Error :subscription refused", 2, 20s));
  ASSERT_TRUE(log.WaitFor("<MqttAd> Retrying the subscriptions in 400ms"));
  EXPECT_EQ(server.Granted(kCmd), 2);  // granted once on the new connection, not retried
  server.Allow(kEvt);
  testsupport::Eventually([&] { return server.Granted(kEvt) >= 2; }, 5s);
  EXPECT_EQ(server.Granted(kEvt), 2);
  std::this_thread::sleep_for(1s);  // no further attempts once it succeeded
  EXPECT_EQ(server.Granted(kEvt), 2);
  EXPECT_EQ(server.Granted(kCmd), 2);
  EXPECT_THAT(t->Subscriptions(),
              ::testing::ElementsAre(::testing::Pair(kCmd, 1), ::testing::Pair(kEvt, 1)));
  t->Stop();
}

}  // namespace
}  // namespace waryfox::velmkit
