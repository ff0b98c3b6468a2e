// ServiceMetrics: the daemon's metric set, declared once in a Registry, as
// handles the parts that count are given. Each event is one call on a
// handle (for example `m.alerts_opened->With({name})->Inc()`, or
// `m.ping_timeouts->Inc()`), lock-free. Every labelled family is made with
// its full set of label values (the vocabularies below); an unknown value
// counts under "other". Only the open alerts (one series each) and, when
// asked for, the devices have series of their own, written by collectors.
//
// Thread-safety: the handles are safe from any thread; the struct itself
// is immutable once made.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "metrics/DeviceSeries.h"
#include "metrics/Health.h"
#include "metrics/OpenAlertSeries.h"
#include "metrics/Registry.h"
#include "util/Result.h"

namespace waryfox::metrics {

// The label values of the service's families.
struct ServiceVocabulary {
  std::vector<std::string> statuses;          // device connection statuses
  std::vector<std::string> monitoring_types;  // device monitoring types
  std::vector<std::string> alert_names;       // names of the alerts the rules open
  std::vector<std::string> rules;             // rule registry names
  std::string version;                        // build version, for waryfox_build_info
  bool per_device = false;                    // MetricsPerDevice: the per-device series too
};

// The probe kinds and ping results the families are made with.
inline constexpr const char* kProbePing = "ping";
inline constexpr const char* kProbeBattery = "battery";
inline constexpr const char* kPingSuccess = "success";
inline constexpr const char* kPingFailure = "failure";

struct ServiceMetrics {
  // Devices and alerts (gauges set after each change or pass).
  Family<Gauge>* devices;                // waryfox_devices{status}
  Family<Gauge>* devices_by_monitoring;  // waryfox_devices_by_monitoring_type{monitoring_type}
  Family<Gauge>* open_alerts;            // waryfox_open_alerts{name}
  Family<Counter>* alerts_opened;        // waryfox_alerts_opened_total{name}
  Family<Counter>* alerts_closed;        // waryfox_alerts_closed_total{name}
  // Probes.
  Family<Counter>* probes_sent;   // waryfox_probes_sent_total{kind}
  Family<Counter>* ping_reports;  // waryfox_ping_reports_total{result}
  Counter* ping_timeouts;         // waryfox_ping_timeouts_total
  Histogram* ping_round_trip;     // waryfox_ping_round_trip_seconds
  // The radio queue (0 unless PacingMode is "radio-queue").
  Gauge* radio_queue_probes;      // waryfox_radio_queue_probes
  Gauge* radio_queue_oldest_age;  // waryfox_radio_queue_oldest_probe_age_seconds
  // Rules.
  Histogram* checking_pass;          // waryfox_checking_pass_duration_seconds
  Family<Counter>* rule_executions;  // waryfox_rule_executions_total{rule}
  // Store.
  Counter* store_writes;            // waryfox_store_writes_total
  Counter* store_write_failures;    // waryfox_store_write_failures_total
  Histogram* store_write_duration;  // waryfox_store_write_duration_seconds
  // One series per open alert (fed where alerts open and close, and by the
  // census); the per-device series, null unless `per_device` was asked for.
  std::shared_ptr<OpenAlertSeries> alert_series;
  std::shared_ptr<DeviceSeries> device_series;

  // Declares the set (with waryfox_build_info{version} 1) in `registry`.
  static util::Result<std::unique_ptr<ServiceMetrics>> Create(Registry* registry,
                                                              const ServiceVocabulary& vocabulary);
};

// waryfox_build_info{version} 1, the build of the running daemon (part of
// the set above; on its own for a registry without it).
util::Status DeclareBuildInfo(Registry* registry, const std::string& version);

// The bus metrics, read from the MQTT transport at each scrape (it counts
// them itself): every function is required and must not block.
struct BusReadings {
  std::function<bool()> connected;       // waryfox_bus_connected (0 or 1)
  std::function<uint64_t()> reconnects;  // waryfox_bus_reconnects_total
  std::function<uint64_t()> received;    // waryfox_bus_messages_received_total
  std::function<uint64_t()> dropped;     // waryfox_bus_messages_dropped_total
  std::function<uint64_t()> outbox;      // waryfox_bus_outbox_messages
};
util::Status DeclareBusReadings(Registry* registry, const BusReadings& bus);

// The families every scrape adds after the declared ones: the health checks
// (waryfox_health_check_ok) and the process_ metrics of this process.
void AddStandardCollectors(Registry* registry, const Health* health);

}  // namespace waryfox::metrics
