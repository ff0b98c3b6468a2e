#include "engine/actions/LoadNexusDevices.h"

#include <set>

#include "engine/AvailabilityPublisher.h"
#include "engine/EngineLog.h"
#include "velmkit/DeviceAddress.h"

namespace waryfox::engine::actions {
namespace {

// One line for the hub-core devices left out of this load.
void WarnRefused(const velmkit::AddressRefusals& refusals) {
  if (refusals.empty()) return;
  EngineLog().Warnf("Device list of the hub core: %s; left out", refusals.Text().c_str());
}

}  // namespace

LoadNexusDevices::LoadNexusDevices(const Dependencies& deps)
    : deps_(deps), nexus_client_(deps.nexus) {}

util::Status LoadNexusDevices::ExecuteOn() {
  if (nexus_client_ == nullptr) return util::Status::Error("no hub-core device source");
  auto devices = nexus_client_->GetDevices();
  if (!devices.ok()) return devices.status();

  // Each known device by its address alone and by address and technology;
  // the set is not extended while the list is walked.
  std::set<std::string, std::less<>> known;
  {
    db::RecordLock lock(&deps_.mdb->records_mu());
    for (const auto& d : deps_.mdb->GetDevices(lock)) {
      known.insert(d->Address);
      known.insert(d->Address + d->Technology);
    }
  }
  velmkit::AddressRefusals refusals;
  std::vector<std::shared_ptr<db::Device>> added;
  for (const auto& device : *devices) {
    std::string address;
    std::string technology;
    {
      db::RecordLock lock(&deps_.mdb->records_mu());
      address = device->Address;
      technology = device->Technology;
    }
    if (!refusals.Admit(address)) continue;
    if (known.count(address + technology)) continue;
    added.push_back(device);
  }
  WarnRefused(refusals);
  if (added.empty()) return util::Status::OK();
  // All the new devices in one write.
  std::vector<util::Status> stored;
  {
    db::RecordLock lock(&deps_.mdb->records_mu());
    for (const auto& device : added) Complete(*device);
    stored = deps_.mdb->AddDevices(lock, added);
  }
  for (size_t i = 0; i < added.size(); ++i) {
    if (!stored[i].ok()) return util::Status::Wrap("failed to load devices", stored[i]);
    std::string json;
    {
      db::RecordLock lock(&deps_.mdb->records_mu());
      if (deps_.availability != nullptr) deps_.availability->Note(*added[i]);
      json = db::DeviceToJSONText(*added[i]);
    }
    EngineLog().Infof("Added out of sync device [%s] from nexus.", json.c_str());
  }
  return util::Status::OK();
}

void LoadNexusDevices::Complete(db::Device& d) {
  d.MonOpStatus = std::string(db::kMonOpWaitForContact);
  d.ActiveRules = db::NewActiveRules();
  d.BatteryLevel = 0;
  d.MonitoringType = ResolveMonitoringType(deps_.config, d);
  d.WakeupInterval = HubCoreWakeupInterval(d.PowerSource, d.MonitoringType);
  d.HealthIndex = 0;
  d.Name = d.ProductHash + ":" + d.Address;
  d.Status = std::string(db::kStatusOnline);
  d.PreviousStatus = std::string(db::kStatusOnline);
  d.IsCoverRemoved = false;
  d.HavePowerOutage = false;
  // Without it a battery device would count as silent since ever and be
  // declared lost at the first check.
  d.LastContact = deps_.clock->Now();
}

}  // namespace waryfox::engine::actions
