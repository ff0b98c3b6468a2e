#include "metrics/Registry.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "tests/metrics/PromtoolCheck.h"

namespace waryfox::metrics {
namespace {

TEST(RegistryTest, SmallRegistryRendersTheExactExpositionText) {
  Registry r;
  auto* sent = r.AddCounter("test_probes_sent_total", "Probes sent.", {"kind"},
                            OneLabel({"ping", "battery"}))
                   .value();
  auto* devices = r.AddGauge("test_devices", "Devices.").value();
  auto* rtt = r.AddHistogram("test_rtt_seconds", "Round trip.", {0.125, 0.5, 2}).value();
  ASSERT_TRUE(r.AddGaugeReading("test_depth", "Queue depth.", [] { return 7.0; }).ok());
  sent->With({"ping"})->Inc(3);
  sent->With({"battery"})->Inc();
  sent->With({"smoke"})->Inc();  // not among the values: counted as "other"
  devices->Get()->Set(2000);
  for (double v : {0.0625, 0.125, 0.25, 1.0, 9.0}) rtt->Get()->Observe(v);

  const std::string want =
      "# HELP test_probes_sent_total Probes sent.\n"
      "# TYPE test_probes_sent_total counter\n"
      "test_probes_sent_total{kind=\"ping\"} 3\n"
      "test_probes_sent_total{kind=\"battery\"} 1\n"
      "test_probes_sent_total{kind=\"other\"} 1\n"
      "# HELP test_devices Devices.\n"
      "# TYPE test_devices gauge\n"
      "test_devices 2000\n"
      "# HELP test_rtt_seconds Round trip.\n"
      "# TYPE test_rtt_seconds histogram\n"
      "test_rtt_seconds_bucket{le=\"0.125\"} 2\n"
      "test_rtt_seconds_bucket{le=\"0.5\"} 3\n"
      "test_rtt_seconds_bucket{le=\"2\"} 4\n"
      "test_rtt_seconds_bucket{le=\"+Inf\"} 5\n"
      "test_rtt_seconds_sum 10.4375\n"
      "test_rtt_seconds_count 5\n"
      "# HELP test_depth Queue depth.\n"
      "# TYPE test_depth gauge\n"
      "test_depth 7\n";
  EXPECT_EQ(r.Render(), want);
  if (testsupport::HavePromtool()) {
    EXPECT_EQ(testsupport::PromtoolProblems(r.Render()), "");
  }
}

// A refresh sets its gauges before they are written, at every scrape.
TEST(RegistryTest, RefreshRunsBeforeEachScrapeWritesTheFamilies) {
  Registry r;
  auto* devices = r.AddGauge("test_devices", "Devices.").value();
  int counted = 0;
  r.AddRefresh([&] { devices->Get()->Set(++counted * 10); });
  EXPECT_NE(r.Render().find("test_devices 10\n"), std::string::npos);
  EXPECT_NE(r.Render().find("test_devices 20\n"), std::string::npos);
}

TEST(RegistryTest, LabelValuesAndHelpAreEscaped) {
  Registry r;
  auto* g = r.AddGauge("test_odd", "Back\\slash and\nnew line \"quoted\".", {"what"},
                       OneLabel({"a\"b", "c\\d", "e\nf", "plain"}))
                .value();
  g->With({"a\"b"})->Set(1);
  g->With({"e\nf"})->Set(-2.5);
  std::string text = r.Render();
  EXPECT_NE(text.find("# HELP test_odd Back\\\\slash and\\nnew line \"quoted\".\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("test_odd{what=\"a\\\"b\"} 1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("test_odd{what=\"c\\\\d\"} 0\n"), std::string::npos) << text;
  EXPECT_NE(text.find("test_odd{what=\"e\\nf\"} -2.5\n"), std::string::npos) << text;
  if (testsupport::HavePromtool()) {
    EXPECT_EQ(testsupport::PromtoolProblems(text), "");
  }
}

TEST(RegistryTest, SpecialValuesAreWrittenAsTheFormatSpellsThem) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {{std::numeric_limits<double>::infinity(), "+Inf"},
               {-std::numeric_limits<double>::infinity(), "-Inf"},
               {std::numeric_limits<double>::quiet_NaN(), "NaN"},
               {1e-9, "1e-09"},
               {0.25, "0.25"},
               {123456789.0, "123456789"}};
  for (const Case& c : cases) {
    std::string out;
    TextExposition::AppendDouble(&out, c.value);
    EXPECT_EQ(out, c.text);
  }
}

TEST(RegistryTest, HistogramBucketsTakeValuesUpToTheirBound) {
  Registry r;
  Histogram* h = r.AddHistogram("test_h", "h", {1, 2}).value()->Get();
  h->Observe(1);                                         // on the bound: in le="1"
  h->Observe(1.5);                                       // le="2"
  h->Observe(2.5);                                       // +Inf only
  h->Observe(std::numeric_limits<double>::quiet_NaN());  // ignored
  h->ObserveDuration(std::chrono::milliseconds(500));
  Histogram::Snapshot s = h->Read();
  EXPECT_EQ(s.cumulative, (std::vector<uint64_t>{2, 3, 4}));
  EXPECT_DOUBLE_EQ(s.sum, 5.5);
}

TEST(RegistryTest, BadDeclarationsAreRefusedWithTheirReason) {
  Registry r;
  ASSERT_TRUE(r.AddGauge("test_taken", "x").ok());
  struct Case {
    const char* what;
    util::Status status;
    const char* reason;
  } cases[] = {
      {"counter without _total", r.AddCounter("test_c", "x").status(), "does not end in _total"},
      {"bad name", r.AddGauge("1test", "x").status(), "bad metric name"},
      {"duplicate", r.AddGauge("test_taken", "x").status(), "declared twice"},
      {"reserved label", r.AddGauge("test_g", "x", {"__x"}, {}).status(), "bad label name"},
      {"le label", r.AddHistogram("test_h", "x", {1}, {"le"}, {}).status(), "bad label name"},
      {"value count", r.AddGauge("test_g", "x", {"a"}, {{"1", "2"}}).status(), "2 label values"},
      {"tuple twice", r.AddGauge("test_g", "x", {"a"}, OneLabel({"1", "1"})).status(),
       "given twice"},
      {"no buckets", r.AddHistogram("test_h", "x", {}).status(), "no buckets"},
      {"unordered buckets", r.AddHistogram("test_h", "x", {2, 1}).status(), "increasing"},
      {"reading counter", r.AddCounterReading("test_r", "x", [] { return 0.0; }),
       "does not end in _total"},
  };
  for (const Case& c : cases) {
    EXPECT_NE(c.status.message().find(c.reason), std::string::npos)
        << c.what << ": " << c.status.message();
  }
  EXPECT_EQ(r.Render(), "# HELP test_taken x\n# TYPE test_taken gauge\ntest_taken 0\n");
}

}  // namespace
}  // namespace waryfox::metrics
