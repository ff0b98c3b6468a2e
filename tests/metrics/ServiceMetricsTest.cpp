#include "metrics/ServiceMetrics.h"

#include <gtest/gtest.h>

#include <atomic>

#include "metrics/Health.h"
#include "tests/metrics/PromtoolCheck.h"

namespace waryfox::metrics {
namespace {

ServiceVocabulary Vocabulary() {
  return ServiceVocabulary{
      .statuses = {"online", "offline", "sleep"},
      .monitoring_types = {"ping", "wakeup", "none"},
      .alert_names = {"contact_lost", "power_outage", "tamper"},
      .rules = {"isItTimeForPing", "isItPingTimeout", "onPingReportSuccess"},
      .version = "0.1.0+abc",
  };
}

TEST(ServiceMetricsTest, DeclaresTheWholeSetAndPassesPromtool) {
  Registry registry;
  auto made = ServiceMetrics::Create(&registry, Vocabulary());
  ASSERT_TRUE(made.ok()) << made.status().message();
  ServiceMetrics& m = **made;
  m.devices->With({"online"})->Set(1900);
  m.alerts_opened->With({"contact_lost"})->Inc();
  m.probes_sent->With({kProbePing})->Inc(2);
  m.ping_round_trip->Observe(0.3);
  m.rule_executions->With({"isItTimeForPing"})->Inc();
  m.store_write_duration->Observe(0.002);
  std::atomic<uint64_t> received{12};
  BusReadings bus{
      .connected = [] { return true; },
      .reconnects = [] { return uint64_t{2}; },
      .received = [&] { return received.load(); },
      .dropped = [] { return uint64_t{0}; },
      .outbox = [] { return uint64_t{3}; },
  };
  ASSERT_TRUE(DeclareBusReadings(&registry, bus).ok());
  Health health;
  health.AddCondition(
      "bus", [] { return true; }, "down");
  AddStandardCollectors(&registry, &health);

  std::string text = registry.Render();
  for (const char* line : {
           "waryfox_build_info{version=\"0.1.0+abc\"} 1\n",
           "waryfox_devices{status=\"online\"} 1900\n",
           "waryfox_devices{status=\"sleep\"} 0\n",
           "waryfox_devices_by_monitoring_type{monitoring_type=\"wakeup\"} 0\n",
           "waryfox_open_alerts{name=\"tamper\"} 0\n",
           "waryfox_alerts_opened_total{name=\"contact_lost\"} 1\n",
           "waryfox_alerts_closed_total{name=\"power_outage\"} 0\n",
           "waryfox_probes_sent_total{kind=\"ping\"} 2\n",
           "waryfox_probes_sent_total{kind=\"battery\"} 0\n",
           "waryfox_ping_reports_total{result=\"failure\"} 0\n",
           "waryfox_ping_timeouts_total 0\n",
           "waryfox_radio_queue_probes 0\n",
           "waryfox_radio_queue_oldest_probe_age_seconds 0\n",
           "waryfox_ping_round_trip_seconds_bucket{le=\"0.5\"} 1\n",
           "waryfox_checking_pass_duration_seconds_count 0\n",
           "waryfox_rule_executions_total{rule=\"isItTimeForPing\"} 1\n",
           "waryfox_bus_connected 1\n",
           "waryfox_bus_reconnects_total 2\n",
           "waryfox_bus_messages_received_total 12\n",
           "waryfox_bus_messages_dropped_total 0\n",
           "waryfox_bus_outbox_messages 3\n",
           "waryfox_store_writes_total 0\n",
           "waryfox_store_write_failures_total 0\n",
           "waryfox_store_write_duration_seconds_bucket{le=\"0.005\"} 1\n",
           "waryfox_health_check_ok{check=\"bus\"} 1\n",
           "# TYPE process_resident_memory_bytes gauge\n",
           "# TYPE process_cpu_seconds_total counter\n",
           "# TYPE process_open_fds gauge\n",
           "# TYPE process_start_time_seconds gauge\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << "missing: " << line;
  }
  received = 13;  // read again at each scrape
  EXPECT_NE(registry.Render().find("waryfox_bus_messages_received_total 13\n"), std::string::npos);
  if (!testsupport::HavePromtool()) GTEST_SKIP() << "promtool not installed (Debian: prometheus)";
  EXPECT_EQ(testsupport::PromtoolProblems(text), "");
}

TEST(ServiceMetricsTest, EveryBusReadingIsRequired) {
  Registry registry;
  BusReadings bus;
  bus.connected = [] { return true; };
  EXPECT_EQ(DeclareBusReadings(&registry, bus).message(),
            "bus readings: every reading is required");
  EXPECT_EQ(registry.Render(), "");
}

TEST(ServiceMetricsTest, DeclaringTwiceInOneRegistryFails) {
  Registry registry;
  ASSERT_TRUE(ServiceMetrics::Create(&registry, Vocabulary()).ok());
  auto again = ServiceMetrics::Create(&registry, Vocabulary());
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.status().message(),
            "cannot declare the metrics: metric \"waryfox_build_info\" declared twice");
}

}  // namespace
}  // namespace waryfox::metrics
