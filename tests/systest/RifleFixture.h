// Test fixture of the siren sweep test: a fake bus that records the siren
// commands and plays the sensors' mode reports into the registered channel,
// a MonDB in a temporary directory, and a FakeClock.
//
// Thread-safety: the fake bus is safe from any thread.
#pragma once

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
#include "tests/support/TempDir.h"
#include "util/FakeClock.h"
#include "util/Mutex.h"

namespace waryfox::systest::testing {

class FakeBus : public RifleBus {
 public:
  util::Status Publish(const velmkit::Address& address, const velmkit::VelmMessage& msg) override {
    util::MutexLock lock(&mu_);
    velmkit::Address copy = address;
    topics_.push_back(copy.Serialize());
    messages_.push_back(msg);
    // A held publish waits (like one to a lost broker) until released; the
    // bounded wait keeps a failing test from hanging.
    (void)held_cv_.WaitFor(&mu_, std::stop_token{}, std::chrono::seconds(10),
                           [this]() NO_THREAD_SAFETY_ANALYSIS { return !hold_; });
    return fail_publish_ ? util::Status::Error("not connected") : util::Status::OK();
  }
  void RegisterChannelWithFilter(const std::string& name, std::shared_ptr<velmkit::MessageCh> ch,
                                 const velmkit::VelmFilter& filter) override {
    util::MutexLock lock(&mu_);
    name_ = name;
    filter_ = filter;
    ch_ = std::move(ch);
    registrations_++;
  }
  void UnregisterChannel(const std::string& name) override {
    util::MutexLock lock(&mu_);
    if (name == name_) ch_.reset();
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
  std::shared_ptr<velmkit::MessageCh> Channel() {
    util::MutexLock lock(&mu_);
    return ch_;
  }
  std::vector<std::string> Topics() {
    util::MutexLock lock(&mu_);
    return topics_;
  }
  std::vector<velmkit::VelmMessage> Messages() {
    util::MutexLock lock(&mu_);
    return messages_;
  }
  velmkit::VelmFilter Filter() {
    util::MutexLock lock(&mu_);
    return filter_;
  }
  std::string Name() {
    util::MutexLock lock(&mu_);
    return name_;
  }
  int Registrations() {
    util::MutexLock lock(&mu_);
    return registrations_;
  }
  void FailPublish() {
    util::MutexLock lock(&mu_);
    fail_publish_ = true;
  }
  // Publishes wait from now on until Release.
  void HoldPublishes() {
    util::MutexLock lock(&mu_);
    hold_ = true;
  }
  void ReleasePublishes() {
    util::MutexLock lock(&mu_);
    hold_ = false;
    held_cv_.SignalAll();
  }

 private:
  util::Mutex mu_;
  std::vector<std::string> topics_ GUARDED_BY(mu_);
  std::vector<velmkit::VelmMessage> messages_ GUARDED_BY(mu_);
  std::shared_ptr<velmkit::MessageCh> ch_ GUARDED_BY(mu_);
  velmkit::VelmFilter filter_ GUARDED_BY(mu_);
  std::string name_ GUARDED_BY(mu_);
  int registrations_ GUARDED_BY(mu_) = 0;
  bool fail_publish_ GUARDED_BY(mu_) = false;
  bool hold_ GUARDED_BY(mu_) = false;
  util::CondVar held_cv_;
};

class RifleFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto mdb = db::MonDB::NewMonDB(dir_.path() + "/waryfox-store.db", &clock_);
    ASSERT_TRUE(mdb.ok());
    mdb_ = std::move(*mdb);
    test_ = NewMduRifleTest(mdb_.get(), bus_, &clock_);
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
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      auto ch = bus_->Channel();
      if (bus_->Topics().size() >= commands && ch && ch->Size() == 0 &&
          ch->ReceiversWaiting() == 1) {
        return;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    FAIL() << "the run did not settle";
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
  std::shared_ptr<FakeBus> bus_ = std::make_shared<FakeBus>();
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
