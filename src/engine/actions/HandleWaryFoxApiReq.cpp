#include "engine/actions/HandleWaryFoxApiReq.h"

#include "engine/EngineLog.h"
#include "engine/actions/LoadZigbeeDevices.h"
#include "engine/actions/LoadZwDevices.h"
#include "engine/actions/SendDeviceReport.h"
#include "engine/actions/ServiceEvent.h"

namespace waryfox::engine::actions {
namespace {

// Resynchronises the database with the Z-Wave, then the Zigbee adapter
// (without copying the Z-Wave statuses); a Z-Wave failure skips Zigbee.
util::Status ResyncWithAdapters(const Dependencies& deps, std::stop_token stop) {
  util::Status st = LoadZwDevices(deps, stop, NewConnStatusMapping(), false).ExecuteOn();
  if (!st.ok()) return st;
  return LoadZigbeeDevices(deps, stop, NewConnStatusMapping()).ExecuteOn();
}

// The "object" value of a siren test report.
velmkit::VelmValue RifleReportValue(const systest::RifleTestReport& report) {
  std::string text;
  velmkit::JsonWriter w(&text);
  systest::WriteRifleTestReportJSON(w, report);
  return ObjectValue(std::move(text), w);
}

}  // namespace

util::Status HandleWaryFoxApiReq::ExecuteOn(const db::RecordLock& held,
                                            const velmkit::Message& message) {
  if (!message.Payload) return util::Status::OK();
  const velmkit::VelmMessage& request = *message.Payload;
  EngineLog().Debugf("<genvelm> API request %s", request.Type.c_str());

  if (request.Type == "cmd.wary_fox.resync") {
    EngineLog().Debugf("<genvelm> Sync DB command ");
    Resync();
    return util::Status::OK();
  }
  if (request.Type == "cmd.wary_fox.get_all_devices") {
    db::UpdateLastContactTime(deps_.mdb->GetDevices(held), deps_.clock);
    std::string text;
    velmkit::JsonWriter w(&text);
    WriteDeviceListJSON(w, held, *deps_.mdb);
    Answer(request, "evt.wary_fox.device_list_report", ObjectValue(std::move(text), w));
    return util::Status::OK();
  }
  if (request.Type == "cmd.wary_fox.get_devices_status") {
    std::string text;
    velmkit::JsonWriter w(&text);
    db::WriteDevicesStatusReportJSON(w, deps_.mdb->GetDevicesStatus(held));
    Answer(request, "evt.wary_fox.get_devices_status", ObjectValue(std::move(text), w));
    return util::Status::OK();
  }
  if (request.Type == "cmd.systest.run_mdu_rifle" ||
      request.Type == "cmd.systest.get_mdu_rifle_report") {
    return HandleSirenTest(held, request);
  }
  return util::Status::OK();
}

void HandleWaryFoxApiReq::Resync() {
  // The load retries while the Z-Wave adapter is silent: it must not hold up
  // the listener, so it runs on a task of its own.
  bool started = api_->resync().TryStart([deps = deps_](std::stop_token stop) {
    util::Status st = ResyncWithAdapters(deps, stop);
    if (!st.ok() && !stop.stop_requested()) {
      EngineLog().Errorf("Failed to resync devices with the adapters. Error: %s",
                         st.message().c_str());
    }
  });
  if (!started) EngineLog().Warnf("A resync is already running; resync request dropped");
}

util::Status HandleWaryFoxApiReq::HandleSirenTest(const db::RecordLock& held,
                                                  const velmkit::VelmMessage& request) {
  systest::RifleRunTasks& tests = api_->siren_tests();
  if (request.Type == "cmd.systest.get_mdu_rifle_report") {
    systest::MduRifleTest* test = tests.Get();
    if (test == nullptr) return util::Status::OK();  // no test was ever run
    Answer(request, "evt.systest.mdu_rifle_report",
           RifleReportValue(test->GetTestReport(held, false)));
    return util::Status::OK();
  }
  velmkit::Bus* velm = deps_.velm;
  util::Clock* clock = deps_.clock;
  systest::MduRifleTest* test = tests.GetOrCreate(deps_.mdb, velm, clock);
  auto values = request.GetIntMapValue();
  if (!values.ok()) {
    EngineLog().Errorf("Incorrect value type");
    return util::Status::OK();
  }
  auto read = [&values](const char* key) -> int64_t {
    auto it = values->find(key);
    return it == values->end() ? 0 : it->second;
  };
  systest::RifleRequest run;
  run.resend_interval = read("resend_interval");
  run.global_timeout = static_cast<int32_t>(read("global_timeout"));
  run.no_activity_timeout = static_cast<int32_t>(read("no_activity_timeout"));
  run.mode = static_cast<int32_t>(read("mode"));
  // The run, its reports and its periodic reports go on on a task of their
  // own; the listener is free at once.
  tests.StartRun(
      test, run,
      [velm, clock, request](const systest::RifleTestReport& report) {
        auto msg = velmkit::NewMessage("evt.systest.mdu_rifle_report", "wary_fox", "object",
                                       RifleReportValue(report), std::nullopt, std::nullopt,
                                       &request, clock);
        (void)PublishServiceEvent(velm, msg);  // a failed answer is not retried
      },
      clock);
  return util::Status::OK();
}

void HandleWaryFoxApiReq::Answer(const velmkit::VelmMessage& request, const std::string& type,
                                 velmkit::VelmValue value) {
  answers_->push_back(velmkit::NewMessage(type, "wary_fox", "object", std::move(value),
                                          std::nullopt, std::nullopt, &request, deps_.clock));
}

void PublishAnswers(velmkit::Bus* velm, std::vector<velmkit::VelmMessage>* answers) {
  for (const velmkit::VelmMessage& msg : *answers) {
    (void)PublishServiceEvent(velm, msg);  // a failed answer is not retried
  }
  answers->clear();
}

}  // namespace waryfox::engine::actions
