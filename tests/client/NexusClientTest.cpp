/*
 * Checks how hub core device records turn into database devices, first by calling the conversion
 * directly and then through a broker. In the bus tests GetDevices waits for its answer on a second
 * thread, while the test thread plays the hub core: it receives the request, reads it and
 * publishes a response. That response carries the request's UID as its corid and goes to the topic
 * the request named. Failures come back as a status whose text starts with a common prefix, and an
 * answer without a device list counts as an empty result.
 */
#include "client/NexusClient.h"

#include <gtest/gtest.h>

#include <future>

#include "tests/support/TestBroker.h"
#include "tests/support/TestPeer.h"
#include "velmkit/MqttTransport.h"

namespace waryfox::client {
namespace {

namespace pv = velmkit::primevelm;

// A parse failure marks the test as failed but still returns a default Device, so the table loop
// goes on to the remaining cases.
pv::Device HubCoreDevice(const char* json_text) {
  auto d = pv::ParseRecord<pv::Device>(json_text);
  EXPECT_TRUE(d.ok()) << d.status().message();
  return d.ok() ? *d : pv::Device{};
}

TEST(NexusClientTest, HubCoreDevicesBecomeRecords) {
  struct Case {
    const char* device;
    int32_t id;
    const char* address;
    const char* tech;
    const char* power;
    const char* model;
  };
  // The adapter decides the technology: "zwave-ad" gives "zw", "zigbee" stays as it is, and the
  // other names here give an empty string. The presence of the batteryLevel key, not its value,
  // decides between "battery" and "ac".
  const Case cases[] = {
      {R"({"velm":{"adapter":"zwave-ad","address":"12"},"id":4,"model":"zw_271_4099_3","param":{"batteryLevel":86}})",
       4, "12", "zw", "battery", "zw_271_4099_3"},
      {R"({"velm":{"adapter":"zigbee","address":"31"},"id":7,"model":"zb_plug","param":{"power":"on"}})",
       7, "31", "zigbee", "ac", "zb_plug"},
      {R"({"velm":{"adapter":"vinculum","address":"2"},"id":11,"model":"meter","param":{}})", 11,
       "2", "", "ac", "meter"},
      // A null level still means the device runs on batteries.
      {R"({"velm":{"adapter":"zwave-ad","address":"20"},"id":9,"model":"m","param":{"batteryLevel":null}})",
       9, "20", "zw", "battery", "m"},
      // Adapter names are compared exactly.
      {R"({"velm":{"adapter":"ZWAVE-AD","address":"3"},"id":1,"model":"m","param":null})", 1, "3",
       "", "ac", "m"},
  };
  for (const auto& c : cases) {
    auto d = DeviceFromHubCore(HubCoreDevice(c.device));
    EXPECT_EQ(d->ID, c.id) << c.device;
    EXPECT_EQ(d->Name, c.model) << c.device;
    EXPECT_EQ(d->ProductHash, c.model) << c.device;
    EXPECT_EQ(d->Address, c.address) << c.device;
    EXPECT_EQ(d->Technology, c.tech) << c.device;
    EXPECT_EQ(d->PowerSource, c.power) << c.device;
    // Nothing else is filled in.
    db::Device rest = *d;
    // Blanking the six fields checked above lets one comparison with a default Device catch a
    // value set in some other field, including fields added later.
    rest.ID = 0;
    rest.Name = rest.ProductHash = rest.Address = rest.Technology = rest.PowerSource = "";
    EXPECT_TRUE(rest == db::Device{}) << c.device;
  }
}

class NexusClientBusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(broker_.Start().ok()) << broker_.Log();
    transport_ = velmkit::NewMqttTransport(broker_.Uri(), "waryfox-test", "", "", true, 1, 1);
    ASSERT_TRUE(transport_->Start().ok());
    hub_ = std::make_unique<testsupport::TestPeer>(broker_.Uri(), "nexus");
    // The hub side subscribes before a test can send a request, because a broker does not hand an
    // ordinary message to a subscriber that arrives later.
    ASSERT_TRUE(hub_->Subscribe("pt:j1/mt:cmd/rt:app/rn:nexus/ad:1").ok());
    nexus_ = NewNexusClient(pv::NewApiClient("wary-fox", transport_, false));
  }
  void TearDown() override {
    // TearDown also runs when SetUp stopped at its first assertion, and transport_ is still null
    // then.
    if (transport_) transport_->Stop();
  }
  // Plays the hub core for one request: answers with `val` (none when null).
  void AnswerNext(const char* val) {
    auto req = hub_->Receive(std::chrono::seconds(5));
    ASSERT_TRUE(req.has_value());
    // The request has been taken off the queue by now, so a silent case leaves nothing behind for
    // the next one.
    if (val == nullptr) return;
    auto [msg, st] = velmkit::NewMessageFromBytes(req->payload);
    std::string payload =
        R"({"type":"evt.pd7.response","serv":"nexus","val_t":"object","val":)" + std::string(val) +
        R"(,"tags":null,"props":null,"ver":"1","corid":")" + msg.UID +
        R"(","ctime":"2021-11-03T14:05:06Z","uid":"7d6c5b4a-3f2e-4d1c-9b0a-8f7e6d5c4b3a"})";
    ASSERT_TRUE(hub_->Publish(msg.ResponseToTopic, payload).ok());
  }

  // Members are destroyed in reverse order, so the broker outlives the transport, the peer and the
  // client that use it.
  testsupport::TestBroker broker_;
  std::shared_ptr<velmkit::MqttTransport> transport_;
  std::unique_ptr<testsupport::TestPeer> hub_;
  std::shared_ptr<NexusClient> nexus_;
};

