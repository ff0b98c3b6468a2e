// The core process: the listener's rule order, the checking loop's skip
// flag, pauses, removal, flush and stop, with scripted rules in the slots.
#include "engine/CoreProcess.h"

#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Scenario.h"
#include "db/RecordMutex.h"
#include "engine/RuleDeclaration.h"
#include "engine/actions/ProbeAction.h"
#include "tests/support/Eventually.h"
#include "tests/support/LogCapture.h"
#include "util/Liveness.h"
#include "util/WatchedClock.h"

namespace waryfox::engine {
namespace {

using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::Scenario;

// One IsMatch call seen by a scripted rule.
struct Offer {
  std::string rule;
  std::string subject;  // device address or message type
  std::string flag;     // "-" when no flag was passed
  int64_t at;           // simulated seconds since the start
  bool operator==(const Offer&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Offer& o) {
  return os << o.rule << "/" << o.subject << "/" << o.flag << "@" << o.at;
}

class CallLog {
 public:
  void Add(Offer o) {
    util::MutexLock lock(&mu_);
    offers_.push_back(std::move(o));
  }
  std::vector<Offer> Offers() {
    util::MutexLock lock(&mu_);
    return offers_;
  }
  // Offers of one rule.
  std::vector<Offer> Of(const std::string& rule) {
    std::vector<Offer> out;
    for (auto& o : Offers()) {
      if (o.rule == rule) out.push_back(o);
    }
    return out;
  }
  ::testing::AssertionResult WaitFor(size_t n) {
    return testsupport::Eventually([&] { return Offers().size() >= n; }, seconds(10),
                                   std::to_string(n) + " offers");
  }

 private:
  util::Mutex mu_;
  std::vector<Offer> offers_ GUARDED_BY(mu_);
};

// What a scripted rule is offered, as the test's conditions see it: the
// device (checking loop) or the message (listener), and the flag texts
// ("true"/"false" for the skip flag of the checking loop, none for the
// listener).
struct Subject {
  DevicePtr d;
  MessagePtr m;
  const db::RecordLock* held = nullptr;  // the driver's lock
  const DevicePtr* device() const { return d ? &d : nullptr; }
  const MessagePtr* message() const { return m ? &m : nullptr; }
};
using Flags = std::vector<std::string>;

using MatchFn = std::function<bool(const Subject&, const Flags&)>;
using ExecFn = std::function<util::Status(const Subject&)>;

// The script of a rule: its condition and effect; it logs every offer.
class Script {
 public:
  Script(CallLog* log, MatchFn match, ExecFn exec)
      : log_(log), match_(std::move(match)), exec_(std::move(exec)) {}
  bool Match(const RuleBase& rule, const Subject& subject, const Flags& flags) const {
    std::string what;
    if (auto d = subject.device()) what = (*d)->Address;
    if (auto m = subject.message()) what = (*m)->Payload ? (*m)->Payload->Type : (*m)->Topic;
    int64_t at = std::chrono::duration_cast<seconds>(rule.common().clock()->Monotonic()).count();
    log_->Add({rule.name(), what, flags.empty() ? "-" : flags[0], at});
    return match_(subject, flags);
  }
  util::Status Run(const Subject& subject) const { return exec_(subject); }

 private:
  CallLog* log_;
  MatchFn match_;
  ExecFn exec_;
};

// A scripted rule of the checking loop and one of the listener.
class ScriptDeviceRule : public DeviceRule {
 public:
  ScriptDeviceRule(std::shared_ptr<RuleCommon> common, std::string name, Script script)
      : DeviceRule(std::move(common), std::move(name)), script_(std::move(script)) {}
  bool IsMatch(const db::RecordLock& held, const DevicePtr& device, bool skip) override {
    return script_.Match(*this, {device, nullptr, &held}, {skip ? "true" : "false"});
  }
  util::Status Execute(const db::RecordLock& held, const DevicePtr& device) override {
    return script_.Run({device, nullptr, &held});
  }

