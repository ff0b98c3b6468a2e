// Test fixture of the siren sweep test: the recording bus, which keeps the
// siren commands and plays the sensors' mode reports into the registered channel,
// a MonDB in a temporary directory, and a FakeClock.
//
// Thread-safety: the fake bus is safe from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "db/MonDB.h"
#include "db/RecordMutex.h"
#include "systest/MduRifleTest.h"
#include "tests/support/Eventually.h"
#include "tests/support/FakeBus.h"
#include "tests/support/TempDir.h"
#include "util/FakeClock.h"
#include "util/Mutex.h"

namespace waryfox::systest::testing {

// The recording bus, with the sensors' mode reports to play into the
// channel the test registers.
class SirenBus : public testsupport::FakeBus {
 public:
  explicit SirenBus(util::Clock* clock) : FakeBus(clock) {}

  // From now on publishes are recorded but fail, as on a lost connection.
  void FailPublish() { fail_recorded_ = true; }
  util::Status Publish(const velmkit::Address& address, const velmkit::VelmMessage& msg) override {
    util::Status st = FakeBus::Publish(address, msg);
    if (st.ok() && fail_recorded_) return util::Status::Error("not connected");
    return st;
  }

  // Delivers a report of `node` (topic ad:<node>_0) to the registered
  // channel; false when none is registered.
  bool Report(const std::string& node, const std::string& type = "evt.mode.report") {
    std::shared_ptr<velmkit::MessageCh> ch = Channel();
    if (!ch) return false;
    auto msg = std::make_shared<velmkit::Message>();
    msg->Topic = "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:siren_ctrl/ad:" + node + "_0";
    msg->Addr = std::make_shared<velmkit::Address>(*velmkit::NewAddressFromString(msg->Topic));
    msg->Payload = std::make_shared<velmkit::VelmMessage>(
        velmkit::NewStringMessage(type, "siren_ctrl", "off"));
    return ch->TrySend(msg);
  }

 private:
  std::atomic<bool> fail_recorded_{false};
};

class RifleFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto mdb = db::MonDB::NewMonDB(dir_.path() + "/waryfox-store.db", &clock_);
    ASSERT_TRUE(mdb.ok());
    mdb_ = std::move(*mdb);
    test_ = NewMduRifleTest(mdb_.get(), bus_.get(), &clock_);
  }

  void AddDevice(const std::string& address, const std::string& monitoring_type,
                 const std::string& status = "online") {
    auto d = std::make_shared<db::Device>();
    d->Address = address;
    d->Technology = "zw";
    d->MonitoringType = monitoring_type;
    d->Status = status;
    ASSERT_TRUE(mdb_->AddDevice(d).ok());
  }
  void AddSensors(std::initializer_list<const char*> addresses) {
    for (const char* a : addresses) AddDevice(a, "ac_climax_smoke");
  }

  // Starts a run on its own thread.
  std::future<RifleTestReport> StartRun(int global_timeout, int no_activity, int mode,
                                        std::stop_token stop = {}) {
    return std::async(std::launch::async,
                      [=, this] { return test_->Run(global_timeout, no_activity, mode, stop); });
  }
  // Waits (really, bounded) until `commands` siren commands went out in all
  // and the listener is parked on an empty channel.
  void Settle(size_t commands) {
    ASSERT_TRUE(testsupport::Eventually(
        [&] {
          auto ch = bus_->Channel();
          return bus_->Topics().size() >= commands && ch && ch->Size() == 0 &&
                 ch->ReceiversWaiting() == 1;
        },
        std::chrono::seconds(10)))
        << "the run did not settle";
  }
  // Delivers the report of node at `at` after the previous step.
  void AnswerAfter(util::Duration at, const std::string& node, size_t commands) {
    clock_.Advance(at);
    ASSERT_TRUE(bus_->Report(node));
    Settle(commands);
  }
  static bool Ended(std::future<RifleTestReport>& f) {
    return f.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  }
  static bool StillRunning(std::future<RifleTestReport>& f) {
    return f.wait_for(std::chrono::milliseconds(30)) != std::future_status::ready;
  }

  testsupport::TempDir dir_;
  util::FakeClock clock_;
  std::shared_ptr<SirenBus> bus_ = std::make_shared<SirenBus>(&clock_);
  std::unique_ptr<db::MonDB> mdb_;
  std::unique_ptr<MduRifleTest> test_;
};

inline const StatRecord* Record(const RifleTestReport& r, const std::string& node) {
  if (!r.Devices) return nullptr;
  for (const StatRecord& s : *r.Devices) {
    if (s.NodeId == node) return &s;
  }
  return nullptr;
}

}  // namespace waryfox::systest::testing