TEST_F(NexusClientBusTest, GetDevicesConvertsTheAnswer) {
  // GetDevices blocks until the answer arrives, so it runs on its own thread and leaves this one
  // free to play the hub core.
  auto result = std::async(std::launch::async, [&] { return nexus_->GetDevices(); });
  AnswerNext(R"({"param":{"device":[
      {"velm":{"adapter":"zwave-ad","address":"12"},"id":4,"model":"zw_1","param":{"batteryLevel":86}},
      {"velm":{"adapter":"zigbee","address":"31"},"id":7,"model":"zb_1","param":{}}]},"success":true})");
  auto devices = result.get();
  ASSERT_TRUE(devices.ok()) << devices.status().message();
  ASSERT_EQ(devices->size(), 2u);
  EXPECT_EQ((*devices)[0]->Address + (*devices)[0]->Technology, "12zw");
  EXPECT_EQ((*devices)[1]->Address + (*devices)[1]->Technology, "31zigbee");

  // No devices: an empty list, not an error.
  result = std::async(std::launch::async, [&] { return nexus_->GetDevices(); });
  AnswerNext(R"({"param":{},"success":false})");
  devices = result.get();
  ASSERT_TRUE(devices.ok());
  EXPECT_TRUE(devices->empty());
}

TEST_F(NexusClientBusTest, FailuresAreWrapped) {
  struct Case {
    const char* val;  // nullptr: the hub core stays silent
    const char* want;
  };
  const Case cases[] = {
      {nullptr, "failed to load devices: request timed out"},
      {R"({"success":1})", "failed to load devices: "},
  };
  for (const auto& c : cases) {
    auto result = std::async(std::launch::async, [&] { return nexus_->GetDevices(); });
    AnswerNext(c.val);
    // In the silent case this waits until the client gives up by itself.
    auto devices = result.get();
    ASSERT_FALSE(devices.ok());
    EXPECT_TRUE(devices.status().message().starts_with(c.want)) << devices.status().message();
    // head() holds the wrapping text alone, while message() goes on with the cause after a colon.
    EXPECT_EQ(devices.status().head(), "failed to load devices");
  }
}

}  // namespace
}  // namespace waryfox::client
