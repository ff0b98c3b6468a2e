/*
 * Runs the API client over a live MQTT broker while a second peer plays the hub core, and checks
 * both the requests sent and how answers are handled. A client call blocks until it has an answer
 * or fails, so the tests start it with std::async and play the hub on their own thread.
 * NextRequest takes the request off the broker, and Answer replies with that request's uid as its
 * corid, which is what ties an answer to its request. Tests about stamps, caching and retries pass
 * a FakeClock to the client.
 */
#include "velmkit/primevelm/ApiClient.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "tests/support/TestBroker.h"
#include "tests/support/TestPeer.h"
#include "util/FakeClock.h"
#include "velmkit/MqttTransport.h"

namespace waryfox::velmkit::primevelm {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The peer listens on the request topic. The response topic is the client's default: its rn
// segment equals the "wary-fox" given to NewApiClient, and the client repeats the topic in
// resp_to.
constexpr const char* kRequestTopic = "pt:j1/mt:cmd/rt:app/rn:nexus/ad:1";
constexpr const char* kResponseTopic = "pt:j1/mt:rsp/rt:app/rn:wary-fox/ad:1";

// One broker, the service's transport on it, and a peer playing the hub core.
class ApiClientTest : public ::testing::Test {
 protected:
  // The broker must be up first because both connections are made from its Uri(). The peer
  // subscribes before a test body runs, since MQTT does not hand an ordinary message to a
  // subscriber that arrives later.
  void SetUp() override {
    ASSERT_TRUE(broker_.Start().ok()) << broker_.Log();
    transport_ = NewMqttTransport(broker_.Uri(), "waryfox-test", "", "", true, 1, 1);
    ASSERT_TRUE(transport_->Start().ok());
    hub_ = std::make_unique<testsupport::TestPeer>(broker_.Uri(), "nexus");
    ASSERT_TRUE(hub_->status().ok());
    ASSERT_TRUE(hub_->Subscribe(kRequestTopic).ok());
  }
  void TearDown() override {
    // GoogleTest runs TearDown even after a fatal failure in SetUp, so transport_ can still be
    // null here when the broker did not start.
    if (transport_) transport_->Stop();
  }

  // The next request the hub core receives, as raw topic and payload.
  testsupport::PeerMessage NextRequest() {
    // ASSERT macros need a void function, so a missing request is recorded as a failure and the
    // test goes on with a default-constructed message.
    auto got = hub_->Receive(seconds(5));
    EXPECT_TRUE(got.has_value()) << "the hub core got no request";
    return got.value_or(testsupport::PeerMessage{});
  }

  // Publishes an answer envelope on the response topic.
  void Answer(const std::string& corid, const std::string& type, const std::string& val,
              const std::string& topic = kResponseTopic) {
    // The parts are joined without escaping: val has to be finished JSON, and corid and type must
    // not contain quotes. The ASSERT below leaves this helper only, not the calling test.
    std::string payload =
        R"({"type":")" + type + R"(","serv":"nexus","val_t":"object","val":)" + val +
        R"(,"tags":null,"props":null,"ver":"1","corid":")" + corid +
        R"(","ctime":"2021-11-03T14:05:06+01:00","uid":"5b0c2f8e-3c1d-4a9e-8f00-9d2e41c7a6b1"})";
    ASSERT_TRUE(hub_->Publish(topic, payload).ok());
  }

  // Takes the message and drops the read status that comes with it, so an unreadable payload is
  // not reported here.
  static std::string Uid(const testsupport::PeerMessage& m) {
    return NewMessageFromBytes(m.payload).first.UID;
  }

  // Members are destroyed in reverse order, so the broker outlives the peer and the transport
  // connected to it.
  testsupport::TestBroker broker_;
  std::shared_ptr<MqttTransport> transport_;
  std::unique_ptr<testsupport::TestPeer> hub_;
};

constexpr const char* kTwoDevices =
    R"({"errors":null,"cmd":"get","param":{"device":[
        {"velm":{"adapter":"zwave-ad","address":"12"},"id":4,"model":"zw_271_4099_3","param":{"batteryLevel":86}},
        {"velm":{"adapter":"zigbee","address":"31"},"id":7,"model":"zb_plug","param":{}}]},
      "requestId":null,"success":true,"id":null})";

