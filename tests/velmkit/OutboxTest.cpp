// The outbox on a scripted link and a FakeClock: publishes wait in order
// while the link is down, the queue drops its oldest past its bound with a
// line when the overflow starts and one when it ends, unacknowledged
// publishes go out again first after a loss, and one the broker keeps
// closing the connection for is dropped; a publish waiting for its
// acknowledgement ends with it or at the stop.
#include "velmkit/Outbox.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/Eventually.h"
#include "tests/support/LogCapture.h"
#include "util/FakeClock.h"
#include "util/Mutex.h"

namespace waryfox::velmkit {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testsupport::Eventually;
using testsupport::LogCapture;

class FakeDelivery : public Delivery {
 public:
  bool IsComplete() const override { return complete_; }
  bool IsAcknowledged() const override { return complete_ && acked_; }
  util::Status Wait(util::Duration) override {
    return acked_ ? util::Status::OK() : util::Status::Error("publish timed out");
  }
  void Ack() {
    acked_ = true;
    complete_ = true;
  }
  // As the client fails the publishes of a dropped connection.
  void Fail() { complete_ = true; }

 private:
  std::atomic<bool> complete_{false};
  std::atomic<bool> acked_{false};
};

// A link that is up or down as the test says and records what it was given.
class FakeLink : public OutboxLink {
 public:
  explicit FakeLink(util::Clock* clock) : clock_(clock) {}

  SendResult Send(const std::string& topic, const std::string&, bool retained,
                  std::shared_ptr<Delivery>* delivery, util::Status* error) override {
    util::MutexLock lock(&mu_);
    if (!connected_) {
      *error = util::Status::Error("disconnected");
      return SendResult::kDisconnected;
    }
    auto d = std::make_shared<FakeDelivery>();
    if (auto_ack_) d->Ack();
    sent_.push_back(topic);
    retained_.push_back(retained);
    deliveries_.push_back(d);
    *delivery = d;
    return SendResult::kSent;
  }
  uint64_t Session() const override { return session_.load(); }
  bool IsConnected() const override {
    util::MutexLock lock(&mu_);
    return connected_;
  }
  util::Duration LostAt() const override {
    util::MutexLock lock(&mu_);
    return lost_at_;
  }

  void Up() {
    util::MutexLock lock(&mu_);
    connected_ = true;
  }
  // The connection drops: what was not acknowledged fails, the session ends.
  void Lose() {
    {
      util::MutexLock lock(&mu_);
      for (auto& d : deliveries_) {
        if (!d->IsAcknowledged()) d->Fail();
      }
      connected_ = false;
      lost_at_ = clock_->Monotonic();
      session_++;
    }
    TellOutcome();
  }
  void Ack(size_t i) {
    {
      util::MutexLock lock(&mu_);
      deliveries_.at(i)->Ack();
    }
    TellOutcome();
  }
  // Called after each Ack and Lose, as the client tells of each outcome
  // (an acknowledgement given at once by AutoAck is not told).
  void OnOutcome(std::function<void()> hook) {
    util::MutexLock lock(&mu_);
    on_outcome_ = std::move(hook);
  }
  void AutoAck() {
    util::MutexLock lock(&mu_);
    auto_ack_ = true;
  }
  std::vector<std::string> Sent() const {
    util::MutexLock lock(&mu_);
    return sent_;
  }
  // Whether each publish handed over was retained.
  std::vector<bool> Retained() const {
    util::MutexLock lock(&mu_);
    return retained_;
  }

 private:
  util::Clock* const clock_;
  std::atomic<uint64_t> session_{0};
  mutable util::Mutex mu_;
  bool connected_ GUARDED_BY(mu_) = false;
  bool auto_ack_ GUARDED_BY(mu_) = false;
  util::Duration lost_at_ GUARDED_BY(mu_){};
  std::vector<std::string> sent_ GUARDED_BY(mu_);
  std::vector<bool> retained_ GUARDED_BY(mu_);
  std::vector<std::shared_ptr<FakeDelivery>> deliveries_ GUARDED_BY(mu_);
  std::function<void()> on_outcome_ GUARDED_BY(mu_);

