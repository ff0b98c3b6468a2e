// Helpers of the transport tests: short waits, connection settings, a
// fixture with a broker per test, envelopes and receiving with a bound.
//
// Thread-safety: used from the test thread.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/TestBroker.h"
#include "tests/support/TestPeer.h"
#include "velmkit/MqttTransport.h"

namespace waryfox::velmkit {

using namespace std::chrono_literals;

// Short waits so that failures do not cost minutes.
inline MqttTransportOptions FastOptions() {
  MqttTransportOptions o;
  o.retry_wait_unit = 50ms;
  o.operation_timeout = 3s;
  o.connect_timeout = 5s;
  return o;
}

inline MqttConnectionConfigs Configs(const testsupport::TestBroker& broker, const std::string& id) {
  MqttConnectionConfigs c;
  c.ServerURI = broker.Uri();
  c.ClientID = id;
  c.CleanSession = true;
  c.SubQos = 1;
  c.PubQos = 1;
  c.ReceiveChTimeout = 1;
  c.StartFailRetryCount = 3;
  return c;
}

inline Address AppAddress(const std::string& name) {
  Address a;
  a.MsgType = "evt";
  a.ResourceType = "app";
  a.ResourceName = name;
  a.ResourceAddress = "1";
  return a;
}

inline std::string Envelope(const std::string& type, const std::string& serv,
                            const std::string& extra = "") {
  return R"({"type":")" + type + R"(","serv":")" + serv + R"(","val_t":"string","val":"x")" +
         extra + "}";
}

// Next message on `ch`, or nullptr after `timeout`.
inline std::shared_ptr<const Message> Next(MessageCh& ch, util::Duration timeout = 5s) {
  std::shared_ptr<const Message> m;
  if (ch.ReceiveFor(&m, timeout) != util::RecvStatus::kOk) return nullptr;
  return m;
}

class TransportFixture : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(broker_.Start().ok()) << broker_.Log(); }

  std::shared_ptr<MqttTransport> Connected(MqttConnectionConfigs c) {
    auto t = NewMqttTransportFromConfigs(c, FastOptions());
    auto st = t->Start();
    EXPECT_TRUE(st.ok()) << st.message();
    return t;
  }
  std::shared_ptr<MqttTransport> Connected(const std::string& id = "wf-under-test") {
    return Connected(Configs(broker_, id));
  }

  testsupport::TestBroker broker_;
};

// Receives on `peer` until `n` messages came or nothing came for `quiet`;
// returns their string values.
std::vector<std::string> ValuesFrom(testsupport::TestPeer& peer, size_t n,
                                    std::chrono::milliseconds quiet);
// "from" ... "to - 1" as texts.
std::vector<std::string> Numbers(int from, int to);

}  // namespace waryfox::velmkit
