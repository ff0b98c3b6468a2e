// The Alertmanager poster on the fake clock with a recording HTTP sender:
// what a post holds, the repeat every minute with endsAt moved on, the
// close, delivery after an outage (also of an alert that opened and closed
// meanwhile), the back-off per URL, the bound, and the task stopping.
#include "client/AlertmanagerPoster.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/Eventually.h"
#include "util/FakeClock.h"

namespace waryfox::client {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

constexpr const char* kA = "http://am-a:9093";
constexpr const char* kB = "http://am-b:9093/";

// Records every post; a URL in `down` gets no answer, one in `codes` that
// status instead of 200.
class RecordingSender : public HttpSender {
 public:
  struct Post {
    std::string url;
    json alerts;
    util::Duration at;
  };
  explicit RecordingSender(util::Clock* clock) : clock_(clock) {}

  util::Result<Answer> PostJson(const std::string& url, const std::string& body,
                                std::stop_token) override {
    posts.push_back({url, json::parse(body), clock_->Monotonic()});
    if (down.contains(url)) return util::Status::Error("Couldn't connect to server");
    auto code = codes.find(url);
    return Answer{code == codes.end() ? 200 : code->second, "bad alert"};
  }
  // The posts to `url` that succeeded... or were tried.
  std::vector<Post> To(const std::string& url) const {
    std::vector<Post> out;
    for (const Post& p : posts) {
      if (p.url == url) out.push_back(p);
    }
    return out;
  }

  std::vector<Post> posts;
  std::map<std::string, bool> down;
  std::map<std::string, long> codes;

 private:
  util::Clock* clock_;
};

const std::string kUrlA = AlertmanagerPoster::AlertsUrl(kA);
const std::string kUrlB = AlertmanagerPoster::AlertsUrl(kB);

class AlertmanagerPosterTest : public ::testing::Test {
 protected:
  AlertmanagerOptions Options(std::vector<std::string> urls = {kA}) {
    AlertmanagerOptions o;
    o.urls = std::move(urls);
    o.site = "site-7";
    return o;
  }
  AlertNote Note(const std::string& address = "32",
                 const std::string& name = "smoke_sensor_ac_off") {
    return {name, "zw", address, "The smoke sensor has power outage", clock_.Now()};
  }
  std::string At(util::Duration from_now) {
    return clock_.Now().Add(from_now).InUTC().FormatRFC3339Milli();
  }

  util::FakeClock clock_;
  RecordingSender sender_{&clock_};
};

TEST_F(AlertmanagerPosterTest, OpenPostsFiringRepeatsEveryMinuteAndCloseResolves) {
  AlertmanagerPoster poster(Options(), &sender_, &clock_);
  const std::string opened = At(0s);
  poster.Opened(Note());
  poster.PostDue();
  ASSERT_EQ(sender_.posts.size(), 1u);
  EXPECT_EQ(sender_.posts[0].url, "http://am-a:9093/api/v2/alerts");
  EXPECT_EQ(sender_.posts[0].alerts, json::parse(R"([{
      "labels": {"alertname": "smoke_sensor_ac_off", "technology": "zw", "address": "32",
                 "site": "site-7", "severity": "warning"},
      "annotations": {"summary": "The smoke sensor has power outage"},
      "startsAt": ")" + opened + R"(", "endsAt": ")" +
                                                 At(4min) + R"("}])"));

  // Nothing new within the minute; then the same alert, endsAt moved on.
  clock_.Advance(59s);
  poster.PostDue();
  EXPECT_EQ(sender_.posts.size(), 1u);
  clock_.Advance(1s);
  poster.PostDue();
  ASSERT_EQ(sender_.posts.size(), 2u);
  EXPECT_EQ(sender_.posts[1].alerts[0]["startsAt"], opened);
  EXPECT_EQ(sender_.posts[1].alerts[0]["endsAt"], At(4min));