TEST_F(ApiClientTest, DeviceRequestOnTheWireAndItsAnswer) {
  auto api = NewApiClient("wary-fox", transport_, false);
  // The lambda holds api by reference. A future from std::async waits for its thread when
  // destroyed, and result is declared after api, so a failed ASSERT that leaves the test early
  // still does not free the client under a running call.
  auto result = std::async(std::launch::async, [&] { return api->GetDevices(false); });

  testsupport::PeerMessage req = NextRequest();
  EXPECT_EQ(req.topic, kRequestTopic);
  // The envelope exactly as the hub core expects it: keys in this order, the
  // request value with "component" null and only the asked-for component.
  ordered_json wire = ordered_json::parse(req.payload);
  // ordered_json keeps keys in the order they were read. The plain json type sorts them, which
  // would hide a changed order.
  std::vector<std::string> keys;
  for (auto it = wire.begin(); it != wire.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "serv", "val_t", "val", "tags", "props", "ver",
                                            "corid", "resp_to", "src", "ctime", "uid"}));
  EXPECT_EQ(wire["type"], "cmd.pd7.request");
  EXPECT_EQ(wire["serv"], "nexus");
  EXPECT_EQ(wire["val_t"], "object");
  // Comparing the dumped text pins the order of the inner keys too, as well as the explicit null.
  EXPECT_EQ(wire["val"].dump(),
            R"({"cmd":"get","component":null,"param":{"components":["device"]}})");
  EXPECT_TRUE(wire["tags"].is_null());
  EXPECT_TRUE(wire["props"].is_null());
  EXPECT_EQ(wire["ver"], "1");
  EXPECT_EQ(wire["corid"], "");
  EXPECT_EQ(wire["resp_to"], kResponseTopic);
  EXPECT_EQ(wire["src"], "wary-fox");
  EXPECT_FALSE(wire["ctime"].get<std::string>().empty());
  // A UUID in text form has 32 hex digits and 4 hyphens, 36 characters.
  EXPECT_EQ(wire["uid"].get<std::string>().size(), 36u);

  // An answer on the response topic for another request is not taken.
  Answer("00000000-0000-4000-8000-000000000000", "evt.pd7.response",
         R"({"param":{"device":[]},"success":true})");
  // Had the client taken the earlier answer, the list would be empty and the size check below
  // would see 0 instead of 2.
  Answer(Uid(req), "evt.pd7.response", kTwoDevices);
  auto devices = result.get();
  ASSERT_TRUE(devices.ok()) << devices.status().message();
  ASSERT_EQ(devices->size(), 2u);
  EXPECT_EQ((*devices)[0].Velm.Address, "12");
  EXPECT_EQ((*devices)[1].Model, "zb_plug");

  // A second request subscribes the response topic again; the transport
  // keeps one record of it.
  result = std::async(std::launch::async, [&] { return api->GetDevices(false); });
  // NextRequest runs before Answer because its uid is an argument, so the reply cannot go out
  // before the second request has arrived.
  Answer(Uid(NextRequest()), "evt.pd7.response", kTwoDevices);
  ASSERT_TRUE(result.get().ok());
  EXPECT_EQ(transport_->Subscriptions().count(kResponseTopic), 1u);
  EXPECT_EQ(transport_->Subscriptions().size(), 1u);
}

