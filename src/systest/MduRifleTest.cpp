/*
 * Tests smoke sensors by sending each a siren "off" command and timing the reports that come back.
 * Run copies the sensor list, resets the state under mu_, starts a listener thread, sends the
 * commands and waits on ended_cv_. The listener feeds reports to HandleReport, which updates
 * stat_records_ and the counters. Whichever thread first calls DecideEnd fixes the outcome, and
 * Run joins the listener before it builds the report. Where the records lock and mu_ are held
 * together, the records lock is taken first.
 */
#include "systest/MduRifleTest.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "db/RecordMutex.h"
#include "systest/SystestLog.h"
#include "velmkit/DeviceAddress.h"

namespace waryfox::systest {
namespace {

constexpr const char* kAcSmoke = "ac_climax_smoke";
constexpr const char* kBattSmoke = "flir_climax_smoke";

// Decides which devices are under test; the rest count only towards the total number of nodes.
bool IsSmokeSensor(const std::string& monitoring_type) {
  return monitoring_type == kAcSmoke || monitoring_type == kBattSmoke;
}

// A 32-bit float as JSON in its shortest form ("0.1", "3"), as it would be
// written from the float itself rather than from a widened double.
nlohmann::ordered_json FloatJSON(float f) {
  // Whole numbers become integers, so 3.0f is written as 3. The limit of 1e15 keeps the cast well
  // inside int64_t.
  if (std::isfinite(f) && f == std::floor(f) && std::fabs(f) < 1e15f) {
    return static_cast<int64_t>(f);
  }
  // Goes through text on purpose: 0.1f prints as "0.1" and parses to the double 0.1, while a
  // direct cast would give 0.10000000149.
  return std::stod(fmt::format("{}", f));
}

// FloatJSON's value written straight into `w`.
void WriteFloat(velmkit::JsonWriter& w, float f) {
  // Must stay the same test as in FloatJSON, or the two forms of the report would differ.
  if (std::isfinite(f) && f == std::floor(f) && std::fabs(f) < 1e15f) {
    return w.Int(static_cast<int64_t>(f));
  }
  w.Double(std::stod(fmt::format("{}", f)));
}

std::string TimeText(const util::Time& t) { return t.FormatRFC3339(); }

}  // namespace

// Cuts to whole milliseconds before dividing: 1,234,900 microseconds become 1234 ms and then
// 1.234.
float SecondsOf(util::Duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return static_cast<float>(ms) / 1000.0f;
}

// ordered_json keeps the keys in the order of these assignments. LastRoute is written as null for
// every record, and cmdTime and respTime are left out.
nlohmann::ordered_json StatRecordToJSON(const StatRecord& record) {
  nlohmann::ordered_json j;
  j["SeqNumber"] = record.SeqNumber;
  j["NodeId"] = record.NodeId;
  j["DeltaTime"] = FloatJSON(record.DeltaTime);
  j["ElapsedTime"] = FloatJSON(record.ElapsedTime);
  j["Status"] = record.Status;
  j["LastRoute"] = nullptr;
  return j;
}

nlohmann::ordered_json RifleTestReportToJSON(const RifleTestReport& report) {
  nlohmann::ordered_json j;
  // Unset Devices become null, while a set but empty list becomes []; readers can tell the two
  // apart.
  if (report.Devices) {
    j["Devices"] = nlohmann::ordered_json::array();
    for (const StatRecord& r : *report.Devices) j["Devices"].push_back(StatRecordToJSON(r));
  } else {
    j["Devices"] = nullptr;
  }
  j["BackNoiseRssiCh1"] = report.BackNoiseRssiCh1;
  j["BackNoiseRssiCh2"] = report.BackNoiseRssiCh2;
  j["Status"] = report.Status;
  j["Errors"] = report.Errors;
  j["ElapsedTime"] = FloatJSON(report.ElapsedTime);
  j["NumOfHealthyDev"] = report.NumOfHealthyDev;
  j["NumOfUnhealthyDev"] = report.NumOfUnhealthyDev;
  j["TotalNodes"] = report.TotalNodes;
  j["TotalTestedNodes"] = report.TotalTestedNodes;
  j["TotalBattTestedNodes"] = report.TotalBattTestedNodes;
  j["TotalAcTestedNodes"] = report.TotalAcTestedNodes;
  j["StartTime"] = report.StartTime;
  j["StopTime"] = report.StopTime;
  return j;
}

// Streams the same members in the same order as RifleTestReportToJSON, without building a tree
// first. A field added to one must be added to the other.
void WriteRifleTestReportJSON(velmkit::JsonWriter& w, const RifleTestReport& report) {
  w.BeginObject();
  w.Key("Devices");
  if (report.Devices) {
    w.BeginArray();
    for (const StatRecord& r : *report.Devices) {
      w.BeginObject();
      w.Member("SeqNumber", r.SeqNumber);
      w.Member("NodeId", r.NodeId);
      w.Key("DeltaTime");
      WriteFloat(w, r.DeltaTime);
      w.Key("ElapsedTime");
      WriteFloat(w, r.ElapsedTime);
      w.Member("Status", r.Status);
      w.Key("LastRoute");
      w.Null();
      w.EndObject();
    }
    w.EndArray();
  } else {
    w.Null();
  }
  w.Member("BackNoiseRssiCh1", report.BackNoiseRssiCh1);
  w.Member("BackNoiseRssiCh2", report.BackNoiseRssiCh2);
  w.Member("Status", report.Status);
  w.Member("Errors", report.Errors);
  w.Key("ElapsedTime");
  WriteFloat(w, report.ElapsedTime);
  w.Member("NumOfHealthyDev", report.NumOfHealthyDev);
  w.Member("NumOfUnhealthyDev", report.NumOfUnhealthyDev);
  w.Member("TotalNodes", report.TotalNodes);
  w.Member("TotalTestedNodes", report.TotalTestedNodes);
  w.Member("TotalBattTestedNodes", report.TotalBattTestedNodes);
  w.Member("TotalAcTestedNodes", report.TotalAcTestedNodes);
  w.Member("StartTime", report.StartTime);
  w.Member("StopTime", report.StopTime);
  w.EndObject();
}

MduRifleTest::MduRifleTest(db::MonDB* mdb, velmkit::Bus* bus, util::Clock* clock)
    : mdb_(mdb), bus_(bus), clock_(clock) {}

std::unique_ptr<MduRifleTest> NewMduRifleTest(db::MonDB* mdb, velmkit::Bus* bus,
                                              util::Clock* clock) {
  return std::make_unique<MduRifleTest>(mdb, bus, clock);
}

// `held` shows that the caller has the records lock. The count is taken afresh, so it can differ
// from the sensors a run started with if devices were added or removed since.
MduRifleTest::Counts MduRifleTest::CountDevices(const db::RecordLock& held) {
  Counts counts;
  auto devices = mdb_->GetDevices(held);
  counts.all = static_cast<int>(devices.size());
  for (const auto& d : devices) {
    if (IsSmokeSensor(d->MonitoringType)) counts.smoke++;
  }
  return counts;
}

// Reads offline_dev_list_, so the caller must hold mu_. Two entries give "[12 15]", none gives
// "[]".
std::string MduRifleTest::OfflineListText() {
  std::string text = "[";
  for (size_t i = 0; i < offline_dev_list_.size(); ++i) {
    if (i > 0) text += " ";
    text += offline_dev_list_[i];
  }
  return text + "]";
}

// Call with mu_ held. The first caller sets the status and wakes Run; later calls change nothing
// and return false, so a time-out that comes just after "done" cannot overwrite it.
bool MduRifleTest::DecideEnd(const std::string& status) {
  if (end_decided_) return false;
  end_decided_ = true;
  status_ = status;
  ended_cv_.SignalAll();
  return true;
}

// Blocks until the test has ended. Time-outs are in seconds, and 0 selects a default. A call
// during a running test returns that test's report so far and leaves its state alone.
RifleTestReport MduRifleTest::Run(int global_timeout, int no_activity_timeout, int mode,
                                  std::stop_token stop) {
  // The sensors under test and the totals come from one snapshot of the list.
  std::vector<Sensor> sensors;
  Counts counts;
  {
    db::RecordLock lock(&mdb_->records_mu());
    auto devices = mdb_->GetDevices(lock);
    counts.all = static_cast<int>(devices.size());
    for (const auto& d : devices) {
      if (!IsSmokeSensor(d->MonitoringType)) continue;
      // Copies what the run needs, so the commands can be sent later without the records lock.
      sensors.push_back(Sensor{d->Address, d->Status, d->MonitoringType});
    }
    counts.smoke = static_cast<int>(sensors.size());
  }

  util::Duration global_wait;
  util::Duration no_activity_wait;
  // Local to this call, so the sending loop reads it without mu_; a record's Status would not do,
  // as the listener may change it meanwhile.
  std::vector<bool> skipped(sensors.size());
  // Shared because the listener thread holds its own reference to the channel.
  auto stream = std::make_shared<velmkit::MessageCh>(kChannelSize, clock_);
  {
    util::MutexLock lock(&mu_);
    // Checking for a running test and switching to "running" is one step.
    if (status_ == "running") {
      SystestLog().Infof("One test is already running");
      return BuildReport(false, counts);
    }
    mode_ = mode;
    status_ = "running";
    end_decided_ = false;
    SystestLog().Infof(
        "-----Starting Rifle test , global timeout = %d , no activity timeout = %d , mode = %d "
        "-------",
        global_timeout, no_activity_timeout, mode);
    total_devices_ = counts.smoke;
    SystestLog().Infof("Starting Rifle test ,number of devices under test = %d", total_devices_);
    // Record i belongs to sensors[i] and skipped[i]. The order must not change during the run,
    // because the sending loop writes by index.
    stat_records_ = std::vector<StatRecord>(sensors.size());
    processed_counter_ = seq_counter_ = success_counter_ = 0;
    ac_tested_devices_ = batt_tested_devices_ = 0;
    start_time_ = last_event_time_ = clock_->Now();
    // Every record names its sensor and has its status from the start, so a
    // report asked for while the commands go out shows no empty record.
    for (size_t i = 0; i < sensors.size(); ++i) {
      const Sensor& sensor = sensors[i];
      if (sensor.monitoring_type == kAcSmoke) ac_tested_devices_++;
      if (sensor.monitoring_type == kBattSmoke) batt_tested_devices_++;
      StatRecord& record = (*stat_records_)[i];
      record.NodeId = sensor.address;
      record.cmdTime = start_time_;
      // Mode 1 skips the sensors on the offline list kept from earlier runs, mode 2 those whose
      // stored status is "offline". Other modes skip none.
      bool skip = (mode_ == 1 && std::find(offline_dev_list_.begin(), offline_dev_list_.end(),
                                           sensor.address) != offline_dev_list_.end()) ||
                  (mode_ == 2 && sensor.status == "offline");
      skipped[i] = skip;
      if (skip) {
        record.Status = "offline";
        // A skipped sensor counts as settled from the start, so the run can end without it: with 5
        // sensors and 2 skipped, the counter starts at 2 and three answers bring it to 5.
        processed_counter_++;
      } else {
        record.Status = "waiting";
      }
    }
    // Scales with all smoke sensors, skipped ones included. With no sensors the default is 0 and
    // the deadline is already reached.
    if (global_timeout == 0) global_timeout = kDefaultSecondsPerSensor * counts.smoke;
    if (no_activity_timeout == 0) no_activity_timeout = kDefaultNoActivitySeconds;
    global_timeout_ = global_timeout;
    no_activity_timeout_ = no_activity_timeout;
    global_wait = std::chrono::seconds(global_timeout);
    no_activity_wait = std::chrono::seconds(no_activity_timeout);
  }
  // Uses the monotonic clock, so a change of the wall clock does not move the deadline. The time
  // spent sending commands counts against it.
  util::Duration deadline = clock_->Monotonic() + global_wait;
  // Registered before the first command goes out, so that a quick answer is not missed.
  bus_->RegisterChannelWithFilter(kChannelName, stream,
                                  velmkit::VelmFilter{"pt:j1/mt:evt/rt:dev/rn:zw/+/sv:siren_ctrl/+",
                                                      "siren_ctrl", "evt.mode.report"});

  // Declared outside the try block so that the handler below can still stop and join it.
  std::jthread listener;
  try {
    listener = std::jthread([this, stream, no_activity_wait](std::stop_token listener_stop) {
      StartListener(stream, no_activity_wait, listener_stop);
    });
    // Passes a service stop on to the listener, which would otherwise sit out its wait. It refers
    // to `listener`, so it must be destroyed first; the try block's scope sees to that.
    std::stop_callback stop_listener(stop, [&listener] { listener.request_stop(); });

    {
      util::MutexLock lock(&mu_);
      SystestLog().Debugf("<tst_rifle> Offline device list before : %s", OfflineListText().c_str());
    }
    for (size_t i = 0; i < sensors.size(); ++i) {
      if (skipped[i]) continue;  // no command
      {
        // Overwrites the provisional start time, so ElapsedTime runs from this sensor's own
        // command. The lock ends before the publish, leaving the listener free to handle answers
        // in between.
        util::MutexLock lock(&mu_);
        (*stat_records_)[i].cmdTime = clock_->Now();
      }
      (void)SendTestSignal(sensors[i].address);  // an unsent command ends as "timeout"
    }

    // The end is decided once: by the listener (all settled, no activity) or
    // here at the global time-out (or the service stop), whichever is first.
    mu_.Lock();
    (void)clock_->WaitUntil(ended_cv_, &mu_, deadline, stop,
                            [this]() NO_THREAD_SAFETY_ANALYSIS { return end_decided_; });
    // Does nothing if the listener has already decided; otherwise the wait ended by the deadline
    // or the stop.
    DecideEnd("global_timeout");
    // Must be released before the join: the listener takes mu_ on its way out, and the two threads
    // would wait for each other.
    mu_.Unlock();
    listener.request_stop();
    listener.join();
  } catch (const std::exception& e) {
    // Not joinable if starting the thread is what threw.
    if (listener.joinable()) {
      listener.request_stop();
      listener.join();
    }
    SystestLog().Errorf("<tst_rifle> recovered from Run%s", e.what());
    return RifleTestReport{};
  }

  SystestLog().Infof("<tst_rifle> Rifle test completed.Sending report");
  {
    // Counts again because devices may have changed during the run. The records lock is released
    // before mu_ is taken.
    db::RecordLock records(&mdb_->records_mu());
    counts = CountDevices(records);
  }
  util::MutexLock lock(&mu_);
  // A mode 1 run leaves the list alone, so repeated mode 1 runs skip the same sensors. Other modes
  // rebuild it from every record that is not "ok", skipped sensors included.
  if (mode_ != 1) {
    offline_dev_list_.clear();
    for (const StatRecord& r : *stat_records_) {
      if (r.Status != "ok") offline_dev_list_.push_back(r.NodeId);
    }
  }
  SystestLog().Debugf("<tst_rifle> Offline device list after : %s", OfflineListText().c_str());
  stop_time_ = clock_->Now();
  // Done after the join, when this run's listener can no longer turn a "waiting" record into "ok".
  // Skipped sensors keep "offline".
  for (StatRecord& r : *stat_records_) {
    if (r.Status == "waiting") r.Status = "timeout";
  }
  return BuildReport(false, counts);
}

// Each pass starts a new wait, so `no_activity` measures the silence since the last message of
// whatever kind, even an unexpected one.
void MduRifleTest::StartListener(std::shared_ptr<velmkit::MessageCh> stream,
                                 util::Duration no_activity, std::stop_token stop) {
  while (true) {
    SystestLog().Debugf("<tst_rifle> Waiting for message ...");
    std::shared_ptr<const velmkit::Message> msg;
    util::RecvStatus st = stream->ReceiveFor(&msg, no_activity, stop);
    if (st == util::RecvStatus::kOk) {
      if (msg && msg->Payload && msg->Payload->Type == "evt.mode.report" &&
          msg->Payload->Service == "siren_ctrl") {
        // True means that the run is over, either by this report or by an earlier decision.
        if (HandleReport(*msg)) break;
      } else {
        SystestLog().Debugf("<tst_rifle> Unexpected report type");
      }
      continue;
    }
    if (st == util::RecvStatus::kTimeout) {
      SystestLog().Debugf("Single report time out");
      util::MutexLock lock(&mu_);
      DecideEnd("done_no_op_timeout");
      break;
    }
    // Stopped: the run ended at the global time-out or the service stop.
    util::MutexLock lock(&mu_);
    // Has no effect when Run decided first; it matters when a service stop reaches this thread
    // before Run wakes.
    DecideEnd("global_timeout");
    break;
  }
  {
    util::MutexLock lock(&mu_);
    // Turns the interim status into the final one. Run joins this thread before building its
    // report, so its report has the final text, while Status() may briefly return
    // "global_timeout".
    if (status_ == "global_timeout") status_ = "done_global_timeout";
  }
  // Unregistered before the close, so that the bus no longer has the channel when it shuts.
  bus_->UnregisterChannel(kChannelName);
  stream->Close();
  SystestLog().Debugf("Test finished");
}

// Returns whether the run has ended. Everything after the address is parsed happens under mu_, so
// a report is either counted in full before the end is decided or not at all.
bool MduRifleTest::HandleReport(const velmkit::Message& msg) {
  std::string node_id = msg.Addr ? msg.Addr->ServiceAddress : std::string();
  // Removes the first "_0", so "12_0" matches the record of sensor "12".
  if (auto pos = node_id.find("_0"); pos != std::string::npos) node_id.erase(pos, 2);
  SystestLog().Debugf("<tst_rifle> New report , node_id = %s", node_id.c_str());
  util::MutexLock lock(&mu_);
  if (end_decided_) return true;  // the run has ended: nothing more is counted
  util::Time now = clock_->Now();
  // Set before the sensor is looked up, so reports from unknown devices and repeats also extend
  // the report's ElapsedTime.
  last_event_time_ = now;
  auto it = std::find_if(stat_records_->begin(), stat_records_->end(),
                         [&](const StatRecord& r) { return r.NodeId == node_id; });
  if (node_id.empty() || it == stat_records_->end()) {
    SystestLog().Debugf("<tst_rifle> Unexpected device id = %s", node_id.c_str());
    return false;
  }
  if (it->Status == "ok") {
    // A sensor's answer counts once; a repeat only restarts the wait.
    SystestLog().Debugf("<tst_rifle> Repeated report , node_id = %s", node_id.c_str());
    return false;
  }
  // A skipped sensor may still report. It then becomes "ok" and counts as a success, but must not
  // be counted as processed twice.
  bool was_skipped = it->Status == "offline";
  seq_counter_++;
  it->ElapsedTime = SecondsOf(now.Sub(it->cmdTime));
  it->Status = "ok";
  it->SeqNumber = seq_counter_;
  it->respTime = now;
  // DeltaTime is the gap since the previous answer, or since the start for the first. Answers 2 s
  // and 3.5 s after the start give 2 and 1.5.
  util::Time previous = start_time_;
  if (seq_counter_ > 1) {
    const auto previous_seq = seq_counter_ - 1;
    // Sequence numbers are handed out once each, so at most one record matches.
    auto prev = std::find_if(stat_records_->begin(), stat_records_->end(),
                             [&](const StatRecord& r) { return r.SeqNumber == previous_seq; });
    if (prev != stat_records_->end()) previous = prev->respTime;
  }
  it->DeltaTime = SecondsOf(now.Sub(previous));
  success_counter_++;
  if (!was_skipped) processed_counter_++;  // a skipped sensor was settled already
  // Equality is enough because each sensor raises the counter once, either when skipped or on its
  // first answer.
  if (processed_counter_ == total_devices_) {
    SystestLog().Infof("Test completed successfully");
    DecideEnd("done");
    return true;
  }
  return false;
}

RifleTestReport MduRifleTest::GetTestReport(bool initial) {
  db::RecordLock records(&mdb_->records_mu());
  return GetTestReport(records, initial);
}

// For callers that already hold the records lock; taking mu_ second keeps the lock order.
RifleTestReport MduRifleTest::GetTestReport(const db::RecordLock& held, bool initial) {
  Counts counts = CountDevices(held);
  util::MutexLock lock(&mu_);
  return BuildReport(initial, counts);
}

// Call with mu_ held. The totals come from `counts`, the rest from the current or latest run.
RifleTestReport MduRifleTest::BuildReport(bool initial, Counts counts) {
  RifleTestReport report;
  report.TotalNodes = counts.all;
  report.TotalTestedNodes =
      counts.smoke - (mode_ == 1 ? static_cast<int>(offline_dev_list_.size()) : 0);
  // An initial report carries only the totals, "started" and the present time, so nothing of an
  // earlier run shows in it.
  if (initial) {
    report.Status = "started";
    report.StartTime = TimeText(clock_->Now());
    return report;
  }
  report.Status = status_;
  if (stat_records_) {
    std::vector<StatRecord> sorted = *stat_records_;  // sort a copy, not the records
    // Answered sensors come out in order of arrival. Those without an answer share their initial
    // number, and the stable sort keeps them in list order.
    std::stable_sort(sorted.begin(), sorted.end(), [](const StatRecord& a, const StatRecord& b) {
      return a.SeqNumber < b.SeqNumber;
    });
    report.Devices = std::move(sorted);
  }
  report.NumOfHealthyDev = success_counter_;
  // Whatever has not answered is unhealthy, including skipped sensors and, during a run, those
  // still waiting.
  report.NumOfUnhealthyDev = counts.smoke - success_counter_;
  report.TotalAcTestedNodes = ac_tested_devices_;
  report.TotalBattTestedNodes = batt_tested_devices_;
  report.StartTime = TimeText(start_time_);
  report.StopTime = TimeText(stop_time_);
  // Runs to the last report received, not to the stop time; with no reports it is 0, as both times
  // start equal.
  report.ElapsedTime = SecondsOf(last_event_time_.Sub(start_time_));
  return report;
}

// Run ignores the result: a sensor whose command could not be sent stays "waiting" and turns to
// "timeout" at the end.
util::Status MduRifleTest::SendTestSignal(const std::string& address) {
  auto addr = velmkit::DeviceServiceAddress("cmd", "zw", "siren_ctrl", address);
  if (!addr.ok()) {
    SystestLog().Errorf("<tst_rifle> Siren command not sent: %s", addr.status().message().c_str());
    return addr.status();
  }
  velmkit::VelmMessage msg = velmkit::NewStringMessage(
      "cmd.mode.set", "siren_ctrl", "off", std::nullopt, velmkit::Tags{"bulk"}, nullptr, clock_);
  return bus_->Publish(*addr, msg);
}

// Returns a copy made under mu_, so the caller can read it while a run rebuilds the list.
std::vector<std::string> MduRifleTest::OfflineDevices() {
  util::MutexLock lock(&mu_);
  return offline_dev_list_;
}

std::string MduRifleTest::Status() {
  util::MutexLock lock(&mu_);
  return status_;
}

}  // namespace waryfox::systest