  clock_.Advance(10s);
  const std::string closed = At(0s);
  poster.Closed({"smoke_sensor_ac_off", "zw", "32", "", clock_.Now()});
  poster.PostDue();
  ASSERT_EQ(sender_.posts.size(), 3u);
  EXPECT_EQ(sender_.posts[2].alerts[0]["startsAt"], opened);
  EXPECT_EQ(sender_.posts[2].alerts[0]["endsAt"], closed);
  EXPECT_EQ(sender_.posts[2].alerts[0]["annotations"]["summary"],
            "The smoke sensor has power outage");
  // Delivered: forgotten, never posted again.
  EXPECT_EQ(poster.Size(), 0u);
  clock_.Advance(5min);
  poster.PostDue();
  EXPECT_EQ(sender_.posts.size(), 3u);
  EXPECT_EQ(poster.Posts(), 3u);
  EXPECT_EQ(poster.Failures(), 0u);
}

TEST_F(AlertmanagerPosterTest, OutageBacksOffAndDeliversWhatOpenedAndClosedMeanwhile) {
  AlertmanagerPoster poster(Options(), &sender_, &clock_);
  sender_.down[kUrlA] = true;
  const std::string opened = At(0s);
  poster.Opened(Note("5"));
  poster.PostDue();
  clock_.Advance(3s);
  const std::string closed = At(0s);
  poster.Closed({"smoke_sensor_ac_off", "zw", "5", "", clock_.Now()});
  poster.Opened(Note("6"));  // still firing when Alertmanager is back
  // Five minutes down, the task waking every 100 ms: attempts back off
  // 1 s, 2 s, 4 s ... up to 30 s apart.
  for (int i = 0; i < 3000; ++i) {
    clock_.Advance(100ms);
    poster.PostDue();
  }
  std::vector<double> gaps;
  for (size_t i = 1; i < sender_.posts.size(); ++i) {
    gaps.push_back(
        std::chrono::duration<double>(sender_.posts[i].at - sender_.posts[i - 1].at).count());
  }
  ASSERT_GE(gaps.size(), 6u);
  // The first gap includes the 3 s before the next pass after the close.
  EXPECT_DOUBLE_EQ(gaps[1], 2.0);
  EXPECT_DOUBLE_EQ(gaps[2], 4.0);
  EXPECT_DOUBLE_EQ(gaps[3], 8.0);
  EXPECT_DOUBLE_EQ(gaps.back(), 30.0);
  EXPECT_EQ(poster.Failures(), sender_.posts.size());
  EXPECT_EQ(poster.QueueLength(), 2u);

  sender_.down.clear();
  const size_t tried = sender_.posts.size();
  clock_.Advance(30s);
  poster.PostDue();
  ASSERT_EQ(sender_.posts.size(), tried + 1);
  json by_address;
  for (const json& a : sender_.posts.back().alerts) by_address[a["labels"]["address"]] = a;
  EXPECT_EQ(by_address["5"]["startsAt"], opened);
  EXPECT_EQ(by_address["5"]["endsAt"], closed);
  EXPECT_EQ(by_address["6"]["endsAt"], At(4min));
  EXPECT_EQ(poster.QueueLength(), 0u);
  EXPECT_EQ(poster.Size(), 1u);  // the firing one
}

TEST_F(AlertmanagerPosterTest, EachUrlGetsEveryAlertOnItsOwnSchedule) {
  AlertmanagerPoster poster(Options({kA, kB}), &sender_, &clock_);
  sender_.down[kUrlB] = true;
  poster.Opened(Note());
  poster.PostDue();
  clock_.Advance(500ms);
  poster.Closed({"smoke_sensor_ac_off", "zw", "32", "", clock_.Now()});
  poster.PostDue();
  EXPECT_EQ(sender_.To(kUrlA).size(), 2u);  // the down one does not hold up the other
  EXPECT_EQ(sender_.To(kUrlB).size(), 1u);  // backing off
  // The resolved alert stays until B has it too.
  EXPECT_EQ(poster.Size(), 1u);
  sender_.down.clear();
  clock_.Advance(1s);
  poster.PostDue();
  ASSERT_EQ(sender_.To(kUrlB).size(), 2u);
  EXPECT_EQ(sender_.To(kUrlB).back().alerts[0]["endsAt"],
            sender_.To(kUrlA).back().alerts[0]["endsAt"]);
  EXPECT_EQ(sender_.To(kUrlA).size(), 2u);
  EXPECT_EQ(poster.Size(), 0u);
}

