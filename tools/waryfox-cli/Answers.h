// Answers: the service's answers and events as the command-line client
// reads them: device list rows, status rows, the siren sweep test report,
// alert events and service status reports. Each decoder takes the raw JSON
// text of the envelope's "val" and fails with a one-line reason when it is
// not what the service sends, so that an unreadable answer is reported, not
// printed half.
//
// Thread-safety: plain value types and pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "db/DeviceRecord.h"
#include "systest/MduRifleTest.h"
#include "util/Result.h"

namespace waryfox::cli {

// One device of "evt.wary_fox.device_list_report" or of the device report.
struct DeviceRow {
  std::string address;
  std::string technology;
  std::string status;
  std::string monitoring_type;
  std::string power_source;
  int64_t battery_level = 0;
  std::string last_battery_request;  // RFC 3339 texts as sent
  std::string last_battery_response;
  std::string last_contact;  // RFC 3339 text as sent
  int64_t minutes_since_contact = 0;
  std::vector<std::string> active_rules;  // names, sorted
};

// "evt.alert.sys_report".
struct AlertEvent {
  std::string name;
  std::string state;  // "open" or "closed"
  std::string event_id;
  std::string event_cor_id;
  std::string text;
  std::string device;  // payload "device_addr"
};

// "evt.service.status_report".
struct ServiceStatus {
  std::string service;
  std::string status;
  std::string error;
};

util::Result<std::vector<DeviceRow>> DecodeDeviceList(std::string_view val);
// The device report's value: {"devices": [...], "name": "device_sys_report"}.
util::Result<std::vector<DeviceRow>> DecodeDeviceReport(std::string_view val);
util::Result<db::DevicesStatusReport> DecodeStatusRows(std::string_view val);
util::Result<systest::RifleTestReport> DecodeSirenReport(std::string_view val);
util::Result<AlertEvent> DecodeAlertEvent(std::string_view val);
util::Result<ServiceStatus> DecodeServiceStatus(std::string_view val);

}  // namespace waryfox::cli
