#include "engine/RadioQueue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Scenario.h"
#include "db/RecordMutex.h"

namespace waryfox::engine {
namespace {

using std::chrono::hours;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::Scenario;

// A probing rule's stand-in: records what it sends; a ping makes its device
// "pip" (in flight); devices in `not_due` no longer need their probe.
class RecordingSender : public ProbeSender {
 public:
  bool StillDue(const db::RecordLock&, const DevicePtr& device) override {
    return !not_due.contains(device->Address);
  }
  util::Status Send(const db::RecordLock&, const DevicePtr& device) override {
    sent.push_back(device->Address);
    if (pings) device->MonOpStatus = db::kMonOpPingInProgress;
    return util::Status::OK();
  }

  bool pings = false;
  std::set<std::string> not_due;
  std::vector<std::string> sent;
};

class RadioQueueTest : public ::testing::Test {
 protected:
  RadioQueueTest() : queue_(s_.mdb.get(), &s_.velm, &s_.clock, seconds(5)) {}

  DevicePtr Add(const std::string& address) { return s_.Add(s_.Device(address)); }
  bool Enqueue(const DevicePtr& d, ProbeKind kind, util::Duration overdue, bool ahead = false) {
    db::RecordLock lock(&s_.mdb->records_mu());
    return queue_.Enqueue(lock, d, kind, s_.clock.Now().Add(-overdue), &sender_, ahead);
  }
  // Turns the queue every tenth of a second for `d`; what was sent, with
  // the time since the test began ("3@5.1").
  std::vector<std::string> RunFor(util::Duration d) {
    std::vector<std::string> out;
    const auto step = std::chrono::milliseconds(100);
    for (util::Duration t{0}; t < d; t += step) {
      size_t before = sender_.sent.size();
      queue_.Turn();
      for (size_t i = before; i < sender_.sent.size(); ++i) {
        auto tenths = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed_).count() / 100;
        out.push_back(sender_.sent[i] + "@" + std::to_string(tenths / 10) + "." +
                      std::to_string(tenths % 10));
      }
      s_.clock.Advance(step);
      elapsed_ += step;
    }
    return out;
  }
  size_t Size() {
    db::RecordLock lock(&s_.mdb->records_mu());
    return queue_.Size();
  }

  Scenario s_;
  RecordingSender sender_;
  RadioQueue queue_;
  util::Duration elapsed_{0};
};

// Most overdue first, a probe queued ahead before all, one per device and
// kind, each the gap (and the slack) apart.
TEST_F(RadioQueueTest, SendsMostOverdueFirstOnceEachTheGapApart) {
  DevicePtr d2 = Add("2"), d3 = Add("3"), d4 = Add("4"), d5 = Add("5");
  EXPECT_TRUE(Enqueue(d2, ProbeKind::kPing, hours(1)));
  EXPECT_TRUE(Enqueue(d3, ProbeKind::kPing, hours(3)));
  EXPECT_TRUE(Enqueue(d4, ProbeKind::kBattery, hours(2)));
  EXPECT_TRUE(Enqueue(d3, ProbeKind::kBattery, hours(1)));  // another kind: its own entry
  EXPECT_FALSE(Enqueue(d3, ProbeKind::kPing, hours(9)));    // already queued
  EXPECT_TRUE(Enqueue(d5, ProbeKind::kPing, seconds(0), /*ahead=*/true));
  {
    db::RecordLock lock(&s_.mdb->records_mu());
    EXPECT_TRUE(queue_.Queued(*d3, ProbeKind::kPing));
    EXPECT_FALSE(queue_.Queued(*d5, ProbeKind::kBattery));
  }
  EXPECT_EQ(Size(), 5u);
  // d2's ping and d3's battery request are equally overdue: queued order.
  EXPECT_THAT(RunFor(seconds(30)), ElementsAre("5@0.0", "3@5.1", "4@10.2", "2@15.3", "3@20.4"));
  EXPECT_EQ(Size(), 0u);
  // Sent once, it can be queued again.
  EXPECT_TRUE(Enqueue(d3, ProbeKind::kPing, hours(1)));
}

// A ping holds the radio while its device is "pip"; its answer (or
// time-out) frees it at the next look, a reported failure at once.
TEST_F(RadioQueueTest, APingInFlightHoldsEveryProbeBack) {
  sender_.pings = true;
  DevicePtr d2 = Add("2"), d3 = Add("3"), d4 = Add("4");
  Enqueue(d2, ProbeKind::kPing, hours(3));
  Enqueue(d3, ProbeKind::kBattery, hours(2));
  Enqueue(d4, ProbeKind::kPing, hours(1));
  EXPECT_THAT(RunFor(seconds(20)), ElementsAre("2@0.0"));
  {
    db::RecordLock lock(&s_.mdb->records_mu());
    d2->MonOpStatus = db::kMonOpNoOperation;  // answered
  }
  EXPECT_THAT(RunFor(seconds(3)), ElementsAre("3@20.0"));
  // d3's request was no ping: nothing is in flight, only the gap waits.
  EXPECT_THAT(RunFor(seconds(10)), ElementsAre("4@25.1"));
  EXPECT_THAT(RunFor(seconds(10)), IsEmpty());
  Enqueue(d2, ProbeKind::kPing, hours(1));
  EXPECT_THAT(RunFor(seconds(10)), IsEmpty());  // d4 still "pip"
  {
    db::RecordLock lock(&s_.mdb->records_mu());
    queue_.PingEnded(*d4);  // its failure was reported; d4 stays "pip"
  }
  EXPECT_THAT(RunFor(seconds(2)), ElementsAre("2@53.0"));
}

// Probes of a deleted device, and those no longer due, are dropped without
// spending the gap; a deleted device's ping in flight no longer holds the
// radio.
TEST_F(RadioQueueTest, DropsProbesOfDeletedDevicesAndThoseNoLongerNeeded) {
  sender_.pings = true;
  DevicePtr d2 = Add("2"), d3 = Add("3"), d4 = Add("4"), d5 = Add("5");
  Enqueue(d2, ProbeKind::kPing, hours(4));
  Enqueue(d3, ProbeKind::kPing, hours(3));
  Enqueue(d4, ProbeKind::kPing, hours(2));
  Enqueue(d5, ProbeKind::kPing, hours(1));
  ASSERT_TRUE(s_.mdb->DeleteDevice(d2->ID, "zw").ok());
  sender_.not_due.insert("3");
  EXPECT_THAT(RunFor(seconds(1)), ElementsAre("4@0.0"));
  EXPECT_EQ(Size(), 1u);
  ASSERT_TRUE(s_.mdb->DeleteDevice(d4->ID, "zw").ok());  // in flight, then gone
  EXPECT_THAT(RunFor(seconds(6)), ElementsAre("5@5.1"));
}

// At stop the task ends and the queue is emptied.
TEST_F(RadioQueueTest, StopEndsTheTaskAndEmptiesTheQueue) {
  sender_.pings = true;
  Enqueue(Add("2"), ProbeKind::kPing, hours(2));
  Enqueue(Add("3"), ProbeKind::kPing, hours(1));
  std::jthread task([&](std::stop_token st) { queue_.Run(st); });
  ASSERT_TRUE(s_.clock.Settle(1));
  EXPECT_EQ(sender_.sent.size(), 1u);
  task.request_stop();
  task.join();
  EXPECT_EQ(Size(), 0u);
}

}  // namespace
}  // namespace waryfox::engine
