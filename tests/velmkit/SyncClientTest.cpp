// Request/response over a real broker: a peer answers requests the way the
// hub's adapters and hub core do.
#include "velmkit/SyncClient.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include "tests/support/Eventually.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestBroker.h"
#include "tests/support/TestPeer.h"

namespace waryfox::velmkit {
namespace {

using namespace std::chrono_literals;
using testsupport::LogCapture;
using testsupport::PeerMessage;
using testsupport::TestBroker;
using testsupport::TestPeer;

const std::string kZwCmd = "pt:j1/mt:cmd/rt:ad/rn:zw/ad:1";
const std::string kZwEvt = "pt:j1/mt:evt/rt:ad/rn:zw/ad:1";
const std::string kNexusCmd = "pt:j1/mt:cmd/rt:app/rn:nexus/ad:1";
const std::string kNexusRsp = "pt:j1/mt:rsp/rt:app/rn:wary-fox/ad:1";

TEST(SyncClientMatchTest, ResponseRules) {
  VelmMessage request = NewNullMessage("cmd.network.get_all_nodes", "zwave-ad");
  struct Case {
    std::string name, topic, type, serv, corid;
    bool match;
  };
  const Case cases[] = {
      {"type, service and topic", kZwEvt, "evt.network.all_nodes_report", "zwave-ad", "", true},
      {"corid on any topic", "pt:j1/mt:evt/rt:app/rn:x/ad:1", "evt.other", "other", request.UID,
       true},
      {"other topic", "pt:j1/mt:evt/rt:ad/rn:zigbee/ad:1", "evt.network.all_nodes_report",
       "zwave-ad", "", false},
      {"other service", kZwEvt, "evt.network.all_nodes_report", "zigbee", "", false},
      {"other type", kZwEvt, "evt.ping.report", "zwave-ad", "", false},
      {"other corid", kZwEvt, "evt.ping.report", "zwave-ad", "0a0b", false},
      {"no wildcards in the topic", "pt:j1/mt:evt/rt:ad/rn:zw/+", "evt.network.all_nodes_report",
       "zwave-ad", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VelmMessage env;
    env.Type = c.type;
    env.Service = c.serv;
    env.CorrelationID = c.corid;
    Message m{c.topic, std::make_shared<const Address>(), std::make_shared<const VelmMessage>(env)};
    EXPECT_EQ(
        SyncClient::IsResponse(m, request, "evt.network.all_nodes_report", "zwave-ad", kZwEvt),
        c.match);
  }
  // With an empty expected type and service (the hub-core exchange) only the
  // corid decides, even on the response topic: an unreadable payload reads
  // as an envelope with empty type and service and is no answer.
  VelmMessage junk;
  const std::shared_ptr<const VelmMessage> on_topic_envs[] = {
      std::make_shared<const VelmMessage>(NewNullMessage("evt.pd7.response", "nexus")),
      std::make_shared<const VelmMessage>(junk),
  };
  for (const auto& env : on_topic_envs) {
    Message on_topic{kNexusRsp, std::make_shared<const Address>(), env};
    EXPECT_FALSE(SyncClient::IsResponse(on_topic, request, "", "", kNexusRsp)) << env->Type;
  }
  // A request without uid matches nothing by correlation.
  VelmMessage no_uid = request;
  no_uid.UID.clear();
  Message empty_corid{kNexusRsp, std::make_shared<const Address>(),
                      std::make_shared<const VelmMessage>(junk)};
  EXPECT_FALSE(SyncClient::IsResponse(empty_corid, no_uid, "", "", kNexusRsp));
}

// Answers every request it hears on `request_topic` with what `answer` makes
// of it (topic, payload pairs), until destroyed.
class Responder {
 public:
  using AnswerFn = std::function<std::vector<PeerMessage>(const VelmMessage& request)>;
  Responder(const TestBroker& broker, const std::string& request_topic, AnswerFn answer)
      : peer_(broker.Uri(), "responder-" + request_topic.substr(request_topic.size() - 8)) {
    EXPECT_TRUE(peer_.status().ok());
    EXPECT_TRUE(peer_.Subscribe(request_topic).ok());
    thread_ = std::thread([this, answer] {
      while (!stop_) {
        auto got = peer_.Receive(50ms);
        if (!got) continue;
        auto [request, st] = NewMessageFromBytes(got->payload);
        for (const auto& out : answer(request)) (void)peer_.Publish(out.topic, out.payload);
      }
    });
  }
  ~Responder() {
    stop_ = true;
    thread_.join();
  }

 private:
  TestPeer peer_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::string Reply(const std::string& type, const std::string& serv, const std::string& value,
                  const std::string& corid) {
  return R"({"type":")" + type + R"(","serv":")" + serv + R"(","val_t":"string","val":")" + value +
         R"(","corid":")" + corid + R"("})";
}

class SyncClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(broker_.Start().ok()) << broker_.Log();
    MqttTransportOptions o;
    o.operation_timeout = 3s;
    transport_ = NewMqttTransport(broker_.Uri(), "wf-sync", "", "", true, 1, 1, o);
    ASSERT_TRUE(transport_->Start().ok());
    ASSERT_TRUE(transport_->Subscribe("pt:j1/mt:evt/#").ok());
    ASSERT_TRUE(transport_->Subscribe(kNexusRsp).ok());
    mon_ = std::make_shared<MessageCh>(100);
    transport_->RegisterChannel("mon", mon_);
    client_ = NewSyncClient(transport_);
  }

  TestBroker broker_;
  std::shared_ptr<MqttTransport> transport_;
  std::shared_ptr<MessageCh> mon_;
  std::shared_ptr<SyncClient> client_;
};

