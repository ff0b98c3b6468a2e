/*
 * Sends one probe in a fixed order: the topic is derived first, then the record is marked and
 * changed, then the command is built and published. Subclass hooks supply the word, the record
 * change, the topic and the command, so Ping and Battery differ only there. The caller holds the
 * record lock throughout.
 */
#include "engine/actions/ProbeAction.h"

#include "engine/EngineLog.h"
#include "metrics/ServiceMetrics.h"
#include "util/Time.h"
#include "velmkit/DeviceAddress.h"

namespace waryfox::engine::actions {

namespace {
constexpr std::string_view kZWaveAdapterTopic = "pt:j1/mt:cmd/rt:ad/rn:zw/ad:1";
// Being thread-local, it needs no atomic, and a caller comparing two readings sees only the sends
// of its own thread.
thread_local uint64_t sent_on_this_thread = 0;
}  // namespace

uint64_t ProbeAction::SentOnThisThread() { return sent_on_this_thread; }

util::Status ProbeAction::ExecuteOn(db::Device& d) {
  util::Duration start = clock_->Monotonic();
  auto& log = EngineLog();
  // A device whose address would not make a sound topic or command is left
  // as it is: no attempt is counted and nothing is published.
  auto topic = Topic(d);
  if (!topic.ok()) {
    log.Errorf("Failed convert velm string address to topic address: Error: +%s",
               topic.status().message().c_str());
    return topic.status();
  }
  MarkChanged(*mdb_, availability_, d);
  // The count is taken after the increment: a device with PingAttempt 2 logs attempt 3 and keeps 3
  // even if the publish below fails.
  int32_t attempt = Change(d);
  log.Debugf("Executing [ %s ] at attempt [ %d ] for device %s start", Word(), attempt,
             d.Address.c_str());
  // Passes the status through unchanged; the guard spares the clock read and the formatting when
  // debug output is off.
  auto complete = [&](util::Status st) REQUIRES(db::kRecords) {
    if (DebugEnabled()) {
      log.Debugf("Executing [ %s ] at attempt [ %d ]  for device %s complete at %s", Word(),
                 attempt, d.Address.c_str(),
                 util::FormatDuration(clock_->Monotonic() - start).c_str());
    }
    return st;
  };
  // A device refused for its address returned earlier, so it does not count as a send.
  ++sent_on_this_thread;
  util::Status st = velm_->Publish(*topic, Command(d));
  if (!st.ok()) {
    log.Errorf("MQTT publish error: %s", st.message().c_str());
  } else if (metrics_) {
    metrics_->probes_sent->With({Word()})->Inc();
  }
  return complete(st);
}

int32_t Ping::Change(db::Device& d) {
  d.PingAttempt++;
  d.LastPing = clock_->Now();
  d.MonOpStatus = db::kMonOpPingInProgress;
  return d.PingAttempt;
}

// The topic is the same for every node, so the address has to be checked separately here.
util::Result<velmkit::Address> Ping::Topic(const db::Device& d) {
  // The address travels as the command's value.
  if (util::Status st = velmkit::CheckDeviceAddress(d.Address); !st.ok()) return st;
  return velmkit::NewAddressFromString(kZWaveAdapterTopic);
}

velmkit::VelmMessage Ping::Command(const db::Device& d) {
  return velmkit::NewStringMessage("cmd.ping.send", "zwave-ad", d.Address, std::nullopt,
                                   std::nullopt, nullptr, clock_);
}

int32_t Battery::Change(db::Device& d) {
  d.BatteryReportAttempt++;
  d.LastBatteryRequest = clock_->Now();
  return d.BatteryReportAttempt;
}

// Here the address is part of the topic itself, so a failure to build it makes ExecuteOn return
// before the record changes.
util::Result<velmkit::Address> Battery::Topic(const db::Device& d) {
  return velmkit::DeviceServiceAddress("cmd", "zw", "battery", d.Address);
}

velmkit::VelmMessage Battery::Command(const db::Device& /*device*/) {
  return velmkit::NewStringMessage("cmd.lvl.get_report", "battery", "", std::nullopt, std::nullopt,
                                   nullptr, clock_);
}

}  // namespace waryfox::engine::actions