 private:
  Script script_;
};

class ScriptEventRule : public EventRule {
 public:
  ScriptEventRule(std::shared_ptr<RuleCommon> common, std::string name, Script script)
      : EventRule(std::move(common), std::move(name)), script_(std::move(script)) {}
  bool IsMatch(const db::RecordLock& held, const MessagePtr& message) override {
    return script_.Match(*this, {nullptr, message, &held}, {});
  }
  util::Status Execute(const db::RecordLock& held, const MessagePtr& message) override {
    return script_.Run({nullptr, message, &held});
  }

 private:
  Script script_;
};

MatchFn Always() {
  return [](const Subject&, const Flags&) { return true; };
}
MatchFn Never() {
  return [](const Subject&, const Flags&) { return false; };
}
ExecFn Ok() {
  return [](const Subject&) { return util::Status::OK(); };
}

// Threads of a started core that sleep on the clock: the checking loop, the
// device report loop and the three inventory sync loops.
constexpr int kCoreSleepers = 5;

// A core on a scenario, with scripted rules in the slots the test fills.
class Core {
 public:
  explicit Core(Settings settings = testing::DefaultSettings())
      : s_(settings), logs_(log::Logger::Get()) {
    log::Logger::Get().SetThreshold(log::Level::kDebug);
    registry_ = std::make_unique<RuleRegistry>(s_.deps(), nullptr);
  }
  ~Core() {
    core_.reset();
    log::Logger::Get().SetThreshold(log::Level::kInfo);
  }

  void AddRule(std::string_view name, MatchFn match, ExecFn exec = Ok()) {
    Script script(&calls_, std::move(match), std::move(exec));
    const auto& listener = ListenerRules();
    if (std::find(listener.begin(), listener.end(), name) != listener.end()) {
      registry_->Add(std::make_unique<ScriptEventRule>(registry_->NewCommon(), std::string(name),
                                                       std::move(script)));
    } else {
      registry_->Add(std::make_unique<ScriptDeviceRule>(registry_->NewCommon(), std::string(name),
                                                        std::move(script)));
    }
  }
  void Start() {
    Dependencies deps = s_.deps();
    deps.clock = clock_;
    core_ = NewCoreProcess(deps, rules_);
    core_->WatchLoops(liveness_);
    core_->Start(stop_);
  }
  // Sends the core stop as the entry does and waits until every loop ended.
  void Stop() {
    ASSERT_TRUE(stop_->Send(true).ok());
    core_->Wait();
  }
  void Deliver(const MessagePtr& m) { ASSERT_TRUE(s_.velm.MessageStream()->Send(m).ok()); }
  static MessagePtr Msg(const std::string& type) {
    return Scenario::Event("pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:battery/ad:2_0", type, "battery",
                           "object", {{"address", "2"}});
  }
  // Records the devices; returns them in list order.
  std::vector<DevicePtr> Devices(std::vector<std::string> addresses) {
    std::vector<DevicePtr> out;
    for (const auto& a : addresses) out.push_back(s_.Add(s_.Device(a)));
    return out;
  }

