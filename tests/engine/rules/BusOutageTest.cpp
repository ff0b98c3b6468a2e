// The ping cycle under the radio queue through a loss of the broker
// connection: the real rules and queue on a fake clock, the checking pass
// every 10 s and the queue turned every tenth of a second, the bus shown
// down and up again by the recording fake.
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Drivers.h"
#include "engine/RadioQueue.h"

namespace waryfox::engine::testing {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

Settings RadioQueueSettings() {
  Settings settings = DefaultSettings();
  settings.PacingMode = Pacing::kRadioQueue;
  settings.MaxPingRetries = 2;
  return settings;
}

class BusOutageTest : public ::testing::Test {
 protected:
  BusOutageTest() : queue_(s_.mdb.get(), &s_.velm, &s_.clock, s_.settings.ProbeGap) {
    Dependencies deps = s_.deps();
    deps.radio = &queue_;
    s_.registry = NewRuleRegistry(deps, *s_.api);
  }

  // Two mains nodes due for their ping (never pinged).
  void AddDueNodes() {
    for (const char* address : {"2", "3"}) {
      db::Device d = s_.Device(address, "ac");
      d.LastPing = util::Time();
      s_.Add(d);
    }
  }

  // Runs the loop and the queue for `d`, answering each ping with
  // `answers[address]` ("SUCCESS", "FAILED"; none: silent) right after it
  // is sent.
  void RunFor(util::Duration d) {
    const auto step = std::chrono::milliseconds(100);
    for (util::Duration t{0}; t < d; t += step) {
      if (elapsed_ % seconds(10) == util::Duration{0}) Pass(s_);
      queue_.Turn();
      auto pings = s_.velm.OfType("cmd.ping.send");
      for (size_t i = std::exchange(seen_, pings.size()); i < pings.size(); ++i) {
        const std::string address = std::get<std::string>(pings[i].msg.Value);
        pings_.push_back(address + "@" + Seconds());
        if (auto it = answers_.find(address); it != answers_.end() && !it->second.empty()) {
          Dispatch(s_, PingReport(address, it->second.front()));
          it->second.erase(it->second.begin());
        }
      }
      s_.clock.Advance(step);
      elapsed_ += step;
    }
  }
  std::string Seconds() const {
    auto tenths = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed_).count() / 100;
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
  }
  // The pings sent since the last call ("2@607.1").
  std::vector<std::string> TakePings() { return std::exchange(pings_, {}); }

  Scenario s_{RadioQueueSettings()};
  RadioQueue queue_;
  util::Duration elapsed_{0};
  std::map<std::string, std::vector<std::string>> answers_;
  std::vector<std::string> pings_;
  size_t seen_ = 0;  // pings looked at
};

// A ping in flight when the bus is lost neither times out nor counts as an
// attempt while the daemon cannot hear; once the bus is back it is sent
// again first, the gap after the return, and the next probe the gap after
// it. A node that stays silent is still found, 30 s after its real ping.
TEST_F(BusOutageTest, APingInFlightAtTheLossIsSentAgainAfterTheReturn) {
  AddDueNodes();  // "3" is dead; "2" answers only after the return
  RunFor(seconds(2));
  EXPECT_THAT(TakePings(), ElementsAre("2@0.0"));
  s_.velm.SetConnected(false);
  RunFor(minutes(10));
  EXPECT_THAT(TakePings(), IsEmpty());
  EXPECT_THAT(AlertLines(s_), IsEmpty());
  DevicePtr n2 = s_.Find("2"), n3 = s_.Find("3");
  {
    db::RecordLock lock(&s_.mdb->records_mu());
    EXPECT_EQ(n2->MonOpStatus, db::kMonOpNoOperation);
    EXPECT_EQ(n2->PingAttempt, 0);
  }
  s_.velm.SetConnected(true);
  answers_["2"] = {"SUCCESS"};
  RunFor(seconds(60));
  EXPECT_THAT(TakePings(), ElementsAre("2@607.1", "3@612.2"));
  // Only the dead node, by its time-out.
  EXPECT_THAT(AlertLines(s_), ElementsAre("open contact_lost Ping timeout 30s by isItPingTimeout"));
  db::RecordLock lock(&s_.mdb->records_mu());
  EXPECT_EQ(n2->Status, db::kStatusOnline);
  EXPECT_EQ(n2->PingAttempt, 0);  // answered at its first attempt
  EXPECT_EQ(n3->Status, db::kStatusOffline);
}

// A retry waiting its turn when the bus is lost (the node's first ping
// failed) leaves the node "pip" as well: it is held without a time-out and
// sent once the bus is back, as the attempt it was.
TEST_F(BusOutageTest, ARetryWaitingAtTheLossIsHeldWithoutATimeOut) {
  AddDueNodes();
  answers_["2"] = {"FAILED", "SUCCESS"};
  answers_["3"] = {"SUCCESS"};
  RunFor(seconds(1));
  EXPECT_THAT(TakePings(), ElementsAre("2@0.0"));
  s_.velm.SetConnected(false);
  RunFor(minutes(30));
  EXPECT_THAT(TakePings(), IsEmpty());
  s_.velm.SetConnected(true);
  RunFor(seconds(30));
  EXPECT_THAT(TakePings(), ElementsAre("2@1806.1", "3@1811.2"));
  EXPECT_THAT(AlertLines(s_), IsEmpty());
  DevicePtr n2 = s_.Find("2"), n3 = s_.Find("3");
  db::RecordLock lock(&s_.mdb->records_mu());
  EXPECT_EQ(n2->Status, db::kStatusOnline);
  EXPECT_EQ(n3->Status, db::kStatusOnline);
}

// Lost before any ping: nothing is sent while the bus is down, the probes
// due meanwhile wait in the queue, and at the return they leave one at a
// time, never closer than the gap.
TEST_F(BusOutageTest, ProbesDueDuringTheOutageLeaveTheGapApartAfterIt) {
  for (int i = 2; i < 8; ++i) {
    db::Device d = s_.Device(std::to_string(i), "ac");
    d.LastPing = util::Time();
    s_.Add(d);
    answers_[std::to_string(i)] = {"SUCCESS"};
  }
  s_.velm.SetConnected(false);
  RunFor(minutes(5));
  EXPECT_THAT(TakePings(), IsEmpty());
  {
    db::RecordLock lock(&s_.mdb->records_mu());
    EXPECT_EQ(queue_.Size(), 6u);
  }
  s_.velm.SetConnected(true);
  RunFor(seconds(40));
  EXPECT_THAT(TakePings(),
              ElementsAre("2@305.1", "3@310.2", "4@315.3", "5@320.4", "6@325.5", "7@330.6"));
  EXPECT_THAT(AlertLines(s_), IsEmpty());
}

}  // namespace
}  // namespace waryfox::engine::testing
