// The siren sweep test over a real broker: hubsim plays smoke sensors that
// answer, answer late, answer twice or stay silent; the service API handler
// takes the requests from a real message client, as the listener would.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client/GenericVelmClient.h"
#include "db/MonDB.h"
#include "engine/Dependencies.h"
#include "engine/ServiceApi.h"
#include "engine/Settings.h"
#include "engine/actions/HandleWaryFoxApiReq.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestBroker.h"
#include "tests/support/TestPeer.h"
#include "velmkit/VelmMessage.h"

namespace waryfox::engine {
namespace {

using std::chrono::milliseconds;

constexpr const char* kApiTopic = "pt:j1/mt:cmd/rt:app/rn:wary_fox/ad:1";
constexpr const char* kEventTopic = "pt:j1/mt:evt/rt:app/rn:wary_fox/ad:1";

// 3 answers, 4 answers after 1.5 s, 5 answers twice, 6 stays silent.
constexpr const char* kScenario = R"({"zwave": {"nodes": [
  {"address": "3", "siren": true},
  {"address": "4", "siren": true, "siren_delay_ms": 1500},
  {"address": "5", "siren": true, "siren_answers": 2},
  {"address": "6", "siren": true, "siren_answers": 0}]}})";

// Wires the service to a broker with two partners: hubsim, a child process playing the sensors,
// and peer_, which plays the operator. A request goes from peer_ over kApiTopic to the listener
// thread and the API handler; the answers come back on kEventTopic, and Answers sorts them by the
// request they belong to.
class SirenWireTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(broker_.Start().ok()) << broker_.Log();
    auto mdb = db::MonDB::NewMonDB(dir_.path() + "/waryfox-store.db");
    ASSERT_TRUE(mdb.ok());
    mdb_ = std::move(*mdb);
    // The addresses match the nodes of kScenario, so the silent sensor 6 is known to the store and
    // can be counted as unhealthy.
    for (const char* a : {"3", "4", "5", "6"}) {
      auto d = std::make_shared<db::Device>();
      d->Address = a;
      d->Technology = "zw";
      d->MonitoringType = "ac_climax_smoke";
      d->Status = "online";
      ASSERT_TRUE(mdb_->AddDevice(d).ok());
    }
    connection_.server_uri = broker_.Uri();
    connection_.client_id = "wary-fox-test";
    connection_.subscriptions = {kApiTopic, "pt:j1/mt:evt/rt:dev/rn:zw/+/sv:siren_ctrl/+"};
    velm_ = client::NewGenericVelmClient(mdb_.get(), connection_);
    ASSERT_TRUE(velm_->Start().ok());
    deps_.velm = velm_.get();
    deps_.mdb = mdb_.get();
    deps_.config = &settings_;
    api_ = std::make_unique<ServiceApi>(deps_);
    // The listener's part: every "wary_fox" message to the handler.
    listener_ = std::jthread([this](std::stop_token stop) {
      while (auto msg = velm_->MessageStream()->Receive(stop)) {
        if (!(*msg)->Payload || (*msg)->Payload->Service != "wary_fox") continue;
        // Answers are gathered under the record lock and sent after it is released, so sending
        // over the network does not hold up others who need the records.
        std::vector<velmkit::VelmMessage> answers;
        {
          db::RecordLock lock(&mdb_->records_mu());
          (void)actions::HandleWaryFoxApiReq(deps_, api_.get(), &answers).ExecuteOn(lock, **msg);
        }
        actions::PublishAnswers(velm_.get(), &answers);
      }
    });

    // The strings are built before the fork: other threads are running by now, so the child may do
    // little more than call execl and _exit until it has been replaced.
    std::string scenario = dir_.path() + "/scenario.json";
    std::ofstream(scenario) << kScenario;
    std::string uri = broker_.Uri();
    hubsim_ = fork();
    ASSERT_GE(hubsim_, 0);
    if (hubsim_ == 0) {
      const char* bin = WARYFOX_BINARY_DIR "/bin/hubsim";
      execl(bin, bin, "-q", "-s", scenario.c_str(), "-b", uri.c_str(), (char*)nullptr);
      // Reached if execl fails. _exit ends the child at once, without running the exit handlers or
      // flushing the buffered output it has copied from the test process.
      _exit(127);
    }
    peer_ = std::make_unique<testsupport::TestPeer>(broker_.Uri(), "operator");
    ASSERT_TRUE(peer_->status().ok());
    ASSERT_TRUE(peer_->Subscribe(kEventTopic).ok());
    ASSERT_TRUE(peer_->Subscribe("pt:j1/mt:evt/rt:dev/rn:zw/+/sv:siren_ctrl/+").ok());
    // hubsim is up once sensor 3 answers a command of ours.
    bool up = false;
    // Up to 50 tries, each waiting until 200 ms pass without a message, so at least ten seconds
    // before giving up. The inner loop drains further answers too, which keeps them out of the
    // tests.
    for (int i = 0; i < 50 && !up; ++i) {
      auto cmd = velmkit::NewStringMessage("cmd.mode.set", "siren_ctrl", "off");
      ASSERT_TRUE(peer_
                      ->Publish("pt:j1/mt:cmd/rt:dev/rn:zw/ad:1/sv:siren_ctrl/ad:3_0",
                                *cmd.SerializeToJson())
                      .ok());
      while (auto got = peer_->Receive(milliseconds(200))) up = true;
    }
    ASSERT_TRUE(up) << "hubsim did not answer";
  }
  // gtest runs this even when SetUp gave up half way, hence the checks. The sweep is stopped
  // before the listener and the client, as it works with the client and the store; the last step
  // kills hubsim and reaps it, so no zombie is left.
  void TearDown() override {
    if (api_) api_->siren_tests().Stop();
    listener_.request_stop();
    if (listener_.joinable()) listener_.join();
    if (velm_) velm_->Stop();
    if (hubsim_ > 0) {
      kill(hubsim_, SIGKILL);
      waitpid(hubsim_, nullptr, 0);
    }
  }

  // Publishes a command as the operator and returns its envelope; its UID is what the answers
  // carry as corid.
  velmkit::VelmMessage Request(const std::string& type, velmkit::VelmValue value,
                               const std::string& value_type) {
    auto req = velmkit::NewMessage(type, "wary_fox", value_type, std::move(value));
    EXPECT_TRUE(peer_->Publish(kApiTopic, *req.SerializeToJson()).ok());
    return req;
  }
  // The service's answers with that "corid" until `quiet` passes without one.
  // (Answers to other requests are kept for their own call.)
  std::vector<nlohmann::json> Answers(const std::string& uid, milliseconds quiet,
                                      size_t stop_after = 100) {
    // Each message received starts the quiet time anew, siren reports on the other topic included,
    // so a call can last longer than quiet. It returns early once stop_after answers are there.
    while (got_[uid].size() < stop_after) {
      auto got = peer_->Receive(quiet);
      if (!got) break;
      if (got->topic != kEventTopic) continue;
      auto j = nlohmann::json::parse(got->payload);
      got_[j["corid"].get<std::string>()].push_back(j);
    }
    // Answers beyond stop_after stay in got_ for the next call with the same uid.
    std::vector<nlohmann::json> out = got_[uid];
    if (out.size() > stop_after) out.resize(stop_after);
    got_[uid].erase(got_[uid].begin(), got_[uid].begin() + out.size());
    return out;
  }

  // Members are destroyed in reverse order: the broker and the directory outlive the store and the
  // client built on them, and listener_ is joined before the objects its loop uses go away.
  testsupport::TestBroker broker_;
  testsupport::TempDir dir_;
  std::unique_ptr<db::MonDB> mdb_;
  client::ConnectionSettings connection_;
  Settings settings_;
  std::unique_ptr<client::GenericVelmClient> velm_;
  Dependencies deps_;
  std::unique_ptr<ServiceApi> api_;
  std::jthread listener_;
  // -1 means no child. It must not reach kill, where -1 addresses every process the user may
  // signal.
  pid_t hubsim_ = -1;
  std::unique_ptr<testsupport::TestPeer> peer_;
  std::map<std::string, std::vector<nlohmann::json>> got_;
};