TEST_F(ApiClientTest, JunkOnTheResponseTopicBeforeTheAnswerIsNotTaken) {
  util::FakeClock clock;  // also what the request is stamped with
  auto api = NewApiClient("wary-fox", transport_, false, {}, &clock);
  auto result = std::async(std::launch::async, [&] { return api->GetDevices(false); });
  auto req = NextRequest();
  // rfind with position 0 matches at the start or not at all, so this is a prefix test that leaves
  // the fraction and zone of the stamp open.
  EXPECT_EQ(json::parse(req.payload)["ctime"].get<std::string>().rfind("2024-01-01T00:00:00", 0),
            0u);
  // Unreadable payloads read as envelopes with empty type and service.
  ASSERT_TRUE(hub_->Publish(kResponseTopic, "\xff not json").ok());
  ASSERT_TRUE(hub_->Publish(kResponseTopic, "{}").ok());
  Answer(Uid(req), "evt.pd7.response", kTwoDevices);
  auto devices = result.get();
  ASSERT_TRUE(devices.ok()) << devices.status().message();
  EXPECT_EQ(devices->size(), 2u);
}

TEST_F(ApiClientTest, FailedExchanges) {
  auto api = NewApiClient("wary-fox", transport_, false);
  // The error member chooses between three outcomes: success with a device count, a failure with
  // an exact message, or a failure with whatever message. The device count is compared on success
  // only.
  struct Case {
    const char* name;
    const char* type;  // nullptr: no answer
    const char* val;
    const char* error;  // nullptr: success; "": any error
    size_t devices;
  };
  // Two rows succeed where a failure might be expected: an answer without a device component gives
  // an empty list, and one with success false still yields its device.
  const Case cases[] = {
      {"answer of another type", "evt.pd7.notify", kTwoDevices, "wrong velm msg type", 0},
      {"value not an object", "evt.pd7.response", "[1,2]", "", 0},
      {"undecodable success", "evt.pd7.response", R"({"success":"yes"})", "", 0},
      {"no device component", "evt.pd7.response", R"({"param":{},"success":true})", nullptr, 0},
      {"failure with devices", "evt.pd7.response",
       R"({"param":{"device":[{"id":1}]},"success":false,"errors":["x"]})", nullptr, 1},
      {"no answer", nullptr, "", "request timed out", 0},
  };
  for (const auto& c : cases) {
    auto result = std::async(std::launch::async, [&] { return api->GetDevices(false); });
    auto req = NextRequest();
    // Without an answer the call has to end through the client's own timeout.
    if (c.type != nullptr) Answer(Uid(req), c.type, c.val);
    auto got = result.get();
    if (c.error == nullptr) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.status().message();
      EXPECT_EQ(got->size(), c.devices) << c.name;
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      // Looks at the first character, so an empty string skips the message comparison.
      if (*c.error != 0) {
        EXPECT_EQ(got.status().message(), c.error) << c.name;
      }
    }
  }
}

TEST_F(ApiClientTest, SiteRequestsAndTheCache) {
  util::FakeClock clock;
  auto api = NewApiClient("wary-fox", transport_, false, {}, &clock);
  EXPECT_FALSE(api->IsCacheEnabled());
  // Called on the test's own thread with nobody answering, so an empty cache has to come back as
  // an error without falling back to a request.
  auto cached = api->GetDevices(true);
  ASSERT_FALSE(cached.ok());
  EXPECT_EQ(cached.status().message(), "cache is empty");

  // GetSite asks for the four basic components, and with the extended list
  // on for four more.
  struct Case {
    bool extended;
    const char* components;
  };
  const Case cases[] = {
      {false, R"(["thing","device","room","area"])"},
      {true, R"(["thing","device","room","area","shortcut","house","mode","service"])"},
  };
  const std::string site_answer =
      R"({"param":{"device":[{"id":3,"model":"m"}],"room":[{"id":1,"alias":"Hall"}],
          "service":{"fireAlarm":{"on":true}}},"success":true})";
  // Both rows use one client and get the same answer, so the flag shows in the request's component
  // list and not in the site that comes back.
  for (const auto& c : cases) {
    api->EnableNexAppsSync(c.extended);
    auto result = std::async(std::launch::async, [&] { return api->GetSite(false); });
    auto req = NextRequest();
    EXPECT_EQ(json::parse(req.payload)["val"]["param"]["components"].dump(), c.components);
    Answer(Uid(req), "evt.pd7.response", site_answer);
    auto site = result.get();
    ASSERT_TRUE(site.ok()) << site.status().message();
    EXPECT_EQ(site->Device.size(), 1u);
    EXPECT_EQ(site->Room.size(), 1u);
    EXPECT_EQ(site->Service.FireAlarm.at("on"), json(true));
  }
  EXPECT_FALSE(api->IsCacheEnabled());  // nothing cached without a reload

  // The loop left the extended list on; this returns to the four basic components before the
  // reload.
  api->EnableNexAppsSync(false);
  // The argument is an upper limit on attempts. The first answer is a good site, so one exchange
  // is enough.
  auto reload = std::async(std::launch::async, [&] { return api->ReloadSiteToCache(3); });
  Answer(Uid(NextRequest()), "evt.pd7.response", site_answer);
  ASSERT_TRUE(reload.get().ok());
  EXPECT_TRUE(api->IsCacheEnabled());
  // No answer is prepared for this call, so a filled cache has to pass without a new exchange. The
  // silence check at the end of the test covers it as well.
  EXPECT_TRUE(api->ValidateAndReloadSiteCache());
  // From the cache: no request goes out.
  auto devices = api->GetDevices(true);
  ASSERT_TRUE(devices.ok());
  EXPECT_EQ(devices->size(), 1u);
  auto site = api->GetSite(true);
  ASSERT_TRUE(site.ok());
  EXPECT_EQ(site->Room.at(0).Alias, "Hall");
  EXPECT_FALSE(hub_->Receive(milliseconds(300)).has_value());
}

