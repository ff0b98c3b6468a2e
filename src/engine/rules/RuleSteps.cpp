/*
 * Holds the steps that several rules share. DeviceOfTopic is the main path: it takes the service
 * address from the topic, lets the caller's derive function shorten it, and looks the result up,
 * with a separate error for each stage.
 */
#include "engine/rules/RuleSteps.h"

#include <algorithm>

namespace waryfox::engine::rules {

namespace {

// True for an empty view too, which is how a message without an address is caught.
bool IsBlank(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

}  // namespace

void NoteRecovery(const RuleCommon& common, db::Device& device) {
  if (device.Status != db::kStatusOffline) return;
  device.LastRecovery = common.clock()->Now();
  common.MarkChanged(device);
}

std::string NotReportedFor(util::Duration silence) {
  return "Device has not reported for more than [" + util::FormatDuration(silence) + "]";
}

std::string NodeBeforeUnderscore(std::string_view service_address) {
  // Without an underscore, find gives npos and substr keeps the whole address; "_0" gives an empty
  // string, which DeviceOfTopic rejects.
  return std::string(service_address.substr(0, service_address.find('_')));
}

std::string WithoutZeroSuffixes(std::string_view service_address) {
  std::string out;
  out.reserve(service_address.size());
  for (size_t i = 0; i < service_address.size(); ++i) {
    // On the last character compare sees a single character, which cannot equal "_0". The match is
    // on two characters only, so 12_01 becomes 121.
    if (service_address.compare(i, 2, "_0") == 0) {
      ++i;
      continue;
    }
    out.push_back(service_address[i]);
  }
  return out;
}

util::Result<DevicePtr> DeviceOfTopic(const db::RecordLock& held, const velmkit::Message& message,
                                      db::MonDB& mdb, std::string (*derive)(std::string_view)) {
  std::string_view service_address;
  if (message.Addr) service_address = message.Addr->ServiceAddress;
  if (IsBlank(service_address)) {
    return util::Status::Error("can not detect device address from topic address " + message.Topic);
  }
  std::string address = derive(service_address);
  if (IsBlank(address)) return util::Status::Error("message do not contain device address ");
  // A service address that is not blank can only have come from Addr, so Addr is set here.
  DevicePtr device = mdb.GetDeviceByAddress(held, address, message.Addr->ResourceName);
  if (!device) {
    return util::Status::Error("device with address " + address + " could not be found ");
  }
  return device;
}

}  // namespace waryfox::engine::rules