TEST_F(SirenWireTest, RunRequestGetsStartedAndFinalReportOnly) {
  auto before = Request("cmd.systest.get_mdu_rifle_report", std::monostate{}, "null");
  EXPECT_THAT(Answers(before.UID, milliseconds(1000)), ::testing::IsEmpty())
      << "a report request before any run is not answered";

  // The 30 s limit for the whole run stays out of reach, so the missing activity has to end it.
  auto run = Request(
      "cmd.systest.run_mdu_rifle",
      velmkit::IntMap{
          {"resend_interval", -1}, {"global_timeout", 30}, {"no_activity_timeout", 3}, {"mode", 0}},
      "int_map");
  // 1.5 s for the late sensor, then 3 s without a report: 4.5 s.
  auto answers = Answers(run.UID, milliseconds(8000), 2);
  auto more = Answers(run.UID, milliseconds(1000));
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_THAT(more, ::testing::IsEmpty());
  for (const auto& a : answers) {
    EXPECT_EQ(a["type"], "evt.systest.mdu_rifle_report");
    EXPECT_EQ(a["serv"], "wary_fox");
    EXPECT_EQ(a["val_t"], "object");
  }
  EXPECT_EQ(answers[0]["val"]["Status"], "started");
  EXPECT_TRUE(answers[0]["val"]["Devices"].is_null());
  const auto& final_report = answers[1]["val"];
  EXPECT_EQ(final_report["Status"], "done_no_op_timeout");
  EXPECT_EQ(final_report["NumOfHealthyDev"], 3) << "sensor 5's second answer counts once";
  EXPECT_EQ(final_report["NumOfUnhealthyDev"], 1);
  ASSERT_EQ(final_report["Devices"].size(), 4u);
  EXPECT_EQ(final_report["Devices"][0]["NodeId"], "6");
  EXPECT_EQ(final_report["Devices"][0]["Status"], "timeout");
  EXPECT_EQ(final_report["Devices"][3]["NodeId"], "4") << "the late sensor answers last";
  EXPECT_EQ(final_report["Devices"][3]["SeqNumber"], 3);
  EXPECT_GE(final_report["Devices"][3]["ElapsedTime"].get<double>(), 1.4);

  auto after = Request("cmd.systest.get_mdu_rifle_report", std::monostate{}, "null");
  auto report = Answers(after.UID, milliseconds(3000), 1);
  ASSERT_EQ(report.size(), 1u);
  EXPECT_EQ(report[0]["val"], final_report);
}