TEST_F(ApiClientTest, ReloadGivesUpAfterItsAttemptsAndDisablesTheCache) {
  util::FakeClock clock;
  auto api = NewApiClient("wary-fox", transport_, false, {}, &clock);
  // Switched on by hand so that the false at the end shows the reload turning it off, not a
  // starting value.
  api->SetIsCacheEnabled(true);
  auto reload = std::async(std::launch::async, [&] { return api->ReloadSiteToCache(2); });
  // Each attempt gets an answer that is not a site; after each failure the
  // client waits 5 s, then 10 s.
  for (int attempt = 1; attempt <= 2; ++attempt) {
    Answer(Uid(NextRequest()), "evt.pd7.notify", "{}");
    // The clock may move only once the client is waiting on it. Advancing earlier would spend the
    // time before the wait begins, and the reload would then stay blocked.
    clock.BlockUntilWaiters(1);
    EXPECT_EQ(reload.wait_for(milliseconds(100)), std::future_status::timeout);
    // Stops one millisecond short of the delay: 4999 ms in the first round and 9999 ms in the
    // second. The last millisecond then releases the wait, which pins the delay exactly. The
    // second round also shows that the wait follows the final attempt too.
    clock.Advance(seconds(5 * attempt) - milliseconds(1));
    EXPECT_EQ(reload.wait_for(milliseconds(100)), std::future_status::timeout);
    clock.Advance(milliseconds(1));
  }
  auto st = reload.get();
  EXPECT_EQ(st.message(), "wrong velm msg type");
  EXPECT_FALSE(api->IsCacheEnabled());
}

TEST_F(ApiClientTest, CloudServiceMovesTheResponseTopic) {
  auto api = NewApiClient("wary-fox", transport_, false, {WithCloudService("svc-7")});
  // The cloud service name becomes the ad segment, and the client's own name no longer appears in
  // the topic.
  const std::string cloud_topic = "pt:j1/mt:rsp/rt:cloud/rn:backend-service/ad:svc-7";
  EXPECT_EQ(api->ResponseTopic(), cloud_topic);
  auto result = std::async(std::launch::async, [&] { return api->GetDevices(false); });
  // The peer is subscribed to the usual request topic only, so receiving this shows that the
  // option leaves the request side where it was.
  auto req = NextRequest();
  EXPECT_EQ(json::parse(req.payload)["resp_to"], cloud_topic);
  Answer(Uid(req), "evt.pd7.response", kTwoDevices, cloud_topic);
  auto devices = result.get();
  ASSERT_TRUE(devices.ok()) << devices.status().message();
  EXPECT_EQ(devices->size(), 2u);
}

}  // namespace
}  // namespace waryfox::velmkit::primevelm