TEST_F(SyncClientTest, AdapterNodeListMatchedByTypeServiceAndTopic) {
  Responder zw(broker_, kZwCmd, [](const VelmMessage& req) {
    EXPECT_EQ(req.Type, "cmd.network.get_all_nodes");
    // Another party's answer on the same topic first; then the real one,
    // which carries no corid at all.
    return std::vector<PeerMessage>{
        {kZwEvt, Reply("evt.ping.report", "zwave-ad", "noise", "")},
        {kZwEvt, Reply("evt.network.all_nodes_report", "zwave-ad", "nodes", "")}};
  });
  auto req = NewNullMessage("cmd.network.get_all_nodes", "zwave-ad");
  auto rsp = client_->SendVelmWithTopicResponse(kZwCmd, req, kZwEvt, "zwave-ad",
                                                "evt.network.all_nodes_report", 5, false);
  ASSERT_TRUE(rsp.ok()) << rsp.status().message();
  EXPECT_EQ(std::get<std::string>(rsp->Value), "nodes");
  // The registry is as before the call; the transport's other channel saw
  // the whole exchange.
  EXPECT_THAT(transport_->ChannelNames(), ::testing::ElementsAre("mon"));
  std::shared_ptr<const Message> m;
  int seen = 0;
  while (mon_->ReceiveFor(&m, 1s) == util::RecvStatus::kOk) seen++;
  EXPECT_EQ(seen, 2);
}

TEST_F(SyncClientTest, HubCoreAnswerMatchedByCorrelationId) {
  Responder nexus(broker_, kNexusCmd, [](const VelmMessage& req) {
    return std::vector<PeerMessage>{
        // A stranger's answer with the wrong corid is not taken.
        {kNexusRsp, Reply("evt.pd7.response", "nexus", "stranger", "not-" + req.UID)},
        {kNexusRsp, Reply("evt.pd7.response", "nexus", "mine", req.UID)}};
  });
  auto req = NewNullMessage("cmd.pd7.request", "nexus");
  auto rsp = client_->SendVelmWithTopicResponse(kNexusCmd, req, kNexusRsp, "", "", 5, false);
  ASSERT_TRUE(rsp.ok()) << rsp.status().message();
  EXPECT_EQ(std::get<std::string>(rsp->Value), "mine");
  EXPECT_EQ(rsp->CorrelationID, req.UID);
}

TEST_F(SyncClientTest, AutoSubscribeLeavesTheServicesOwnSubscription) {
  // The service subscribed kNexusRsp itself (SetUp); an exchange that
  // subscribes it too must not take it away when it ends.
  Responder nexus(broker_, kNexusCmd, [](const VelmMessage& req) {
    return std::vector<PeerMessage>{
        {kNexusRsp, Reply("evt.pd7.response", "nexus", "mine", req.UID)}};
  });
  auto req = NewNullMessage("cmd.pd7.request", "nexus");
  auto rsp = client_->SendVelmWithTopicResponse(kNexusCmd, req, kNexusRsp, "", "", 5, true);
  ASSERT_TRUE(rsp.ok()) << rsp.status().message();
  EXPECT_EQ(transport_->Subscriptions().count(kNexusRsp), 1u);
  std::shared_ptr<const Message> m;
  while (mon_->ReceiveFor(&m, 500ms) == util::RecvStatus::kOk) {
  }
  TestPeer peer(broker_.Uri(), "late-peer");
  ASSERT_TRUE(peer.Publish(kNexusRsp, Reply("evt.pd7.notify", "nexus", "later", "")).ok());
  ASSERT_EQ(mon_->ReceiveFor(&m, 5s), util::RecvStatus::kOk);
  EXPECT_EQ(m->Payload->Type, "evt.pd7.notify");
}