TEST_F(SirenWireTest, RepeatedRunRequestsNeverLeaveTheTestStuck) {
  // Sensor 6 never answers, so the run cannot complete early, and the 2 s limit comes before the
  // 10 s without activity.
  velmkit::IntMap values{
      {"resend_interval", -1}, {"global_timeout", 2}, {"no_activity_timeout", 10}};
  auto first = Request("cmd.systest.run_mdu_rifle", values, "int_map");
  auto second = Request("cmd.systest.run_mdu_rifle", values, "int_map");
  // One of the two runs; the other is answered "started", then "running".
  auto a = Answers(first.UID, milliseconds(5000), 2);
  auto b = Answers(second.UID, milliseconds(5000), 2);
  ASSERT_EQ(a.size(), 2u);
  ASSERT_EQ(b.size(), 2u);
  std::multiset<std::string> endings{a[1]["val"]["Status"], b[1]["val"]["Status"]};
  EXPECT_EQ(endings, (std::multiset<std::string>{"done_global_timeout", "running"}));
  // Both earlier requests have had their last answer, one of them a finished report, so this
  // request meets no run in progress and must get one of its own.
  auto third = Request("cmd.systest.run_mdu_rifle", values, "int_map");
  auto again = Answers(third.UID, milliseconds(5000), 2);
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[1]["val"]["Status"], "done_global_timeout") << "a new run started";
}

}  // namespace
}  // namespace waryfox::engine
