// MduRifleTest: the siren sweep test. A run sends every smoke sensor of the
// database ("ac_climax_smoke", "flir_climax_smoke") the siren command, listens
// for their mode reports, and records for each sensor the order and latency
// of its answer. A run ends exactly once: when every sensor under test is
// settled ("done"), when no report came within the no-activity time-out
// ("done_no_op_timeout"), or at the global time-out ("done_global_timeout");
// the final report is built after the run's listener has stopped. The sensors
// that did not answer are remembered for a later run in mode 1.
//
// One instance serves the service's whole life; one run at a time.
// Thread-safety: safe from any thread. One lock covers the test's state;
// reports are built from a copy taken under it. The device records are read
// under MonDB's record lock, never while this test's lock is held.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/Device.h"
#include "db/MonDB.h"
#include "util/Clock.h"
#include "util/Mutex.h"
#include "util/Time.h"
#include "velmkit/Bus.h"
#include "velmkit/JsonWriter.h"
#include "velmkit/Message.h"

namespace waryfox::systest {

// One smoke sensor of a run.
struct StatRecord {
  int SeqNumber = 0;      // order of arrival of its report, from 1; 0: none
  std::string NodeId;     // the device's Address
  util::Time cmdTime;     // when the command was about to be sent
  util::Time respTime;    // when its report was matched
  float DeltaTime = 0;    // s since the previous report (the run's start for the first)
  float ElapsedTime = 0;  // s from cmdTime to the report
  std::string Status;     // "waiting", "offline", "ok" or "timeout"
};

struct RifleTestReport {
  std::optional<std::vector<StatRecord>> Devices;  // null: initial report, or no run yet
  int BackNoiseRssiCh1 = 0;
  int BackNoiseRssiCh2 = 0;
  std::string Status;
  std::string Errors;
  float ElapsedTime = 0;
  int NumOfHealthyDev = 0;
  int NumOfUnhealthyDev = 0;
  int TotalNodes = 0;
  int TotalTestedNodes = 0;
  int TotalBattTestedNodes = 0;
  int TotalAcTestedNodes = 0;
  std::string StartTime;
  std::string StopTime;
};

// The JSON forms (keys in field order; "LastRoute" is always null).
nlohmann::ordered_json StatRecordToJSON(const StatRecord& record);
nlohmann::ordered_json RifleTestReportToJSON(const RifleTestReport& report);
// The same text as writing RifleTestReportToJSON's value, straight into `w`
// without a document tree. A float with no JSON form (NaN) leaves w.ok() false.
void WriteRifleTestReportJSON(velmkit::JsonWriter& w, const RifleTestReport& report);
// Seconds of d as a 32-bit float from whole milliseconds.
float SecondsOf(util::Duration d);

class MduRifleTest {
 public:
  static constexpr const char* kChannelName = "rifle_test";
  static constexpr int kChannelSize = 20;
  static constexpr int kDefaultSecondsPerSensor = 20;
  static constexpr int kDefaultNoActivitySeconds = 60;

  MduRifleTest(db::MonDB* mdb, velmkit::Bus* bus, util::Clock* clock);
  MduRifleTest(const MduRifleTest&) = delete;
  MduRifleTest& operator=(const MduRifleTest&) = delete;

  // Runs one test (time-outs in seconds, 0: the defaults) and returns its
  // final report. While another run is in progress, returns that run's
  // current report at once. `stop` (the service stop) ends the run as a
  // global time-out would.
  RifleTestReport Run(int global_timeout, int no_activity_timeout, int mode,
                      std::stop_token stop = {}) EXCLUDES(mu_);
  // The report of the current state; `initial`: the short "started" one.
  // The first form takes MonDB's record lock for counting the devices; the
  // second counts under the caller's (`held`).
  RifleTestReport GetTestReport(bool initial) EXCLUDES(mu_, db::kRecords);
  RifleTestReport GetTestReport(const db::RecordLock& held, bool initial) REQUIRES(db::kRecords)
      EXCLUDES(mu_);
  // Sends the siren command to one sensor. An address that would not make a
  // sound topic is refused with an error line; nothing is published for it.
  util::Status SendTestSignal(const std::string& address);

  // The offline list (addresses), for tests and logs.
  std::vector<std::string> OfflineDevices() EXCLUDES(mu_);
  std::string Status() EXCLUDES(mu_);

 private:
  struct Sensor {
    std::string address;
    std::string status;
    std::string monitoring_type;
  };
  struct Counts {
    int smoke = 0;
    int all = 0;
  };

  // The listener task of a run: takes the reports until the run ends.
  void StartListener(std::shared_ptr<velmkit::MessageCh> stream, util::Duration no_activity,
                     std::stop_token stop) EXCLUDES(mu_);
  // Counts a matched report; true when the run has ended.
  bool HandleReport(const velmkit::Message& msg) EXCLUDES(mu_);
  // Decides the end of the run with `status` unless it is decided already.
  bool DecideEnd(const std::string& status) REQUIRES(mu_);
  RifleTestReport BuildReport(bool initial, Counts counts) REQUIRES(mu_);
  Counts CountDevices(const db::RecordLock& held) REQUIRES(db::kRecords);
  std::string OfflineListText() REQUIRES(mu_);

  db::MonDB* const mdb_;
  velmkit::Bus* const bus_;
  util::Clock* const clock_;

  util::Mutex mu_;
  util::CondVar ended_cv_;  // signalled when the end is decided
  int global_timeout_ GUARDED_BY(mu_) = 0;
  int no_activity_timeout_ GUARDED_BY(mu_) = 0;
  std::optional<std::vector<StatRecord>> stat_records_ GUARDED_BY(mu_);
  std::vector<std::string> offline_dev_list_ GUARDED_BY(mu_);
  int success_counter_ GUARDED_BY(mu_) = 0;
  int processed_counter_ GUARDED_BY(mu_) = 0;
  int total_devices_ GUARDED_BY(mu_) = 0;
  std::string status_ GUARDED_BY(mu_);
  bool end_decided_ GUARDED_BY(mu_) = false;
  util::Time last_event_time_ GUARDED_BY(mu_);
  int seq_counter_ GUARDED_BY(mu_) = 0;
  util::Time start_time_ GUARDED_BY(mu_);
  int ac_tested_devices_ GUARDED_BY(mu_) = 0;
  int batt_tested_devices_ GUARDED_BY(mu_) = 0;
  int mode_ GUARDED_BY(mu_) = 0;
  util::Time stop_time_ GUARDED_BY(mu_);
};

// Makes the one test instance of the service.
// `bus` outlives the test.
std::unique_ptr<MduRifleTest> NewMduRifleTest(db::MonDB* mdb, velmkit::Bus* bus,
                                              util::Clock* clock);

}  // namespace waryfox::systest
