#include "db/BlindRecord.h"

#include <nlohmann/json.hpp>

namespace waryfox::db {

namespace {

util::Result<util::Time> TimeOf(const nlohmann::json& value, const std::string& what) {
  if (!value.is_string()) return util::Status::Error(what + " is not a time text");
  auto t = util::Time::ParseRFC3339(value.get<std::string>());
  if (!t.ok()) return util::Status::Wrap(what, t.status());
  return t;
}

}  // namespace

std::string EncodeBlindRecord(const BlindRecord& record) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["last_running"] = record.last_running.FormatRFC3339Nano();
  nlohmann::ordered_json periods = nlohmann::ordered_json::array();
  for (const BlindPeriod& p : record.periods) {
    periods.push_back({p.from.FormatRFC3339Nano(), p.to.FormatRFC3339Nano()});
  }
  out["blind"] = std::move(periods);
  return out.dump();
}

util::Result<BlindRecord> DecodeBlindRecord(std::string_view bytes) {
  nlohmann::json doc = nlohmann::json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) {
    return util::Status::Error("blind time record is not a JSON object");
  }
  if (!doc.contains("last_running") || !doc.contains("blind") || !doc["blind"].is_array()) {
    return util::Status::Error("blind time record lacks \"last_running\" or \"blind\"");
  }
  BlindRecord record;
  auto last = TimeOf(doc["last_running"], "last_running");
  if (!last.ok()) return last.status();
  record.last_running = *last;
  for (size_t i = 0; i < doc["blind"].size(); ++i) {
    const nlohmann::json& p = doc["blind"][i];
    const std::string what = "blind period " + std::to_string(i);
    if (!p.is_array() || p.size() != 2) {
      return util::Status::Error(what + " is not a pair of times");
    }
    auto from = TimeOf(p[0], what);
    if (!from.ok()) return from.status();
    auto to = TimeOf(p[1], what);
    if (!to.ok()) return to.status();
    if (to->Before(*from)) return util::Status::Error(what + " ends before it starts");
    record.periods.push_back({*from, *to});
  }
  return record;
}

void ShiftTimes(BlindRecord& record, util::Duration by) {
  if (!record.last_running.IsZero()) record.last_running = record.last_running.Add(by);
  for (BlindPeriod& p : record.periods) {
    p.from = p.from.Add(by);
    p.to = p.to.Add(by);
  }
}

}  // namespace waryfox::db
