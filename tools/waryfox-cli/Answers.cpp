/*
 * Decodes the JSON texts of the service's answers and events into plain structs, checking the
 * members it reads on the way. A decoder parses its text through Parse or ParseObject, then reads
 * members with the Get overloads, picked by the type of the target field. First folds those reads
 * into one status that names the place, such as "device 3". Errors travel back as a Result, so a
 * list with one bad row yields no rows at all. Nothing is kept between calls.
 */
#include "Answers.h"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace waryfox::cli {
namespace {

using nlohmann::json;
using util::Result;
using util::Status;

Result<json> Parse(std::string_view val) {
  // With exceptions off, malformed text comes back as a discarded value, which has to be tested
  // before anything else uses it.
  json j = json::parse(val, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return Status::Error("the value is not JSON");
  return j;
}

// Reads one member of `obj` into `out`; a missing or null member keeps the
// default unless `required`. A member of the wrong kind is an error.
Status Get(const json& obj, const char* key, std::string* out, bool required = false) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) {
    return required ? Status::Error(std::string("\"") + key + "\" is missing") : Status::OK();
  }
  // The kind is checked before `out` is written, so after an error the field still holds its
  // default.
  if (!it->is_string()) return Status::Error(std::string("\"") + key + "\" is not a text");
  *out = it->get<std::string>();
  return Status::OK();
}

Status Get(const json& obj, const char* key, int64_t* out, bool required = false) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) {
    return required ? Status::Error(std::string("\"") + key + "\" is missing") : Status::OK();
  }
  // A number written with a fraction, such as 5.0, is parsed as floating point and so refused,
  // even though its value is whole.
  if (!it->is_number_integer()) {
    return Status::Error(std::string("\"") + key + "\" is not a whole number");
  }
  *out = it->get<int64_t>();
  return Status::OK();
}

// Reads through the 64-bit overload and narrows after a range check: 3000000000 fits int64_t but
// is reported as out of range instead of being cut. A missing or null member sets *out to 0.
Status Get(const json& obj, const char* key, int* out) {
  int64_t v = 0;
  Status st = Get(obj, key, &v);
  if (!st.ok()) return st;
  if (v < INT32_MIN || v > INT32_MAX) {
    return Status::Error(std::string("\"") + key + "\" is out of range");
  }
  *out = static_cast<int>(v);
  return Status::OK();
}

Status Get(const json& obj, const char* key, float* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Status::OK();
  // Both 3 and 3.5 pass here, since JSON may write a whole value without a fraction.
  if (!it->is_number()) return Status::Error(std::string("\"") + key + "\" is not a number");
  *out = it->get<float>();
  return Status::OK();
}

// The first error of a list of reads, prefixed with where it happened.
Status First(std::initializer_list<Status> reads, const std::string& where) {
  // The reads have all run before this loop starts, in the order of the braced list. The first
  // failure wins, so a caller's order decides which member is named.
  for (const auto& st : reads) {
    if (!st.ok()) return Status::Error(where + ": " + st.message());
  }
  return Status::OK();
}

Result<DeviceRow> ReadDevice(const json& d, size_t index) {
  // Messages count from 1, so index 0 is "device 1".
  const std::string where = "device " + std::to_string(index + 1);
  if (!d.is_object()) return Status::Error(where + " is not an object");
  DeviceRow r;
  // Only the address is required; a device that lacks the other members still gives a row, with
  // defaults in their place.
  Status st =
      First({Get(d, "dev_address", &r.address, true), Get(d, "tech", &r.technology),
             Get(d, "status", &r.status), Get(d, "mon_type", &r.monitoring_type),
             Get(d, "power_source", &r.power_source), Get(d, "battery_level", &r.battery_level),
             Get(d, "last_contact", &r.last_contact),
             Get(d, "last_battery_request", &r.last_battery_request),
             Get(d, "last_battery_response", &r.last_battery_response),
             Get(d, "time_since_last_contact", &r.minutes_since_contact)},
            where);
  if (!st.ok()) return st;
  auto active = d.find("rules:active");
  // A missing or null member at either level means a device without active rules, while a value of
  // another kind is an error. Of the rules only the names, the keys of "rules", are kept.
  if (active != d.end() && !active->is_null()) {
    if (!active->is_object()) return Status::Error(where + ": \"rules:active\" is not an object");
    auto rules = active->find("rules");
    if (rules != active->end() && !rules->is_null()) {
      if (!rules->is_object()) return Status::Error(where + ": \"rules\" is not an object");
      for (const auto& [name, rule] : rules->items()) r.active_rules.push_back(name);
      std::sort(r.active_rules.begin(), r.active_rules.end());
    }
  }
  return r;
}

Result<std::vector<DeviceRow>> ReadDevices(const json& list) {
  if (!list.is_array()) return Status::Error("the device list is not an array");
  std::vector<DeviceRow> rows;
  for (size_t i = 0; i < list.size(); i++) {
    auto r = ReadDevice(list[i], i);
    // One unreadable device fails the whole list, so that no table is shown with a row silently
    // left out.
    if (!r.ok()) return r.status();
    rows.push_back(std::move(*r));
  }
  return rows;
}

Result<json> ParseObject(std::string_view val) {
  auto j = Parse(val);
  if (!j.ok()) return j.status();
  // Looking up a member in a value that is no object finds nothing, so without this check an array
  // would be reported as a missing member.
  if (!j->is_object()) return Status::Error("the value is not an object");
  return j;
}

}  // namespace

