#include "engine/actions/LoadZigbeeDevices.h"

#include <chrono>

#include "engine/AvailabilityPublisher.h"
#include "engine/EngineLog.h"
#include "util/Memory.h"

namespace waryfox::engine::actions {
namespace {

constexpr int64_t kRequestTimeoutSec = 15;
constexpr auto kRetryWait = std::chrono::seconds(60);
constexpr int kAttempts = 2;

}  // namespace

LoadZigbeeDevices::LoadZigbeeDevices(const Dependencies& deps, std::stop_token stop,
                                     ConnStatusMapping conn_status_mapping)
    : deps_(deps),
      stop_(std::move(stop)),
      bus_(deps.velm),
      conn_status_mapping_(std::move(conn_status_mapping)) {}

util::Status LoadZigbeeDevices::ExecuteOn() {
  // The adapter's answer is parsed into many small pieces: hand them back
  // once the load is over.
  const util::ReleaseFreedMemoryOnExit release;
  EngineLog().Debugf("Loading list of devices from zigbee adapter");
  // Without a bus no answer can ever come.
  if (!bus_ || !bus_->CanRequest()) return util::Status::Error(std::string(kNoRequestClient));
  const velmkit::VelmMessage request = velmkit::NewNullMessage(
      "cmd.network.get_all_nodes", "zigbee", std::nullopt, std::nullopt, nullptr, deps_.clock);
  util::Result<velmkit::VelmMessage> answer = util::Status::Error("no request made");
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    answer = bus_->Request("pt:j1/mt:cmd/rt:ad/rn:zigbee/ad:1", request,
                           "pt:j1/mt:evt/rt:ad/rn:zigbee/ad:1", "zigbee",
                           "evt.network.all_nodes_report", kRequestTimeoutSec, stop_);
    if (answer.ok() || stop_.stop_requested()) break;
    if (!deps_.clock->SleepFor(kRetryWait, stop_)) break;
  }
  if (!answer.ok()) {
    if (stop_.stop_requested()) return util::Status::Error(std::string(kLoadingStopped));
    return answer.status();  // the adapter stayed silent: the last request error
  }

  auto nodes = DecodeNodeListAnswer(*answer, kZigbeeNodeKeys);
  if (!nodes.ok()) {
    return nodes.status();
  }

  const ConnStatusMapping& mapping = conn_status_mapping_;
  NodeListStore how{db::kTechZigbee,
                    [&](db::Device& d, const AdapterNode& node) REQUIRES(db::kRecords) {
                      const std::string status = StatusFromAdapter(d, mapping, node.Status);
                      FillFromNode(d, node, db::kTechZigbee);
                      d.Status = status;
                      d.WakeupInterval = ZigbeeWakeupInterval(
                          ParseWakeupInterval(node.WakeupInterval), node.PowerSource);
                      d.HealthIndex = 0;
                      d.MonitoringType = d.ResolveZigbeeMonitoringType();
                    },
                    "Failed to update zigbee device in DB. Error: %s",
                    "Failed to store zigbee device in DB. Error: %s"};
  StoreNodeList(*deps_.mdb, *nodes, how, deps_.clock);
  if (deps_.availability != nullptr) deps_.availability->NoteAll(*deps_.mdb);
  return util::Status::OK();
}

}  // namespace waryfox::engine::actions
