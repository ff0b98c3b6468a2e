// The service message client against a real broker.
#include "client/GenericVelmClient.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/support/FakeMqttServer.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestBroker.h"
#include "tests/support/TestPeer.h"

namespace waryfox::client {
namespace {

using namespace std::chrono_literals;
using testsupport::LogCapture;
using testsupport::TestBroker;
using testsupport::TestPeer;

// A one millisecond wait unit keeps the tests that run through the retries short, and the three
// second limit bounds a single operation.
velmkit::MqttTransportOptions Fast() {
  velmkit::MqttTransportOptions o;
  o.retry_wait_unit = 1ms;
  o.operation_timeout = 3s;
  return o;
}

// Returns null when nothing arrives within five seconds or the receive ends in another way than
// kOk, so callers check the pointer before they read the message.
std::shared_ptr<const velmkit::Message> Next(velmkit::MessageCh& ch) {
  std::shared_ptr<const velmkit::Message> m;
  if (ch.ReceiveFor(&m, 5s) != util::RecvStatus::kOk) return nullptr;
  return m;
}

TEST(VelmClientTest, StartConnectsSubscribesAndStreamsEverything) {
  TestBroker broker;
  ASSERT_TRUE(broker.Start().ok());
  ConnectionSettings config;
  config.server_uri = broker.Uri();
  config.client_id = "wary-fox-test";
  config.subscriptions = {"pt:j1/mt:evt/rt:ad/+/ad:1", "pt:j1/mt:cmd/rt:app/rn:wary_fox/ad:1"};
  auto client = NewGenericVelmClient(nullptr, config, Fast());
  EXPECT_EQ(client->transport(), nullptr);
  EXPECT_FALSE(client->Connected());
  EXPECT_FALSE(client->Publish(velmkit::Address{}, velmkit::NewNullMessage("t", "s")).ok());
  ASSERT_TRUE(client->Start().ok());
  auto transport = client->transport();
  ASSERT_NE(transport, nullptr);
  EXPECT_THAT(transport->ChannelNames(), ::testing::ElementsAre("mon"));
  EXPECT_EQ(transport->Subscriptions().size(), 2u);
  auto mon = client->MessageStream();
  ASSERT_NE(mon, nullptr);
  EXPECT_EQ(mon->Capacity(), 10u);

  TestPeer peer(broker.Uri(), "peer");
  ASSERT_TRUE(peer.Subscribe("pt:j1/mt:evt/rt:app/rn:wary_fox/ad:1").ok());
  // Another party's request/response traffic reaches "mon" too: no filter.
  const std::string rsp = R"({"type":"evt.network.all_nodes_report","serv":"zigbee","corid":"x"})";
  ASSERT_TRUE(peer.Publish("pt:j1/mt:evt/rt:ad/rn:zigbee/ad:1", rsp).ok());
  ASSERT_TRUE(peer.Publish("pt:j1/mt:cmd/rt:app/rn:wary_fox/ad:1",
                           R"({"type":"cmd.app.get_inventory","serv":"wary_fox"})")
                  .ok());
  auto m = Next(*mon);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->Payload->Type, "evt.network.all_nodes_report");
  m = Next(*mon);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->Addr->ResourceName, "wary_fox");

  velmkit::Address out;
  out.MsgType = "evt";
  out.ResourceType = "app";
  out.ResourceName = "wary_fox";
  out.ResourceAddress = "1";
  ASSERT_TRUE(
      client->Publish(out, velmkit::NewStringMessage("evt.alert.sys_report", "wary_fox", "v"))
          .ok());
  auto got = peer.Receive(5s);
  ASSERT_TRUE(got.has_value());
  EXPECT_THAT(got->payload, ::testing::HasSubstr(R"("type":"evt.alert.sys_report")"));

  client->Stop();
  EXPECT_FALSE(transport->IsConnected());
}

TEST(VelmClientTest, RefusedTopicIsSkippedAndStartSucceeds) {
  // The server refuses the topics in this list. The refused one stands between two good ones
  // below, so a client that gave up at the first refusal would miss "b/2".
  testsupport::FakeMqttServer server({"bad/topic"});
  ASSERT_TRUE(server.ok());
  LogCapture log(log::Logger::Get());
  ConnectionSettings config;
  config.server_uri = server.Uri();
  config.client_id = "wary-fox-test";
  config.subscriptions = {"a/1", "bad/topic", "b/2"};
  auto client = NewGenericVelmClient(nullptr, config, Fast());
  ASSERT_TRUE(client->Start().ok());
  EXPECT_THAT(
      client->transport()->Subscriptions(),
      ::testing::UnorderedElementsAre(::testing::Pair("a/1", 1), ::testing::Pair("b/2", 1)));
  // One line means that the refused topic was tried once and not repeated.
  EXPECT_EQ(log.Count("Failed to subscribe on [ bad/topic ] topic. Error subscription refused"), 1);
  client->Stop();
}

TEST(VelmClientTest, EmptySubscriptionListConnectsAndSubscribesNothing) {
  TestBroker broker;
  ASSERT_TRUE(broker.Start().ok());
  ConnectionSettings config;
  config.server_uri = broker.Uri();
  config.client_id = "wary-fox-test";
  auto client = NewGenericVelmClient(nullptr, config, Fast());
  ASSERT_TRUE(client->Start().ok());
  EXPECT_TRUE(client->transport()->Subscriptions().empty());
  EXPECT_TRUE(client->transport()->IsConnected());
  EXPECT_TRUE(client->Connected());
  // A lost broker shows on the bus as well.
  broker.Stop();
  for (int i = 0; i < 100 && client->Connected(); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_FALSE(client->Connected());
}

TEST(VelmClientTest, WrongCredentialsFailTheStart) {
  testsupport::TestBrokerOptions o;
  o.username = "wary";
  o.password = "fox";
  TestBroker broker(o);
  ASSERT_TRUE(broker.Start().ok());
  LogCapture log(log::Logger::Get());
  // The retry lines come from the library's logger and the final error from the service's own,
  // hence two captures. Nine attempts give eight retry lines, since the last failure is not
  // followed by another try.
  LogCapture lib_log(log::Logger::Library());
  ConnectionSettings config;
  config.server_uri = broker.Uri();
  config.client_id = "wary-fox-test";
  config.username = "wary";
  config.password = "not-the-password";
  auto client = NewGenericVelmClient(nullptr, config, Fast());
  auto st = client->Start();
  EXPECT_FALSE(st.ok());
  // Nine attempts, as the service makes them.
  EXPECT_EQ(lib_log.Count("<MqttAd> Connection failed , retrying after"), 8);
  EXPECT_EQ(log.Count("Error response while connecting to MQTT : " + st.message()), 1);
  // The configured password must not leak into the service log along with the connection error.
  EXPECT_EQ(log.Count("not-the-password"), 0);
  client->Stop();  // safe after a failed start
}

}  // namespace
}  // namespace waryfox::client