Result<std::vector<DeviceRow>> DecodeDeviceList(std::string_view val) {
  auto j = Parse(val);
  if (!j.ok()) return j.status();
  // The service writes an empty list as null.
  if (j->is_null()) return std::vector<DeviceRow>{};
  return ReadDevices(*j);
}

Result<std::vector<DeviceRow>> DecodeDeviceReport(std::string_view val) {
  auto j = ParseObject(val);
  if (!j.ok()) return j.status();
  auto it = j->find("devices");
  // Without "devices" the value is no device report, hence an error; null stands for an empty
  // list, as in DecodeDeviceList.
  if (it == j->end()) return Status::Error("\"devices\" is missing");
  if (it->is_null()) return std::vector<DeviceRow>{};
  return ReadDevices(*it);
}

Result<db::DevicesStatusReport> DecodeStatusRows(std::string_view val) {
  auto j = Parse(val);
  if (!j.ok()) return j.status();
  // An empty report may be null here too, which has to be caught before the array check would
  // refuse it.
  if (j->is_null()) return db::DevicesStatusReport{};
  if (!j->is_array()) return Status::Error("the status report is not an array");
  db::DevicesStatusReport rows;
  for (size_t i = 0; i < j->size(); i++) {
    const json& d = (*j)[i];
    const std::string where = "row " + std::to_string(i + 1);
    if (!d.is_object()) return Status::Error(where + " is not an object");
    db::DevicesStatus r;
    Status st = First({Get(d, "address", &r.Address, true), Get(d, "status", &r.Status),
                       Get(d, "tech", &r.Technology), Get(d, "power_source", &r.PowerSource),
                       Get(d, "monitoring_type", &r.MonitoringType)},
                      where);
    if (!st.ok()) return st;
    rows.push_back(std::move(r));
  }
  return rows;
}

Result<systest::RifleTestReport> DecodeSirenReport(std::string_view val) {
  auto j = ParseObject(val);
  if (!j.ok()) return j.status();
  systest::RifleTestReport r;
  // "Status" is the one required member; counts and times that are absent stay at their defaults.
  Status st =
      First({Get(*j, "Status", &r.Status, true), Get(*j, "Errors", &r.Errors),
             Get(*j, "ElapsedTime", &r.ElapsedTime), Get(*j, "NumOfHealthyDev", &r.NumOfHealthyDev),
             Get(*j, "NumOfUnhealthyDev", &r.NumOfUnhealthyDev),
             Get(*j, "TotalNodes", &r.TotalNodes), Get(*j, "TotalTestedNodes", &r.TotalTestedNodes),
             Get(*j, "TotalAcTestedNodes", &r.TotalAcTestedNodes),
             Get(*j, "TotalBattTestedNodes", &r.TotalBattTestedNodes),
             Get(*j, "StartTime", &r.StartTime), Get(*j, "StopTime", &r.StopTime)},
            "siren test report");
  if (!st.ok()) return st;
  auto devices = j->find("Devices");
  if (devices != j->end() && !devices->is_null()) {
    if (!devices->is_array()) return Status::Error("siren test report: \"Devices\" is not a list");
    // Devices is created only when the report carries a list, which keeps an empty list apart from
    // an absent or null one.
    r.Devices.emplace();
    for (size_t i = 0; i < devices->size(); i++) {
      const json& d = (*devices)[i];
      const std::string where = "siren test record " + std::to_string(i + 1);
      if (!d.is_object()) return Status::Error(where + " is not an object");
      systest::StatRecord rec;
      st = First({Get(d, "SeqNumber", &rec.SeqNumber), Get(d, "NodeId", &rec.NodeId, true),
                  Get(d, "DeltaTime", &rec.DeltaTime), Get(d, "ElapsedTime", &rec.ElapsedTime),
                  Get(d, "Status", &rec.Status)},
                 where);
      // A record without its NodeId fails the whole report, and the message gives the record's
      // position.
      if (!st.ok()) return st;
      r.Devices->push_back(std::move(rec));
    }
  }
  return r;
}

Result<AlertEvent> DecodeAlertEvent(std::string_view val) {
  auto j = ParseObject(val);
  if (!j.ok()) return j.status();
  AlertEvent a;
  Status st = First({Get(*j, "name", &a.name, true), Get(*j, "state", &a.state, true),
                     Get(*j, "event_id", &a.event_id), Get(*j, "event_cor_id", &a.event_cor_id),
                     Get(*j, "text", &a.text)},
                    "alert");
  if (!st.ok()) return st;
  // AlertWatch::OnAlert treats any state but "open" as a close, so a third state has to be stopped
  // here or it would be printed as CLOSED.
  if (a.state != "open" && a.state != "closed") {
    return Status::Error("alert: unknown state \"" + a.state + "\"");
  }
  auto payload = j->find("payload");
  // A payload that is missing or no object leaves the device empty, which AlertWatch shows as "-".
  // A device_addr that is present but not a text still fails the event.
  if (payload != j->end() && payload->is_object()) {
    st = First({Get(*payload, "device_addr", &a.device)}, "alert payload");
    if (!st.ok()) return st;
  }
  return a;
}

Result<ServiceStatus> DecodeServiceStatus(std::string_view val) {
  auto j = ParseObject(val);
  if (!j.ok()) return j.status();
  ServiceStatus s;
  // Only "status" is required, because Resync judges its outcome by it.
  Status st = First({Get(*j, "service", &s.service), Get(*j, "status", &s.status, true),
                     Get(*j, "error", &s.error)},
                    "status report");
  if (!st.ok()) return st;
  return s;
}

}  // namespace waryfox::cli