TEST_F(SyncClientTest, NoMatchTimesOutAndUnregistersItsChannel) {
  LogCapture log(log::Logger::Library());
  // Right type and service on another topic, no corid: not an answer.
  Responder zw(broker_, kZwCmd, [](const VelmMessage&) {
    return std::vector<PeerMessage>{{"pt:j1/mt:evt/rt:ad/rn:zigbee/ad:1",
                                     Reply("evt.network.all_nodes_report", "zwave-ad", "x", "")}};
  });
  auto req = NewNullMessage("cmd.network.get_all_nodes", "zwave-ad");
  auto rsp = client_->SendVelmWithTopicResponse(kZwCmd, req, kZwEvt, "zwave-ad",
                                                "evt.network.all_nodes_report", 1, false);
  ASSERT_FALSE(rsp.ok());
  EXPECT_EQ(rsp.status().message(), "request timed out");
  EXPECT_EQ(log.Count("<SyncClient> No response from queue for 1"), 1);
  EXPECT_THAT(transport_->ChannelNames(), ::testing::ElementsAre("mon"));
  // Stop leaves the shared transport connected.
  client_->Stop();
  EXPECT_TRUE(transport_->IsConnected());
}

TEST_F(SyncClientTest, StopEndsTheWaitAndUnregistersItsChannel) {
  std::stop_source stop;
  std::thread stopper([&] {
    // Wait until the request's own channel is registered, then stop it.
    EXPECT_TRUE(testsupport::Eventually([&] { return transport_->ChannelNames().size() >= 2; }, 10s,
                                        "the request's channel"));
    stop.request_stop();
  });
  auto started = std::chrono::steady_clock::now();
  auto req = NewNullMessage("cmd.network.get_all_nodes", "zwave-ad");
  auto rsp = client_->SendVelmWithTopicResponse(
      kZwCmd, req, kZwEvt, "zwave-ad", "evt.network.all_nodes_report", 60, false, stop.get_token());
  stopper.join();
  ASSERT_FALSE(rsp.ok());
  EXPECT_EQ(rsp.status().message(), "request stopped");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  EXPECT_THAT(transport_->ChannelNames(), ::testing::ElementsAre("mon"));
}

TEST_F(SyncClientTest, ConcurrentRequestsGetTheirOwnAnswers) {
  // Both answers travel on the same topic with the same type; only the
  // corid tells them apart. Each carries its request's uid as value.
  Responder nexus(broker_, kNexusCmd, [](const VelmMessage& req) {
    return std::vector<PeerMessage>{
        {kNexusRsp, Reply("evt.pd7.response", "nexus", req.UID, req.UID)}};
  });
  auto run = [&] {
    auto req = NewNullMessage("cmd.pd7.request", "nexus");
    auto rsp = client_->SendVelmWithTopicResponse(kNexusCmd, req, kNexusRsp, "", "", 5, false);
    return std::make_pair(req.UID,
                          rsp.ok() ? std::get<std::string>(rsp->Value) : rsp.status().message());
  };
  auto a = std::async(std::launch::async, run);
  auto b = std::async(std::launch::async, run);
  auto ra = a.get(), rb = b.get();
  EXPECT_EQ(ra.first, ra.second);
  EXPECT_EQ(rb.first, rb.second);
  EXPECT_NE(ra.first, rb.first);
  EXPECT_THAT(transport_->ChannelNames(), ::testing::ElementsAre("mon"));
}

TEST_F(SyncClientTest, SecondMatchAndAutoSubscribeDoNotLinger) {
  // Two matching answers on a topic the transport does not cover by itself.
  const std::string rsp_topic = "pt:j1/mt:rsp/rt:app/rn:other/ad:1";
  Responder peer(broker_, kNexusCmd, [&](const VelmMessage& req) {
    return std::vector<PeerMessage>{{rsp_topic, Reply("evt.a", "s", "1", req.UID)},
                                    {rsp_topic, Reply("evt.a", "s", "2", req.UID)}};
  });
  auto req = NewNullMessage("cmd.pd7.request", "nexus");
  const auto before = transport_->Subscriptions();
  auto started = std::chrono::steady_clock::now();
  auto rsp = client_->SendVelmWithTopicResponse(kNexusCmd, req, rsp_topic, "", "", 30, true);
  ASSERT_TRUE(rsp.ok()) << rsp.status().message();
  EXPECT_EQ(std::get<std::string>(rsp->Value), "1");
  // The pending offer of the second answer does not hold the call for the
  // 30 s time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  EXPECT_EQ(transport_->Subscriptions(), before);
  EXPECT_THAT(transport_->ChannelNames(), ::testing::ElementsAre("mon"));
}

}  // namespace
}  // namespace waryfox::velmkit
