#include "engine/actions/LoadZwDevices.h"

#include <chrono>

#include "engine/AvailabilityPublisher.h"
#include "engine/EngineLog.h"
#include "engine/actions/ServiceEvent.h"
#include "util/Memory.h"

namespace waryfox::engine::actions {
namespace {

constexpr int64_t kRequestTimeoutSec = 15;
constexpr int kRetryWaitSec = 60;

}  // namespace

LoadZwDevices::LoadZwDevices(const Dependencies& deps, std::stop_token stop,
                             ConnStatusMapping conn_status_mapping, bool update_status)
    : deps_(deps),
      stop_(std::move(stop)),
      bus_(deps.velm),
      conn_status_mapping_(std::move(conn_status_mapping)),
      update_status_(update_status) {}

util::Status LoadZwDevices::ExecuteOn() {
  // The adapter's answer is parsed into many small pieces: hand them back
  // once the load is over.
  const util::ReleaseFreedMemoryOnExit release;
  EngineLog().Debugf("Loading list of devices from zwave adapter");
  // Without a bus no answer can ever come.
  if (!bus_ || !bus_->CanRequest()) return util::Status::Error(std::string(kNoRequestClient));
  // Every attempt sends this same envelope.
  const velmkit::VelmMessage request = velmkit::NewNullMessage(
      "cmd.network.get_all_nodes", "zwave-ad", std::nullopt, std::nullopt, nullptr, deps_.clock);
  int failures = 0;
  util::Result<velmkit::VelmMessage> answer = util::Status::Error("no request made");
  while (true) {
    answer =
        bus_->Request("pt:j1/mt:cmd/rt:ad/rn:zw/ad:1", request, "pt:j1/mt:evt/rt:ad/rn:zw/ad:1",
                      "zwave-ad", "evt.network.all_nodes_report", kRequestTimeoutSec, stop_);
    if (answer.ok()) break;
    if (stop_.stop_requested()) break;
    failures++;
    EngineLog().Errorf(
        "Getting of devices from zwave adapter failed, retrying %d after %d sec.... ", failures,
        kRetryWaitSec);
    if (!deps_.clock->SleepFor(std::chrono::seconds(kRetryWaitSec), stop_)) break;
    if (failures > 1) NotifyOnError(answer.status());
  }
  if (!answer.ok()) {  // only a stop ends the attempts without an answer
    return util::Status::Error(std::string(kLoadingStopped));
  }
  EngineLog().Infof("Received zwave adapter response");

  auto nodes = DecodeNodeListAnswer(*answer, kZwaveNodeKeys);
  if (!nodes.ok()) {
    // The adapter answered, but with nothing usable: that is no success.
    NotifyOnError(nodes.status());
    return nodes.status();
  }
  NotifyOnSuccess();

  const bool update_status = update_status_;
  const ConnStatusMapping& mapping = conn_status_mapping_;
  const Settings* config = deps_.config;
  NodeListStore how{
      db::kTechZWave,
      [&](db::Device& d, const AdapterNode& node) REQUIRES(db::kRecords) {
        const std::string status =
            update_status ? StatusFromAdapter(d, mapping, node.Status) : d.Status;
        FillFromNode(d, node, db::kTechZWave);
        d.Status = status;
        d.WakeupInterval = ZwaveWakeupInterval(ParseWakeupInterval(node.WakeupInterval),
                                               node.PowerSource, d.MonitoringType);
        d.HealthIndex = node.Priority;
        d.MonitoringType = ResolveMonitoringType(config, d);
      },
      "Failed to update device in DB. Error: %s", "Failed to store device in DB. Error: %s"};
  StoreNodeList(*deps_.mdb, *nodes, how, deps_.clock);
  if (deps_.availability != nullptr) deps_.availability->NoteAll(*deps_.mdb);

  EngineLog().Infof("Devices from zwave adapter received and stored in database");
  return util::Status::OK();
}

void LoadZwDevices::NotifyOnSuccess() { Notify(util::Status::OK()); }

void LoadZwDevices::NotifyOnError(const util::Status& error) { Notify(error); }

void LoadZwDevices::Notify(const util::Status& error) {
  // Keys in ascending byte order.
  nlohmann::ordered_json value = nlohmann::ordered_json::object();
  // ordered_json keeps insertion order, so the order of these statements is the key order in the
  // message. The "error" key is absent on success.
  if (!error.ok()) value["error"] = error.message();
  value["service"] = "zwave-ad";
  value["status"] = error.ok() ? "success" : "error";
  auto msg =
      velmkit::NewMessage("evt.service.status_report", "waryfox", "object", ObjectValue(value),
                          std::nullopt, std::nullopt, nullptr, deps_.clock);
  util::Status st = PublishServiceEvent(deps_.velm, msg);
  // A failed publish is only logged, so it never ends the load.
  if (!st.ok()) {
    EngineLog().Errorf("Failed to publish service status report. Error: %s", st.message().c_str());
  }
}

}  // namespace waryfox::engine::actions