  Scenario s_;
  testsupport::LogCapture logs_;
  CallLog calls_;
  // The scripted rules the core is given (unless `rules_` is changed).
  std::unique_ptr<RuleRegistry> registry_;
  RuleSetBuilder rules_ = [this](const Dependencies&, ServiceApi&) { return std::move(registry_); };
  std::shared_ptr<util::Channel<bool>> stop_ = std::make_shared<util::Channel<bool>>(0);
  // The clock the core runs on, and where its loops report their liveness.
  util::Clock* clock_ = &s_.clock;
  util::Liveness* liveness_ = nullptr;
  std::unique_ptr<CoreProcess> core_;
};

TEST(CoreTest, ListenerOffersEveryMessageToEachRuleInOrder) {
  Core c;
  // Slots 1, 3, 12; a failure in slot 3 does not stop slot 12.
  c.AddRule("onBatteryReport", Always());
  c.AddRule("onValidDeviceEvent", Always(),
            [](const Subject&) { return util::Status::Error("boom"); });
  c.AddRule("onPingReportSuccess", Never());
  c.Start();
  c.Deliver(Core::Msg("evt.lvl.report"));
  auto bare = std::make_shared<velmkit::Message>();
  bare->Topic = "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:x/ad:9_0";
  c.Deliver(bare);
  ASSERT_TRUE(c.calls_.WaitFor(6));
  std::vector<std::string> order;
  for (const auto& o : c.calls_.Offers()) order.push_back(o.rule + ":" + o.subject + o.flag);
  EXPECT_THAT(
      order,
      ElementsAre("onPingReportSuccess:evt.lvl.report-", "onValidDeviceEvent:evt.lvl.report-",
                  "onBatteryReport:evt.lvl.report-", "onPingReportSuccess:" + bare->Topic + "-",
                  "onValidDeviceEvent:" + bare->Topic + "-",
                  "onBatteryReport:" + bare->Topic + "-"));
  EXPECT_EQ(c.logs_.Count("Message [ battery ] [ evt.lvl.report ] from Topic: "
                          "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:battery/ad:2_0"),
            1);
  EXPECT_EQ(c.logs_.Count("Message from Topic: " + bare->Topic), 1);
  EXPECT_EQ(c.logs_.Count("Failed to execute Rule [ onValidDeviceEvent ]. Error: boom"), 2);
  // The absent slots (the inventory rules among them) are skipped quietly.
  EXPECT_EQ(c.logs_.Count("was nil"), 0);

  c.Stop();
  EXPECT_EQ(c.logs_.Count("Closed message stream processing"), 1);
  EXPECT_EQ(c.logs_.Count("Exited device probe loop"), 1);
  // Nothing is taken from the stream any more.
  EXPECT_TRUE(c.s_.velm.MessageStream()->TrySend(Core::Msg("evt.late")));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(c.calls_.Offers().size(), 6u);
}

TEST(CoreTest, DeviceEventWithARefusedServiceAddressReachesNoRule) {
  Core c;
  c.AddRule("onValidDeviceEvent", Always());
  c.Start();
  const std::string prefix = "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:battery/ad:";
  c.Deliver(Scenario::Event(prefix + "1 2_0", "evt.lvl.report", "battery", "int", 50));
  c.Deliver(Scenario::Event(prefix + "ctl\x01x_0", "evt.lvl.report", "battery", "int", 50));
  c.Deliver(Core::Msg("evt.lvl.report"));  // a sound one still gets through
  // Messages are handled in order: once the third is offered, the first two
  // were turned away.
  ASSERT_TRUE(c.calls_.WaitFor(1));
  ASSERT_EQ(c.calls_.Offers().size(), 1u);
  EXPECT_EQ(c.calls_.Offers()[0].subject, "evt.lvl.report");
  EXPECT_EQ(c.logs_.Count(R"("evt.lvl.report" on ")" + prefix +
                          R"(1 2_0": service address "1 2_0" refused: it holds white space; )"
                          R"(nothing changed)"),
            1);
  EXPECT_EQ(c.logs_.Count(R"(service address "ctl\x01x_0" refused: it holds a control character)"),
            1);
  c.Stop();
}

// The ping rule's stand-in starts a ping on the first device offered
// "false" that is idle.
MatchFn StartsPingWhenNotSkipped() {
  return [](const Subject& s, const Flags& flags) {
    return flags.at(0) == "false" && (*s.device())->MonOpStatus == "nop";
  };
}
ExecFn StartPing() {
  return [](const Subject& s) {
    (*s.device())->MonOpStatus = "pip";
    return util::Status::OK();
  };
}

TEST(CoreTest, SkipFlagKeepsOnePingInFlightAcrossDevices) {
  struct Case {
    std::string name;
    std::string pinging_at_start;    // address of a device already "pip", or ""
    std::vector<std::string> flags;  // offered to devices 2, 3, 4 in two passes
  };
  std::vector<Case> cases = {
      {"two due, one starts", "", {"false", "true", "true", "true", "true", "true"}},
      {"one already pinging", "4", {"true", "true", "true", "true", "true", "true"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Core c;
    for (auto& d : c.Devices({"2", "3", "4"})) {
      if (d->Address == tc.pinging_at_start) d->MonOpStatus = "pip";
    }
    c.AddRule("isItTimeForPing", StartsPingWhenNotSkipped(), StartPing());
    c.Start();
    // First pass at 10 s (one pause of 5 s), second at 20 s.
    ASSERT_TRUE(c.s_.clock.RunFor(seconds(25), kCoreSleepers));
    std::vector<std::string> flags;
    for (const auto& o : c.calls_.Of("isItTimeForPing")) flags.push_back(o.flag);
    EXPECT_EQ(flags, tc.flags);
    c.Stop();
  }
}

TEST(CoreTest, PassPausesFiveSecondsAfterEachExecutedRuleAndWarnsOfEmptySlots) {
  Settings settings = testing::DefaultSettings();
  settings.DeviceProbeInterval = seconds(60);
  Core c(settings);
  c.Devices({"2", "3"});
  // Two rules execute on device 2 (the second fails: the pause still
  // follows); nothing executes on device 3.
  auto on2 = [](const Subject& s, const Flags&) { return (*s.device())->Address == "2"; };
  c.AddRule("onDeviceOnline", on2);
  c.AddRule("isItTimeForPing", on2, [](const Subject&) { return util::Status::Error("no"); });
  c.AddRule("isItTimeForBattery", Never());
  c.Start();
  ASSERT_TRUE(c.s_.clock.RunFor(seconds(70), kCoreSleepers));
  EXPECT_THAT(c.calls_.Offers(), ElementsAre(Offer{"onDeviceOnline", "2", "false", 60},
                                             Offer{"isItTimeForPing", "2", "false", 65},
                                             Offer{"isItTimeForBattery", "2", "false", 70},
                                             Offer{"onDeviceOnline", "3", "false", 70},
                                             Offer{"isItTimeForPing", "3", "false", 70},
                                             Offer{"isItTimeForBattery", "3", "false", 70}));
  EXPECT_EQ(c.logs_.Count("Failed to execute Rule isItTimeForPing. Error: no"), 1);
  // Twelve empty slots, for each device of the pass.
  EXPECT_EQ(c.logs_.Count("Rules for device [2] was nil, skipped"), 12);
  EXPECT_EQ(c.logs_.Count("Rules for device [3] was nil, skipped"), 12);
  c.Stop();
}

TEST(CoreTest, RecordRemovedDuringPassIsOfferedToNoFurtherRule) {
  Core c;
  c.Devices({"2", "3"});
  c.AddRule(
      "onDeviceRemoved",
      [](const Subject& s, const Flags&) { return (*s.device())->Address == "2"; },
      [&c](const Subject& s) {
        const db::Device& d = **s.device();
        return c.s_.mdb->DeleteDevice(*s.held, d.ID, d.Technology);
      });
  c.AddRule("onDeviceOnline", Never());
  c.Start();
  ASSERT_TRUE(c.s_.clock.RunFor(seconds(15), kCoreSleepers));
  EXPECT_THAT(c.calls_.Of("onDeviceOnline"),
              ElementsAre(Offer{"onDeviceOnline", "3", "false", 15}));
  EXPECT_EQ(c.s_.mdb->Size(), 1u);
  c.Stop();
}

TEST(CoreTest, StopDuringPauseEndsThePassAtOnce) {
  Core c;
  c.Devices({"2", "3"});
  c.AddRule("onDeviceOnline", Always());
  c.Start();
  // The first rule executed on device 2; the loop now pauses for 5 s.
  ASSERT_TRUE(c.s_.clock.RunFor(seconds(10), kCoreSleepers));
  ASSERT_EQ(c.calls_.Offers().size(), 1u);
  c.Stop();  // no time passes
  EXPECT_EQ(c.calls_.Offers().size(), 1u);
  EXPECT_EQ(c.logs_.Count("Exited device probe loop"), 1);
  EXPECT_EQ(c.logs_.Count("Closed message stream processing"), 1);
}

TEST(CoreTest, ChangedRecordsAreWrittenOnceTheFlushAgeHasPassed) {
  Core c;  // DiskFlushInterval 60 s, period 10 s
  c.Devices({"2"});
  c.s_.mdb->SyncMemoryToDisk();
  c.AddRule(
      "onDeviceOnline", [](const Subject& s, const Flags&) { return (*s.device())->Name.empty(); },
      [&c](const Subject& s) {
        (*s.device())->Name = "changed";
        c.s_.mdb->MarkDirty();
        (*s.device())->IsDirty = true;
        return util::Status::OK();
      });
  c.Start();
  // Changed in the pass at 10 s; passes at 20..60 s are within the age.
  ASSERT_TRUE(c.s_.clock.RunFor(seconds(60), kCoreSleepers));
  EXPECT_TRUE(c.s_.mdb->IsDirty());
  ASSERT_TRUE(c.s_.clock.RunFor(seconds(10), kCoreSleepers));
  EXPECT_FALSE(c.s_.mdb->IsDirty());
  c.Stop();
  c.s_.Restart(/*sync=*/false);
  EXPECT_EQ(c.s_.Find("2")->Name, "changed");
}

TEST(CoreTest, ZeroSettingsGetTheirDefaults) {
  app::Config config;
  config.BatteryReportInterval = 0;
  config.DeviceProbeInterval = 0;
  Core c(testing::SettingsFrom(config));
  c.Devices({"2"});
  c.AddRule("onDeviceOnline", Never());
  c.Start();
  EXPECT_EQ(c.s_.settings.BatteryReportInterval, std::chrono::minutes(720));
  ASSERT_TRUE(c.s_.clock.RunFor(seconds(20), kCoreSleepers));
  EXPECT_THAT(c.calls_.Offers(), ElementsAre(Offer{"onDeviceOnline", "2", "false", 10},
                                             Offer{"onDeviceOnline", "2", "false", 20}));
  c.Stop();
}

// A rule body that sends a real probe (ping or battery request) through the
// scenario's recording client.
template <typename Probe>
ExecFn SendsProbe(Scenario& s) {
  return [&s](const Subject& subject) { return Probe(s.deps()).ExecuteOn(**subject.device()); };
}

// Under "every-rule" every executed rule is followed by the pause; under
// "probes" only a rule that sent a command over the radio, also when the
// command could not be published, and a rule that only marked or failed
// goes on at once.
TEST(CoreTest, PacingPausesAfterEveryRuleOrOnlyAfterProbes) {
  struct Case {
    std::string name;
    Pacing pacing;
    bool publish_fails;
    // Offer times of (online, ping, failing, battery) on device 2, then on 3.
    std::vector<int64_t> at;
  };
  std::vector<Case> cases = {
      {"every-rule", Pacing::kEveryRule, false, {60, 65, 70, 75, 80, 85, 90, 95}},
      {"probes", Pacing::kProbes, false, {60, 60, 65, 65, 70, 70, 75, 75}},
      {"probes, publish fails", Pacing::kProbes, true, {60, 60, 65, 65, 70, 70, 75, 75}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Settings settings = testing::DefaultSettings();
    settings.DeviceProbeInterval = seconds(60);
    settings.PacingMode = tc.pacing;
    Core c(settings);
    c.Devices({"2", "3"});
    c.AddRule("onDeviceOnline", Always());
    c.AddRule("isItTimeForPing", Always(), SendsProbe<actions::Ping>(c.s_));
    c.AddRule("onSmokeSensorAcOffNow", Always(),
              [](const Subject&) { return util::Status::Error("no"); });
    c.AddRule("isItTimeForBattery", Always(), SendsProbe<actions::Battery>(c.s_));
    if (tc.publish_fails) c.s_.velm.FailPublishes(-1);
    c.Start();
    ASSERT_TRUE(c.s_.clock.RunFor(seconds(100), kCoreSleepers));
    std::vector<int64_t> at;
    for (const auto& o : c.calls_.Offers()) {
      if (o.at < 100) at.push_back(o.at);
    }
    EXPECT_EQ(at, tc.at);
    EXPECT_EQ(c.s_.velm.OfType("cmd.ping.send").size(), tc.publish_fails ? 0u : 2u);
    c.Stop();
  }
}

// The real rules on a small hub that answers nothing: Z-Wave nodes due for
// a ping and a battery request, Zigbee nodes gone offline and a smoke
// sensor without mains power. Under "probes" the alerts that send nothing
// over the radio all come in the first pass, behind the pauses of the
// probes sent before them, and under "radio-queue" in the first pass
// itself; under both the probes keep their distance (5 s at least, at most
// 12 in a minute) and one ping stays in flight until its time-out, which
// counts from its real send. Under "every-rule" the same alerts queue up
// behind the pauses.
TEST(CoreTest, ProbesPacingRaisesAlertsAtOnceAndKeepsTheRadioSpaced) {
  for (Pacing pacing : {Pacing::kProbes, Pacing::kEveryRule, Pacing::kRadioQueue}) {
    SCOPED_TRACE(pacing == Pacing::kProbes      ? "probes"
                 : pacing == Pacing::kEveryRule ? "every-rule"
                                                : "radio-queue");
    // The radio queue's task sleeps on the clock too.
    const int sleepers = kCoreSleepers + (pacing == Pacing::kRadioQueue ? 1 : 0);
    Settings settings = testing::DefaultSettings();
    settings.PacingMode = pacing;
    Core c(settings);
    c.rules_ = NewRuleRegistry;
    // Mains nodes due for a ping, battery smoke sensors due for a battery
    // request.
    for (int i = 2; i < 8; ++i) {
      db::Device d = c.s_.Device(std::to_string(i), i % 2 ? "ac" : "flir_climax_smoke");
      if (i % 2 == 0) d.PowerSource = "battery";
      d.LastPing = d.LastBatteryRequest = util::Time();  // never probed: due
      c.s_.Add(d);
    }
    for (int i = 0; i < 4; ++i) {
      db::Device d = c.s_.Device(std::to_string(100001 + i));
      d.Technology = "zigbee";
      d.Status = "offline";  // the adapter listed it "DOWN"
      c.s_.Add(d);
    }
    db::Device smoke = c.s_.Device("40", "ac_climax_smoke");
    smoke.HavePowerOutage = true;
    smoke.LastPowerOutage = c.s_.clock.Now();
    c.s_.Add(smoke);
    const util::Time start = c.s_.clock.Now();
    c.Start();
    ASSERT_TRUE(c.s_.clock.RunFor(std::chrono::minutes(10), sleepers));
    c.Stop();

    auto since_start = [&](const testsupport::FakeBus::Published& p) {
      auto t = util::Time::ParseRFC3339(p.msg.CreationTime);
      EXPECT_TRUE(t.ok()) << p.msg.CreationTime;
      return std::chrono::duration<double>(t->Sub(start)).count();
    };
    std::vector<double> alerts, probes, pings;
    // Each device's last ping, and how long after it its time-out alert came.
    std::map<std::string, double> pinged;
    std::vector<double> timeout_after_ping;
    for (const auto& p : c.s_.velm.All()) {
      if (p.msg.Type == "evt.alert.sys_report" && p.value.value("state", "") == "open") {
        const auto& payload = p.value.value("payload", nlohmann::json::object());
        if (payload.value("trigger_rule", "") != "isItPingTimeout") {
          alerts.push_back(since_start(p));
        } else {
          timeout_after_ping.push_back(since_start(p) - pinged[payload.value("device_addr", "")]);
        }
      }
      if (p.msg.Type == "cmd.ping.send" || p.msg.Type == "cmd.lvl.get_report") {
        probes.push_back(since_start(p));
      }
      if (p.msg.Type == "cmd.ping.send") {
        pings.push_back(since_start(p));
        pinged["zwave:" + std::get<std::string>(p.msg.Value)] = since_start(p);
      }
    }
    // Four Zigbee nodes offline, one smoke sensor without mains power.
    ASSERT_EQ(alerts.size(), 5u);
    if (pacing == Pacing::kProbes) {
      // In the first pass (10 s), behind the pauses of the two probes sent
      // before them, all in one moment.
      EXPECT_EQ(alerts.front(), 20.0);
      EXPECT_EQ(alerts.back(), 20.0);
    } else if (pacing == Pacing::kRadioQueue) {
      // In the first pass itself.
      EXPECT_EQ(alerts.front(), 10.0);
      EXPECT_EQ(alerts.back(), 10.0);
    } else {
      EXPECT_GE(alerts.back() - alerts.front(), 4 * 5.0);
    }
    EXPECT_EQ(pings.size(), 3u);
    EXPECT_EQ(probes.size(), 6u);
    for (size_t i = 1; i < probes.size(); ++i) EXPECT_GE(probes[i] - probes[i - 1], 5.0);
    for (size_t i = 12; i < probes.size(); ++i) EXPECT_GE(probes[i] - probes[i - 12], 60.0);
    // Each unanswered ping waits out its 30 s before the next one starts,
    // and times out in the first pass after 30 s from its own send.
    for (size_t i = 1; i < pings.size(); ++i) EXPECT_GT(pings[i] - pings[i - 1], 30.0);
    ASSERT_EQ(timeout_after_ping.size(), pings.size());
    for (double after : timeout_after_ping) {
      EXPECT_GT(after, 30.0);
      EXPECT_LE(after, 30.0 + 10.0);
    }
  }
}

// Every loop of the core reports its liveness: hours of normal work, long
// waits included, leave none stuck; a rule hung in its execution makes the
// checking loop stuck once the busy limit has passed, until it returns.
TEST(CoreTest, LoopsReportTheirLivenessAndAHungRuleMakesTheCheckingLoopStuck) {
  Core c;
  util::WatchedClock watched(&c.s_.clock);
  util::Liveness liveness(&c.s_.clock, std::chrono::minutes(2), seconds(30));
  c.clock_ = &watched;
  c.liveness_ = &liveness;
  c.Devices({"2"});
  std::mutex held;
  std::atomic<bool> hang{false}, hung{false};
  c.AddRule("isItTimeForPing", Always(), [&](const Subject&) {
    if (hang.exchange(false)) {
      hung = true;
      std::lock_guard<std::mutex> wait_for_test(held);
    }
    return util::Status::OK();
  });
  auto stuck_loops = [&] {
    std::vector<std::string> names;
    for (const auto& s : liveness.StuckLoops()) names.push_back(s.loop);
    return names;
  };
  c.Start();
  for (int i = 0; i < 240; i++) {
    ASSERT_TRUE(c.s_.clock.RunFor(seconds(30), kCoreSleepers));
    ASSERT_THAT(stuck_loops(), IsEmpty()) << "after " << (i + 1) * 30 << " s";
  }
  EXPECT_THAT(liveness.Loops(),
              ::testing::UnorderedElementsAre("message listener", "device checking loop",
                                              "device report loop", "zw device sync loop",
                                              "zigbee device sync loop", "nexus device sync loop"));

  // Second by second until the checking loop is inside the hung rule.
  std::unique_lock<std::mutex> hold(held);
  hang = true;
  while (!hung) {
    c.s_.clock.Advance(seconds(1));
    auto give_up = std::chrono::steady_clock::now() + seconds(10);
    while (!hung && !c.s_.clock.Settle(kCoreSleepers, std::chrono::milliseconds(20))) {
      ASSERT_LT(std::chrono::steady_clock::now(), give_up);
    }
  }
  ASSERT_TRUE(c.s_.clock.RunFor(std::chrono::minutes(2), kCoreSleepers - 1));
  EXPECT_THAT(stuck_loops(), IsEmpty());  // exactly at the limit
  ASSERT_TRUE(c.s_.clock.RunFor(seconds(1), kCoreSleepers - 1));
  EXPECT_THAT(stuck_loops(), ElementsAre("device checking loop"));

  hold.unlock();  // the rule returns; the loop pauses as after any rule
  ASSERT_TRUE(c.s_.clock.Settle(kCoreSleepers));
  EXPECT_THAT(stuck_loops(), IsEmpty());
  c.Stop();
  EXPECT_THAT(liveness.Loops(), IsEmpty());
}

}  // namespace
}  // namespace waryfox::engine