  void TellOutcome() {
    std::function<void()> hook;
    {
      util::MutexLock lock(&mu_);
      hook = on_outcome_;
    }
    if (hook) hook();
  }
};

class OutboxTest : public ::testing::Test {
 protected:
  MqttTransportOptions Options() {
    MqttTransportOptions o;
    o.clock = &clock_;
    return o;
  }
  // Waits, really, for the outbox's task to have handed `n` publishes over.
  ::testing::AssertionResult SentCount(size_t n) {
    return Eventually([&] { return link_.Sent().size() >= n; }, 5s, "publishes handed over");
  }

  util::FakeClock clock_;
  FakeLink link_{&clock_};
};

TEST_F(OutboxTest, PublishesWaitInOrderWhileTheLinkIsDown) {
  Outbox out(&link_, 1, true, Options());
  // Before Open nothing is kept.
  EXPECT_EQ(out.Publish("t/early", "p", false).message(), "disconnected");
  EXPECT_EQ(out.Pending(), 0u);

  out.Open();
  for (int i = 0; i < 4; i++) ASSERT_TRUE(out.Publish("t/" + std::to_string(i), "p", false).ok());
  EXPECT_EQ(out.Pending(), 4u);
  EXPECT_TRUE(link_.Sent().empty());

  link_.Up();
  out.Wake();
  ASSERT_TRUE(SentCount(4));
  EXPECT_THAT(link_.Sent(), ElementsAre("t/0", "t/1", "t/2", "t/3"));
  EXPECT_EQ(out.Pending(), 0u);
  // With nothing waiting a publish is handed over at once.
  ASSERT_TRUE(out.Publish("t/4", "p", false).ok());
  EXPECT_EQ(link_.Sent().back(), "t/4");

  // After Close nothing is kept again.
  link_.Lose();
  out.Close();
  EXPECT_FALSE(out.Publish("t/late", "p", false).ok());
  EXPECT_EQ(out.Pending(), 0u);
}

TEST_F(OutboxTest, BirthMessageGoesOutOncePerConnectionInOrder) {
  Outbox out(&link_, 1, true, Options());
  out.Open();
  out.SetBirth("hub/service", "online");
  ASSERT_TRUE(out.Publish("t/0", "p", false).ok());  // waits for the link
  link_.Up();
  out.Wake();
  ASSERT_TRUE(SentCount(2));
  // Once per connection: further wake-ups add nothing.
  out.Wake();
  out.Wake();
  ASSERT_TRUE(out.Publish("t/1", "p", false).ok());
  EXPECT_THAT(link_.Sent(), ElementsAre("t/0", "hub/service", "t/1"));

  // The link drops and comes back: the birth message again.
  for (size_t i = 0; i < 3; i++) link_.Ack(i);
  link_.Lose();
  link_.Up();
  out.Wake();
  ASSERT_TRUE(SentCount(4));
  EXPECT_THAT(link_.Sent(), ElementsAre("t/0", "hub/service", "t/1", "hub/service"));
  EXPECT_THAT(link_.Retained(), ElementsAre(false, true, false, true));

  // Removed: the next connection gets none.
  link_.Ack(3);
  out.SetBirth("", "");
  link_.Lose();
  link_.Up();
  out.Wake();
  ASSERT_TRUE(out.Publish("t/2", "p", false).ok());
  EXPECT_THAT(link_.Sent(), ElementsAre("t/0", "hub/service", "t/1", "hub/service", "t/2"));
}

TEST_F(OutboxTest, QosZeroPublishesNeverWait) {
  Outbox out(&link_, 0, true, Options());
  out.Open();
  EXPECT_EQ(out.Publish("t/0", "p", false).message(), "disconnected");
  EXPECT_EQ(out.Pending(), 0u);
  link_.Up();
  EXPECT_TRUE(out.Publish("t/1", "p", false).ok());
  EXPECT_THAT(link_.Sent(), ElementsAre("t/1"));
}

TEST_F(OutboxTest, FullQueueDropsTheOldestWithALineAtStartAndEnd) {
  LogCapture log(log::Logger::Library());
  MqttTransportOptions o = Options();
  o.outage_buffer = 3;
  Outbox out(&link_, 1, true, o);
  out.Open();
  for (int i = 0; i < 5; i++) ASSERT_TRUE(out.Publish("t/" + std::to_string(i), "p", false).ok());
  EXPECT_EQ(out.Pending(), 3u);
  EXPECT_EQ(out.Dropped(), 2u);
  EXPECT_EQ(log.Count("<MqttAd> 4 publishes are waiting for the broker: dropping the oldest"), 1);
  EXPECT_EQ(log.Count("publishes are waiting for the broker"), 1);
  EXPECT_EQ(log.Count("<MqttAd> Outgoing queue was full"), 0);

  link_.Up();
  out.Wake();
  ASSERT_TRUE(SentCount(3));
  EXPECT_THAT(link_.Sent(), ElementsAre("t/2", "t/3", "t/4"));
  EXPECT_TRUE(Eventually(
      [&] {
        return log.Count(
                   R"(<MqttAd> Outgoing queue was full: dropped 2 publishes, the first on \"t/0\")") ==
               1;
      },
      5s, "the line ending the overflow"));
}

TEST_F(OutboxTest, UnacknowledgedPublishesGoOutAgainBeforeNewerOnes) {
  LogCapture log(log::Logger::Library());
  Outbox out(&link_, 1, true, Options());
  out.Open();
  link_.Up();
  ASSERT_TRUE(out.Publish("t/a", "p", false).ok());
  ASSERT_TRUE(out.Publish("t/b", "p", false).ok());
  link_.Ack(0);
  link_.Lose();
  ASSERT_TRUE(out.Publish("t/c", "p", false).ok());
  EXPECT_EQ(out.Pending(), 2u);
  EXPECT_EQ(log.Count("<MqttAd> 1 publishes not acknowledged before the connection was lost are "
                      "sent again"),
            1);

  link_.Up();
  out.Wake();
  ASSERT_TRUE(SentCount(4));
  EXPECT_THAT(link_.Sent(), ElementsAre("t/a", "t/b", "t/b", "t/c"));
}

TEST_F(OutboxTest, PublishTheBrokerKeepsClosingTheConnectionForIsDropped) {
  struct Case {
    util::Duration loss_after;
    bool dropped;
  };
  // Within the 5 s window every loss counts; later ones start the count over.
  for (const Case& c : {Case{1s, true}, Case{6s, false}}) {
    SCOPED_TRACE(util::FormatDuration(c.loss_after));
    LogCapture log(log::Logger::Library());
    FakeLink link(&clock_);
    Outbox out(&link, 1, true, Options());
    out.Open();
    link.Up();
    ASSERT_TRUE(out.Publish("t/poison", "p", false).ok());
    for (size_t loss = 1; loss <= 3; loss++) {
      clock_.Advance(c.loss_after);
      link.Lose();
      link.Up();
      out.Wake();
      if (c.dropped && loss == 3) break;
      ASSERT_TRUE(Eventually([&] { return link.Sent().size() == loss + 1; }, 5s, "a resend"));
    }
    if (c.dropped) {
      ASSERT_TRUE(Eventually([&] { return out.Dropped() == 1; }, 5s, "the drop"));
      EXPECT_EQ(log.Count(R"(<MqttAd> Publish to \"t/poison\" dropped: the broker closed the )"
                          "connection right after it 3 times in a row"),
                1);
      EXPECT_EQ(link.Sent().size(), 3u);
    } else {
      EXPECT_EQ(out.Dropped(), 0u);
      EXPECT_EQ(link.Sent().size(), 4u);
    }
  }
}

TEST_F(OutboxTest, CloseDropsWhatWaitsWithOneLine) {
  LogCapture log(log::Logger::Library());
  Outbox out(&link_, 1, true, Options());
  out.Open();
  ASSERT_TRUE(out.Publish("t/0", "p", false).ok());
  ASSERT_TRUE(out.Publish("t/1", "p", false).ok());
  // Nothing was handed over: nothing can be on its way.
  EXPECT_FALSE(out.Close());
  EXPECT_EQ(out.Pending(), 0u);
  EXPECT_EQ(log.Count("<MqttAd> 2 publishes were not sent before the stop"), 1);

  // Handed over and not yet acknowledged: the connection is given its time.
  out.Open();
  link_.Up();
  ASSERT_TRUE(out.Publish("t/2", "p", false).ok());
  EXPECT_TRUE(out.Close());
}

TEST_F(OutboxTest, WaitingPublishEndsWithTheAcknowledgement) {
  Outbox out(&link_, 1, true, Options());
  out.Open();
  link_.Up();
  link_.AutoAck();
  EXPECT_TRUE(out.Publish("t/sync", "p", true).ok());
  EXPECT_THAT(link_.Sent(), ElementsAre("t/sync"));
}

// A watched publish's callback comes once the broker has acknowledged it,
// and only then: not while it waits for the link, not when the connection
// dropped before the acknowledgement (it goes out again), once when the
// second try is acknowledged, and never for one the outbox closed on. The
// clock never moves: the link's news of an outcome is what wakes the task,
// also the news of an earlier plain publish the watched one waits behind.
TEST_F(OutboxTest, WatchedPublishIsReportedOnceAcknowledged) {
  Outbox out(&link_, 1, true, Options());
  link_.OnOutcome([&] { out.Delivered(); });
  out.Open();
  std::atomic<int> first{0};
  std::atomic<int> second{0};
  std::atomic<int> third{0};
  auto reported = [](std::atomic<int>& count) {
    return Eventually([&] { return count.load() == 1; }, 5s, "the acknowledgement's callback");
  };
  ASSERT_TRUE(out.PublishAcknowledged("t/0", "p", [&] { first++; }).ok());  // waits
  link_.Up();
  out.Wake();
  ASSERT_TRUE(SentCount(1));
  link_.Lose();  // before the acknowledgement
  link_.Up();
  out.Wake();
  ASSERT_TRUE(SentCount(2));
  EXPECT_THAT(link_.Sent(), ElementsAre("t/0", "t/0"));
  ASSERT_TRUE(out.Publish("t/plain", "p", false).ok());
  EXPECT_EQ(first.load(), 0);
  link_.Ack(1);
  ASSERT_TRUE(reported(first));
  // Acknowledged while the plain publish before it is not yet: reported
  // once that one is.
  ASSERT_TRUE(out.PublishAcknowledged("t/1", "p", [&] { second++; }).ok());
  ASSERT_TRUE(SentCount(4));
  link_.Ack(3);
  link_.Ack(2);
  ASSERT_TRUE(reported(second));
  ASSERT_TRUE(out.PublishAcknowledged("t/2", "p", [&] { third++; }).ok());
  ASSERT_TRUE(SentCount(5));
  out.Close();
  link_.Ack(4);  // too late: the outbox has forgotten it
  link_.OnOutcome({});
  EXPECT_EQ(first.load(), 1);
  EXPECT_EQ(second.load(), 1);
  EXPECT_EQ(third.load(), 0);

  // Without a clean session the client keeps what it sends: not tracked.
  Outbox kept(&link_, 1, false, Options());
  kept.Open();
  EXPECT_EQ(kept.PublishAcknowledged("t/2", "p", [] {}).message(),
            "acknowledgements are not tracked");
}

// An acknowledgement that does not come: the wait ends at the stop, before
// its time-out (the clock does not move).
TEST_F(OutboxTest, WaitingPublishEndsAtTheStop) {
  Outbox out(&link_, 1, true, Options());
  out.Open();
  link_.Up();
  std::stop_source stop;
  std::atomic<bool> done{false};
  util::Status st;
  std::thread publisher([&] {
    st = out.Publish("t/sync", "p", true, false, stop.get_token());
    done = true;
  });
  ASSERT_TRUE(SentCount(1));
  stop.request_stop();
  const bool ended = Eventually([&] { return done.load(); }, 5s, "the stopped wait");
  if (!ended) clock_.Advance(10s);  // frees it
  publisher.join();
  EXPECT_TRUE(ended);
  EXPECT_EQ(st.message(), "publish stopped");
}

}  // namespace
}  // namespace waryfox::velmkit
