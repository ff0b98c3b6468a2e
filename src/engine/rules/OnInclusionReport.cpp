/*
 * Creates a device record from an adapter's inclusion report. Execute reads the fields from the
 * value map, refuses unusable addresses, skips devices already known, and then fills in a new
 * record and hands it to the database. The starting values are chosen so that the checking loop's
 * rules can take the device over from there.
 */
#include "engine/rules/OnInclusionReport.h"

#include "engine/AvailabilityPublisher.h"
#include "engine/EngineLog.h"
#include "engine/RuleRegistry.h"
#include "engine/actions/NodeList.h"
#include "velmkit/DeviceAddress.h"

namespace waryfox::engine {
namespace {

// True for an empty string as well, since the search then finds nothing.
bool Blank(const std::string& s) { return s.find_first_not_of(" \t\n\v\f\r") == std::string::npos; }

}  // namespace

bool OnInclusionReport::IsMatch(const db::RecordLock& /*held*/, const MessagePtr& message) {
  return message->Payload && message->Payload->Type == "evt.thing.inclusion_report";
}

util::Status OnInclusionReport::Execute(const db::RecordLock& held, const MessagePtr& message) {
  // Taken before the value is parsed, so the logged duration includes the parsing.
  util::Duration started = common().clock()->Monotonic();
  auto [value_map, st] = common().ToValueMap(*message);
  if (!st.ok()) return st;
  std::string address = util::ExtractFromValueMap(value_map, "address");
  std::string technology = util::ExtractFromValueMap(value_map, "comm_tech");
  std::string product_hash = util::ExtractFromValueMap(value_map, "product_hash");
  std::string power_source = util::ExtractFromValueMap(value_map, "power_source");
  // Address and technology together are the lookup key below, so a report without either ends
  // before the database is touched.
  if (Blank(address) || Blank(technology)) {
    return util::Status::Error("device address or technology is empty");
  }
  // A refused address is logged as a warning and the rule still succeeds; only the blank fields
  // above count as an error.
  if (util::Status refused = velmkit::CheckDeviceAddress(address); !refused.ok()) {
    EngineLog().Warnf("%s: %s; no device added", RuleCommon::SourceOf(*message).c_str(),
                      refused.message().c_str());
    return util::Status::OK();
  }
  EngineLog().Debugf("Executing [ %s ] for device %s start", name().c_str(), address.c_str());
  // Logs from its destructor, so each return after this point reports its duration, including the
  // one for a known device. The returns above leave before it exists and log no completion.
  struct Completion {
    const OnInclusionReport& rule;
    util::Duration started;
    ~Completion() {
      EngineLog().Debugf(
          "Executing [ %s ] complete at %s", rule.name().c_str(),
          util::FormatDuration(rule.common().clock()->Monotonic() - started).c_str());
    }
  } completion{*this, started};

  db::MonDB& mdb = common().mdb();
  // The same address under another technology is not a match and becomes a device of its own.
  if (DevicePtr known = mdb.GetDeviceByAddress(held, address, technology)) {
    EngineLog().Warnf("Incl report , but devices %s already in DB %d. Skipping.",
                      known->Address.c_str(), known->ID);
    return util::Status::OK();
  }
  auto device = std::make_shared<db::Device>();
  device->Address = address;
  device->Technology = technology;
  device->ProductHash = product_hash;
  device->PowerSource = power_source;
  device->WakeupInterval =
      actions::ParseWakeupInterval(util::ExtractFromValueMap(value_map, "wakeup_interval"));
  // Must follow the assignments of PowerSource and WakeupInterval, from which the type is
  // resolved.
  device->MonitoringType = common().ResolveMonitoringType(*device);
  device->HealthIndex = 30;
  device->Status = std::string(db::kStatusOnline);
  // Equal to Status, so neither OnDeviceOnline nor OnDeviceOffline takes the new record for a
  // status change.
  device->PreviousStatus = std::string(db::kStatusOnline);
  // IsItTimeForPing accepts this state as well as idle, so the device can be pinged before it is
  // first heard from.
  device->MonOpStatus = std::string(db::kMonOpWaitForContact);
  device->ActiveRules = db::NewActiveRules();
  device->LastContact = common().clock()->Now();
  util::Status saved = mdb.AddDevice(held, device);
  if (!saved.ok()) {
    EngineLog().Errorf("Error while saving device %s into database. Error %s", address.c_str(),
                       saved.message().c_str());
  } else if (auto* availability = common().deps().availability) {
    // Reached only after a successful save, so the publisher is not told of a device the database
    // refused.
    availability->Note(*device);
  }
  EngineLog().Infof("New device added , device address = %s", device->Address.c_str());
  return util::Status::OK();
}

}  // namespace waryfox::engine