TEST_F(AlertmanagerPosterTest, StateStaysOneEntryPerAlertAndTheBoundDropsResolvedFirst) {
  AlertmanagerOptions o = Options();
  o.max_alerts = 3;
  AlertmanagerPoster poster(o, &sender_, &clock_);
  sender_.down[kUrlA] = true;
  // A day of flapping while Alertmanager is down: one entry, its last state.
  for (int i = 0; i < 24 * 60; ++i) {
    poster.Opened(Note("1"));
    clock_.Advance(30s);
    poster.Closed({"smoke_sensor_ac_off", "zw", "1", "", clock_.Now()});
    clock_.Advance(30s);
    poster.PostDue();
  }
  EXPECT_EQ(poster.Size(), 1u);
  poster.Opened(Note("2"));
  poster.Opened(Note("3"));
  // Full: a new alert pushes out the resolved one; then, with all three
  // firing, the next is refused.
  poster.Opened(Note("4"));
  EXPECT_EQ(poster.Dropped(), 1u);
  poster.Opened(Note("5"));
  EXPECT_EQ(poster.Dropped(), 2u);
  EXPECT_EQ(poster.Size(), 3u);
  sender_.down.clear();
  clock_.Advance(30s);
  poster.PostDue();
  std::vector<std::string> posted;
  for (const json& a : sender_.posts.back().alerts) posted.push_back(a["labels"]["address"]);
  EXPECT_EQ(posted, (std::vector<std::string>{"2", "3", "4"}));
}

TEST_F(AlertmanagerPosterTest, RefusedAlertsAreNotRetriedButOtherErrorsAre) {
  AlertmanagerPoster poster(Options(), &sender_, &clock_);
  sender_.codes[kUrlA] = 400;
  poster.Opened(Note());
  poster.PostDue();
  clock_.Advance(10s);
  poster.PostDue();
  EXPECT_EQ(sender_.posts.size(), 1u);
  EXPECT_EQ(poster.Failures(), 1u);

  sender_.codes[kUrlA] = 503;
  poster.Closed({"smoke_sensor_ac_off", "zw", "32", "", clock_.Now()});
  poster.PostDue();
  clock_.Advance(1s);
  poster.PostDue();
  EXPECT_EQ(sender_.posts.size(), 3u);
  EXPECT_EQ(poster.Size(), 1u);
}

TEST(MaskUrlTest, UserinfoNeverShows) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://ops:s3cret@am.example:9093/base", "https://***@am.example:9093/base"},
      {"http://token@am:9093", "http://***@am:9093"},
      {"http://127.0.0.1:9093", "http://127.0.0.1:9093"},
      // An "@" past the host is not userinfo.
      {"http://am:9093/a@b", "http://am:9093/a@b"},
  };
  for (const auto& [url, masked] : cases) EXPECT_EQ(MaskUrl(url), masked) << url;
}

// Posts only when asked to stop, as a post to a server that never answers.
class HangingSender : public HttpSender {
 public:
  util::Result<Answer> PostJson(const std::string&, const std::string&,
                                std::stop_token stop) override {
    ++calls;
    util::Mutex mu;
    util::CondVar cv;
    util::MutexLock lock(&mu);
    cv.Wait(&mu, stop, [] { return false; });
    return util::Status::Error("stopped");
  }
  std::atomic<int> calls{0};
};

TEST(AlertmanagerPosterTaskTest, PostsOnItsOwnAndStopsDuringAPost) {
  HangingSender sender;
  AlertmanagerOptions o;
  o.urls = {kA};
  AlertmanagerPoster poster(o, &sender, util::Clock::System());
  poster.Start();
  poster.Opened({"contact_lost", "zw", "5", "lost", util::Time::SystemNow()});
  ASSERT_TRUE(testsupport::Eventually([&] { return sender.calls.load() == 1; }, 10s, "a post"));
  poster.Stop();  // ends the post in flight
  EXPECT_EQ(poster.Failures(), 0u);
}

}  // namespace
}  // namespace waryfox::client
