// The inbound dispatcher on its own, fed as the client library's callback
// feeds it: filters, the global prefix, the bounded queue and its overflow
// line, and bad input that never stops delivery.
#include "velmkit/InboundDispatcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/LogCapture.h"
#include "tests/velmkit/TransportFixture.h"

namespace waryfox::velmkit {
namespace {

using testsupport::LogCapture;

constexpr const char* kZwTopic = "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:sensor_presence/ad:5_0";
constexpr const char* kAppTopic = "pt:j1/mt:evt/rt:app/rn:vinculum/ad:1";

std::vector<std::string> TypesOn(MessageCh& ch, size_t n) {
  std::vector<std::string> types;
  for (size_t i = 0; i < n; i++) {
    auto m = Next(ch);
    if (!m) break;
    types.push_back(m->Payload->Type);
  }
  return types;
}

// Holds the delivery task on the first message until released (or
// destroyed), so that what is queued next stays queued.
class HeldTask {
 public:
  // Installs the handler and sends the message it holds the task on.
  explicit HeldTask(InboundDispatcher& d) {
    d.SetMessageHandler(
        [state = state_](const std::string&, const Address&, const VelmMessage&, std::string_view) {
          if (!state->first.exchange(false)) return;
          state->entered.set_value();
          state->released.wait();
        });
    d.Enqueue(kZwTopic, Envelope("evt.first", "s"));
    state_->entered.get_future().wait();
  }
  void Release() {
    if (!std::exchange(released_once_, true)) state_->release.set_value();
  }
  ~HeldTask() { Release(); }

 private:
  struct State {
    std::atomic<bool> first{true};
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
  };
  const std::shared_ptr<State> state_ = std::make_shared<State>();
  bool released_once_ = false;
};

TEST(InboundDispatcherTest, FiltersChooseTheChannelsAndThePrefixIsRemoved) {
  InboundDispatcher d(FastOptions());
  d.SetPrefixed(true);
  auto all = std::make_shared<MessageCh>(10);
  auto presence = std::make_shared<MessageCh>(10);
  auto apps = std::make_shared<MessageCh>(10);
  d.RegisterChannel("all", all);
  d.RegisterChannelWithFilter("presence", presence,
                              VelmFilter{"pt:j1/mt:evt/rt:dev/#", "sensor_presence", "*"});
  d.RegisterChannelWithFilterFunc("apps", apps,
                                  [](const std::string&, const Address& a, const VelmMessage&) {
                                    return a.ResourceType == "app";
                                  });
  d.Enqueue(std::string("site7/") + kZwTopic, Envelope("evt.presence.report", "sensor_presence"));
  d.Enqueue(std::string("site7/") + kAppTopic, Envelope("evt.pd7.notify", "vinculum"));

  EXPECT_THAT(TypesOn(*all, 2), ::testing::ElementsAre("evt.presence.report", "evt.pd7.notify"));
  auto p = Next(*presence);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Topic, kZwTopic);
  EXPECT_EQ(p->Prefix, "site7");  // what was taken off, for a receiver that asks
  EXPECT_EQ(p->Addr->GlobalPrefix, "");
  EXPECT_EQ(p->Addr->ServiceAddress, "5_0");
  EXPECT_THAT(TypesOn(*apps, 1), ::testing::ElementsAre("evt.pd7.notify"));
  EXPECT_EQ(Next(*presence, 50ms), nullptr);
  EXPECT_EQ(Next(*apps, 50ms), nullptr);
  EXPECT_THAT(d.ChannelNames(), ::testing::ElementsAre("all", "apps", "presence"));

  d.UnregisterChannel("all");
  d.Enqueue(std::string("site7/") + kAppTopic, Envelope("evt.after", "vinculum"));
  EXPECT_THAT(TypesOn(*apps, 1), ::testing::ElementsAre("evt.after"));
  EXPECT_EQ(Next(*all, 50ms), nullptr);
}

TEST(InboundDispatcherTest, QueueIsBoundedAndItsOverflowCountedInOneLine) {
  LogCapture log(log::Logger::Library());
  MqttTransportOptions o = FastOptions();
  o.delivery_queue_messages = 20;
  InboundDispatcher d(o);
  auto all = std::make_shared<MessageCh>(500);
  d.RegisterChannel("all", all);
  HeldTask held(d);
  for (int i = 0; i < 200; i++) d.Enqueue(kZwTopic, Envelope("evt.a", "s"));
  // The queue holds 20; the other 180 were dropped, and the task is held.
  EXPECT_EQ(d.Dropped(), 180u);
  EXPECT_EQ(d.Received(), 201u);  // the held one, then the 200
  EXPECT_EQ(log.Count("<MqttAd> Delivery queue was full"), 0);

  held.Release();
  // The held message and the 20 queued ones come through; the next one
  // finds room again.
  EXPECT_EQ(TypesOn(*all, 21).size(), 21u);
  d.Enqueue(kZwTopic, Envelope("evt.last", "s"));
  EXPECT_THAT(TypesOn(*all, 1), ::testing::ElementsAre("evt.last"));
  EXPECT_EQ(d.Dropped(), 180u);
  EXPECT_EQ(log.Count("<MqttAd> Delivery queue was full: dropped "), 1);
  EXPECT_EQ(log.Count("<MqttAd> Delivery queue was full: dropped 180 messages"), 1);
}

TEST(InboundDispatcherTest, QueueIsBoundedInBytesToo) {
  const std::string big =
      Envelope("evt.big", "s", R"(,"props":{"p":")" + std::string(400, 'x') + R"("})");
  const size_t bytes = std::string(kZwTopic).size() + big.size();
  MqttTransportOptions o = FastOptions();
  o.delivery_queue_bytes = 2 * bytes + bytes / 2;
  InboundDispatcher d(o);
  HeldTask held(d);
  for (int i = 0; i < 5; i++) d.Enqueue(kZwTopic, big);
  // Two fit in the bound; the other three do not.
  EXPECT_EQ(d.Dropped(), 3u);
}

TEST(InboundDispatcherTest, BadInputNeverStopsDelivery) {
  LogCapture log(log::Logger::Library());
  std::vector<std::string> handled;
  InboundDispatcher d(FastOptions());
  auto all = std::make_shared<MessageCh>(10);
  d.RegisterChannel("all", all);
  d.SetMessageHandler(
      [&](const std::string&, const Address&, const VelmMessage& m, std::string_view) {
        if (m.Type == "evt.throw") throw std::runtime_error("handler broke");
        handled.push_back(m.Type);
      });
  d.Enqueue("pt:j1/mt:evt/oops", Envelope("evt.bad.address", "s"));
  d.Enqueue(kZwTopic, "{not json");
  d.Enqueue(kZwTopic, Envelope("evt.throw", "s"));
  d.Enqueue(kZwTopic, Envelope("evt.good", "s"));

  EXPECT_THAT(TypesOn(*all, 1), ::testing::ElementsAre("evt.good"));
  EXPECT_THAT(handled, ::testing::ElementsAre("evt.good"));
  EXPECT_EQ(log.Count("<MqttAd> Error processing address :"), 1);
  EXPECT_EQ(log.Count("<MqttAd> Error processing payload :"), 1);
  EXPECT_EQ(log.Count("<MqttAd> onMessage CRASHED with error :handler broke"), 1);
}

}  // namespace
}  // namespace waryfox::velmkit
