// Ping and Battery: the two probes sent to a Z-Wave device. Ping asks the
// Z-Wave adapter to ping the node ("cmd.ping.send" on
// "pt:j1/mt:cmd/rt:ad/rn:zw/ad:1"): PingAttempt + 1, LastPing = now,
// MonOpStatus "pip". Battery asks the node's battery service for a level
// report ("cmd.lvl.get_report" on .../rn:zw/ad:1/sv:battery/ad:<addr>_0):
// BatteryReportAttempt + 1, LastBatteryRequest = now. The record changes
// (marked for the next sync) stay when the command cannot be sent.
//
// Thread-safety: one use by one task, which holds the record lock of the
// device; publishing hands the envelope to the transport without waiting.
// The count of commands sent is kept per thread.
#pragma once

#include <string>

#include "engine/actions/DeviceAction.h"
#include "velmkit/Address.h"
#include "velmkit/VelmMessage.h"

namespace waryfox::engine::actions {

// The shared steps: change the record, log, build and publish.
class ProbeAction : public DeviceAction {
 public:
  util::Status ExecuteOn(db::Device& device) REQUIRES(db::kRecords);

  // Commands this thread has tried to send so far (whether or not the
  // publish succeeded): the checking loop compares it around a rule to know
  // whether the rule went over the radio.
  static uint64_t SentOnThisThread();

 protected:
  using DeviceAction::DeviceAction;
  // "ping" or "battery".
  virtual const char* Word() const = 0;
  // Applies the record changes; returns the attempt counter after them.
  virtual int32_t Change(db::Device& device) REQUIRES(db::kRecords) = 0;
  virtual util::Result<velmkit::Address> Topic(const db::Device& device) REQUIRES(db::kRecords) = 0;
  virtual velmkit::VelmMessage Command(const db::Device& device) REQUIRES(db::kRecords) = 0;
};

class Ping : public ProbeAction {
 public:
  explicit Ping(const Dependencies& deps) : ProbeAction(deps) {}

 private:
  const char* Word() const override { return "ping"; }
  int32_t Change(db::Device& device) REQUIRES(db::kRecords) override;
  util::Result<velmkit::Address> Topic(const db::Device& device) REQUIRES(db::kRecords) override;
  velmkit::VelmMessage Command(const db::Device& device) REQUIRES(db::kRecords) override;
};

class Battery : public ProbeAction {
 public:
  explicit Battery(const Dependencies& deps) : ProbeAction(deps) {}

 private:
  const char* Word() const override { return "battery"; }
  int32_t Change(db::Device& device) REQUIRES(db::kRecords) override;
  util::Result<velmkit::Address> Topic(const db::Device& device) REQUIRES(db::kRecords) override;
  velmkit::VelmMessage Command(const db::Device& device) REQUIRES(db::kRecords) override;
};

}  // namespace waryfox::engine::actions
