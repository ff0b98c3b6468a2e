/*
 * Carries out one command of the command-line client, from its arguments to its exit code. RunCli
 * parses the options, resolves the connection and opens a session, then a Run performs the
 * command. Commands with a single answer go through Ask, which sends the request, checks the
 * answer's type and passes its value to a decoder and formatter. The others turn on event
 * listening first and then read events in a loop, up to a deadline or, for the watch, until
 * stopped. Results go to the output stream and messages to the error stream; with --json the
 * envelopes are written instead of formatted text.
 */
#include "CliCommands.h"

#include <fmt/format.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "util/Version.h"

#include "AlertWatch.h"
#include "Answers.h"
#include "CliOptions.h"
#include "CliSession.h"
#include "Formatting.h"

namespace waryfox::cli {
namespace {

using std::chrono::seconds;
using util::Result;
using util::Status;

constexpr const char* kAlertType = "evt.alert.sys_report";
constexpr const char* kServiceStatusType = "evt.service.status_report";
constexpr const char* kDeviceReportType = "evt.device.sys_report";
// This type both answers the request for the stored report and carries the reports of a running
// test, so SirenTestRun also checks the correlation id.
constexpr const char* kSirenReportType = "evt.systest.mdu_rifle_report";

// One command's run: the options, the session and the output streams.
class Run {
 public:
  // Keeps references to the options, the session and the streams, so they must outlive the Run.
  // The zone is fixed once, so all times of a run are shown alike.
  Run(const CliOptions& o, CliSession& s, std::stop_token stop, std::ostream& out,
      std::ostream& err)
      : o_(o), s_(s), stop_(stop), out_(out), err_(err), zone_(o.utc ? Zone::kUtc : Zone::kLocal) {}

  int Devices() { return o_.sites.empty() ? DeviceList(/*as_report=*/false) : SiteDevices(); }

  // Through a central broker the bridge carries nothing into a hub, so no
  // request is answered: each site's devices come from its next periodic
  // device report, shown as it comes with every line headed by its site.
  // Ends once every listed site has reported (with +, at the end of the
  // wait); a site that sent none within the wait is named.
  int SiteDevices() {
    s_.ListenForEvents();
    const int interval_min = report_interval_min_ > 0 ? report_interval_min_ : 60;
    // A whole interval covers a hub that reported just before the command began; the time-out is
    // added for delays. With no interval configured and a time-out of 10 s, this is 60 min 10 s.
    const auto wait = std::chrono::minutes(interval_min) + seconds(o_.timeout_sec);
    // With "+" the number of sites is not known, so no count can end the loop early.
    const bool every_site = o_.sites == std::vector<std::string>{"+"};
    err_ << "waryfox-cli: waiting for the sites' next device reports (each hub sends one every "
         << interval_min << " min; waiting up to " << ShowDuration(wait) << ")\n"
         << std::flush;
    const auto deadline = Now() + wait;
    std::set<std::string> shown;
    while (Now() < deadline && !stop_.stop_requested() &&
           (every_site || shown.size() < o_.sites.size())) {
      auto e = Next(deadline);
      // When no event came, the loop condition decides whether to go on. A site already shown is
      // skipped, so a second report within the wait does not print its table again.
      if (!e || e->envelope.Type != kDeviceReportType || shown.contains(e->site)) continue;
      if (o_.json) {
        (void)Json(WithSite(*e));
        shown.insert(e->site);
        continue;
      }
      auto val = ObjectValue(e->envelope);
      auto rows =
          val.ok() ? DecodeDeviceReport(*val) : Result<std::vector<DeviceRow>>(val.status());
      if (!rows.ok()) {
        // The site is not marked as shown, so a later readable report can still serve; if none
        // comes, a listed site is named as missing.
        WatchError(std::string(kDeviceReportType) + " of " + e->site, rows.status());
        continue;
      }
      shown.insert(e->site);
      const std::string head = SiteHead(*e);
      // The finished table is cut into lines again so that each can be headed by its site.
      std::istringstream table(FormatDevices(*rows, util::Time::SystemNow(), zone_));
      out_ << head << "device report of " << ShowTime(EventTime(*e), zone_) << "\n";
      for (std::string line; std::getline(table, line);) out_ << head << line << "\n";
      out_ << std::flush;
    }
    // Tested first, because an interrupted wait would otherwise be blamed on the sites that had
    // not reported yet.
    if (stop_.stop_requested()) return Failed("interrupted");
    std::string missing;
    for (const std::string& site : o_.sites) {
      // "+" is not the name of a site and must not be listed as missing; when nothing at all came
      // for it, the last test below reports that.
      if (!every_site && !shown.contains(site)) missing += (missing.empty() ? "" : ", ") + site;
    }
    if (!missing.empty()) {
      return Failed("no device report came within " + ShowDuration(wait) + " from " + missing);
    }
    if (shown.empty()) return Failed("no device report came within " + ShowDuration(wait));
    return kExitOk;
  }

  int DeviceStatus() {
    return Ask("cmd.wary_fox.get_devices_status", "evt.wary_fox.get_devices_status",
               [&](const std::string& val) -> Status {
                 // Nothing is written until the whole answer has been decoded. An error returned
                 // here becomes Ask's "cannot read the answer" message.
                 auto rows = DecodeStatusRows(val);
                 if (!rows.ok()) return rows.status();
                 out_ << FormatStatusRows(*rows);
                 return Status::OK();
               });
  }

  int SirenTestReport() {
    return Ask(
        "cmd.systest.get_mdu_rifle_report", kSirenReportType,
        [&](const std::string& val) -> Status {
          auto r = DecodeSirenReport(val);
          if (!r.ok()) return r.status();
          out_ << FormatSirenReport(*r, zone_);
          return Status::OK();
        },
        " (the service has no siren test report until a test has run)");
  }

  // The device report: at once from the device list, or with --wait the
  // service's next periodic one.
  int Report() {
    if (!o_.wait) return DeviceList(/*as_report=*/true);
    s_.ListenForEvents();
    // The service sends its report every DeviceStatusReportInterval minutes
    // (60 when the configuration leaves it at 0).
    const int interval_min = report_interval_min_ > 0 ? report_interval_min_ : 60;
    const auto wait = std::chrono::minutes(interval_min) + seconds(o_.timeout_sec);
    err_ << "waryfox-cli: waiting for the next device report (the service sends one every "
         << interval_min << " min; waiting up to " << ShowDuration(wait) << ")\n"
         << std::flush;
    const auto deadline = Now() + wait;
    // The deadline is fixed before the loop, so events of other types are skipped without
    // prolonging the wait.
    while (true) {
      auto e = Next(deadline);
      if (!e) {
        // Next returns nothing both for a stop and for a passed deadline; the stop token tells
        // which it was.
        if (stop_.stop_requested()) return Failed("interrupted");
        return Failed("no device report came within " + ShowDuration(wait));
      }
      if (e->envelope.Type != kDeviceReportType) continue;
      if (o_.json) return Json(*e);
      auto val = ObjectValue(e->envelope);
      if (!val.ok()) return Unreadable(kDeviceReportType, val.status());
      auto rows = DecodeDeviceReport(*val);
      if (!rows.ok()) return Unreadable(kDeviceReportType, rows.status());
      out_ << "device report of " << ShowTime(EventTime(*e), zone_) << "\n"
           << FormatDevices(*rows, util::Time::SystemNow(), zone_);
      return kExitOk;
    }
  }

  // To be called before the command runs. With 0 or less, the waits for a periodic report count on
  // 60 minutes.
  void set_report_interval_min(int minutes) { report_interval_min_ = minutes; }

  int Resync() {
    // Listening comes before sending: a status report that follows the request at once would
    // otherwise be missed and the command would run into its time-out.
    s_.ListenForEvents();
    auto sent = s_.Send(velmkit::NewNullMessage("cmd.wary_fox.resync", "wary_fox"), stop_);
    if (!sent.ok()) return SendFailed(sent.status());
    // The service confirms by the status report of its Z-Wave inventory load.
    const auto deadline = Now() + seconds(o_.timeout_sec);
    while (true) {
      auto e = Next(deadline);
      if (!e) return NoAnswer("the service did not confirm the resync", "");
      if (e->envelope.Type != kServiceStatusType) continue;
      if (o_.json) {
        (void)Json(*e);
      }
      auto val = ObjectValue(e->envelope);
      if (!val.ok()) return Unreadable(kServiceStatusType, val.status());
      auto st = DecodeServiceStatus(*val);
      if (!st.ok()) return Unreadable(kServiceStatusType, st.status());
      if (!o_.json) {
        out_ << "resync: " << st->service << " " << st->status
             << (st->error.empty() ? "" : ": " + st->error) << "\n";
      }
      // The exit code depends on the decoded status, which is why the report is decoded even when
      // --json has already printed it.
      return st->status == "success" ? kExitOk : kExitFailed;
    }
  }

  int SirenTestRun() {
    s_.ListenForEvents();
    velmkit::IntMap value = {{"resend_interval", 0},
                             {"global_timeout", o_.global_timeout},
                             {"no_activity_timeout", o_.no_activity_timeout},
                             {"mode", o_.mode}};
    auto sent = s_.Send(
        velmkit::NewMessage("cmd.systest.run_mdu_rifle", "wary_fox", "int_map", value), stop_);
    if (!sent.ok()) return SendFailed(sent.status());
    // The reports to this request name its UID as their correlation id; reports that belong to
    // other requests are skipped by it.
    const std::string uid = sent->UID;
    // The first answer comes at once; then a report every 30 s while the
    // test runs, and the final one. With a global time-out the whole test
    // is bounded too.
    auto deadline = Now() + seconds(o_.timeout_sec);
    std::optional<util::Time> started_at;
    util::Time started_seen;
    while (true) {
      auto e = Next(deadline);
      if (!e) {
        return NoAnswer(started_at ? "the siren test sent no report" : "no answer",
                        started_at ? "" : " (is the service running?)");
      }
      if (e->envelope.Type != kSirenReportType || e->envelope.CorrelationID != uid) continue;
      if (o_.json) (void)Json(*e);
      auto val = ObjectValue(e->envelope);
      if (!val.ok()) return Unreadable(kSirenReportType, val.status());
      auto r = DecodeSirenReport(*val);
      if (!r.ok()) return Unreadable(kSirenReportType, r.status());
      // Reports come every 30 s, so with a time-out of 10 s a silence of 40 s ends the wait. Each
      // report starts the count anew.
      auto idle = seconds(30 + o_.timeout_sec);
      if (r->Status == "started") {
        auto t = util::Time::ParseRFC3339(r->StartTime);
        // The service's own start time, to be compared with the start time in later reports; the
        // arrival time stands in when it is unreadable.
        started_at = t.ok() ? *t : e->at;
        // Arrival is measured on this side for both reports, so a clock difference to the hub does
        // not upset the 5 s test below.
        started_seen = e->at;
        if (!o_.json) out_ << FormatSirenProgress(*r) << std::flush;
        deadline = Now() + idle;
        // Next cuts each later deadline to this one. With a global time-out of 300 s and a
        // time-out of 10 s, the wait ends 310 s after "started" even if progress reports keep
        // coming. With 0 only the idle limit holds.
        if (o_.global_timeout > 0) overall_ = Now() + seconds(o_.global_timeout + o_.timeout_sec);
        continue;
      }
      if (r->Status == "running") {
        // The service sends its first progress report 30 s into a test; a
        // "running" report right after "started", of a test that began no
        // later than this request, means that the service was already
        // running a test and left it untouched. (Its times have whole
        // seconds, so the start alone cannot tell.)
        auto began = util::Time::ParseRFC3339(r->StartTime);
        // Example: "started" names 12:00:05 and a "running" report 1 s later names 11:58:00, so an
        // earlier test is under way. For our own test the start times agree, but the first
        // progress report comes about 30 s later and fails the 5 s test.
        if (started_at && began.ok() && !began->After(*started_at) &&
            e->at.Sub(started_seen) < seconds(5)) {
          if (!o_.json) out_ << FormatSirenReport(*r, zone_);
          err_ << "waryfox-cli: another siren test is already running (started "
               << ShowTime(*began, zone_) << ")\n";
          return kExitFailed;
        }
        if (!o_.json) out_ << FormatSirenProgress(*r) << std::flush;
        deadline = Now() + idle;
        continue;
      }
      // A status other than "started" and "running" counts as the end of the test. The exit code
      // then says only that a final report came; the test's result is in the text.
      if (!o_.json) out_ << FormatSirenReport(*r, zone_);
      return kExitOk;
    }
  }

  int Watch() {
    s_.ListenForEvents();
    err_ << "waryfox-cli: watching alerts and status reports (Ctrl-C to stop)\n" << std::flush;
    // One AlertWatch serves the whole run, because it must remember opening events to tell how
    // long an alert was open.
    AlertWatch watch(zone_);
    // The session has just connected, so only a change from that is announced, not the state at
    // each turn.
    bool connected = true;
    while (true) {
      // The link is looked at every second, so that a watch left running
      // says when it stops seeing events.
      bool stopped = false;
      auto e = s_.NextEvent(seconds(1), stop_, &stopped);
      // Stopping is the normal end of a watch and gives success, whereas the commands that wait
      // for an answer report "interrupted" as a failure.
      if (stopped || stop_.stop_requested()) return kExitOk;
      if (s_.IsConnected() != connected) {
        connected = !connected;
        err_ << (connected ? "waryfox-cli: connected to the broker again\n"
                           : "waryfox-cli: connection to the broker lost, reconnecting\n")
             << std::flush;
      }
      if (!e) continue;
      const std::string& type = e->envelope.Type;
      if (type != kAlertType && type != kServiceStatusType) continue;
      // Envelopes are passed on without asking AlertWatch, so a repeated delivery appears again in
      // the JSON output.
      if (o_.json) {
        (void)Json(o_.sites.empty() ? *e : WithSite(*e));
        continue;
      }
      const std::string site = SiteHead(*e);
      auto val = ObjectValue(e->envelope);
      if (!val.ok()) {
        // One unreadable event must not end the watch, so it is reported and the loop goes on.
        WatchError(type, val.status());
        continue;
      }
      if (type == kAlertType) {
        auto a = DecodeAlertEvent(*val);
        if (!a.ok()) {
          WatchError(type, a.status());
          continue;
        }
        // A repeated event gives no line. std::endl flushes, so a reader behind a pipe sees each
        // line as it happens.
        if (auto line = watch.OnAlert(*a, EventTime(*e))) out_ << site << *line << std::endl;
      } else {
        auto st = DecodeServiceStatus(*val);
        if (!st.ok()) {
          WatchError(type, st.status());
          continue;
        }
        out_ << site << watch.OnServiceStatus(*st, EventTime(*e)) << std::endl;
      }
    }
  }

 private:
  using Steady = std::chrono::steady_clock;
  // Deadlines use the steady clock, so setting the system time neither shortens nor prolongs a
  // wait.
  static Steady::time_point Now() { return Steady::now(); }

  // Asks for the device list and shows it as the devices table; as the
  // device report, headed by when and how it was built.
  int DeviceList(bool as_report) {
    return Ask("cmd.wary_fox.get_all_devices", "evt.wary_fox.device_list_report",
               [&](const std::string& val) -> Status {
                 auto rows = DecodeDeviceList(val);
                 if (!rows.ok()) return rows.status();
                 // Taken once, so that the heading and the table refer to the same moment.
                 const util::Time now = util::Time::SystemNow();
                 if (as_report) {
                   out_ << "device report of " << ShowTime(now, zone_)
                        << ", from the device list (report --wait waits for the service's "
                           "periodic report)\n";
                 }
                 out_ << FormatDevices(*rows, now, zone_);
                 return Status::OK();
               });
  }

  int SendFailed(const Status& st) {
    // The broker's refusal is shown with its own message alone; Ask makes the same distinction.
    if (RefusedByTheBroker(st)) return Failed(st.message());
    return Failed("cannot send the request: " + st.message());
  }

  // A request answered once, its value shown by `show`.
  template <typename Show>
  int Ask(const std::string& type, const std::string& answer_type, Show show,
          const std::string& hint = " (is the service running?)") {
    auto answer = s_.Request(type, o_.timeout_sec, stop_);
    if (!answer.ok()) {
      // An interrupted request also comes back as an error, so the stop is tested before the other
      // causes.
      if (stop_.stop_requested()) return Failed("interrupted");
      if (RefusedByTheBroker(answer.status())) return Failed(answer.status().message());
      return NoAnswer("no answer", hint);
    }
    // Comes before the type check: with --json an answer of another type is printed as it is and
    // the command succeeds.
    if (o_.json) return Json(*answer);
    if (answer->envelope.Type != answer_type) {
      return Unreadable(answer_type,
                        Status::Error("unexpected answer type \"" + answer->envelope.Type + "\""));
    }
    auto val = ObjectValue(answer->envelope);
    if (!val.ok()) return Unreadable(answer_type, val.status());
    if (Status st = show(*val); !st.ok()) return Unreadable(answer_type, st);
    return kExitOk;
  }

  // The next event before `deadline` (and the overall bound, if any).
  std::optional<Received> Next(Steady::time_point deadline) {
    // Example: with 40 s left to the deadline and 12 s to the overall bound, the wait is at most
    // 12 s.
    if (overall_ && *overall_ < deadline) deadline = *overall_;
    auto left = deadline - Now();
    if (left <= Steady::duration::zero()) return std::nullopt;
    bool stopped = false;
    // The stopped flag is not passed on; callers look at the stop token themselves when they get
    // nothing.
    return s_.NextEvent(std::chrono::duration_cast<util::Duration>(left), stop_, &stopped);
  }

  // When the service made the event; when it arrived if that is unreadable.
  static util::Time EventTime(const Received& e) {
    auto t = util::Time::ParseRFC3339(e.envelope.CreationTime);
    return t.ok() ? *t : e.at;
  }

  // Through a central broker, each line begins with its site.
  std::string SiteHead(const Received& e) const {
    // Pads the name to 12 columns plus two spaces, so "cabin" is followed by nine spaces. A longer
    // name is not cut and pushes its line to the right.
    return o_.sites.empty() ? "" : fmt::format("{:<12}  ", e.site);
  }
  // The envelope with its site, for --json: {"site":"...","message":{...}}.
  static Received WithSite(const Received& e) {
    Received with_site = e;
    // The site is escaped by the JSON library, while the envelope is inserted as received. Its
    // trailing line break must go first, or the closing brace would land on the next line.
    with_site.raw =
        "{\"site\":" + nlohmann::json(e.site).dump() + ",\"message\":" + TrimmedRaw(e.raw) + "}";
    return with_site;
  }

  static std::string TrimmedRaw(std::string raw) {
    while (!raw.empty() && (raw.back() == '\n' || raw.back() == '\r')) raw.pop_back();
    return raw;
  }
  // Returns success so that single-answer commands can return it directly; the loops that go on
  // reading discard it.
  int Json(const Received& e) {
    out_ << TrimmedRaw(e.raw) << std::endl;
    return kExitOk;
  }
  int Failed(const std::string& why) {
    err_ << "waryfox-cli: " << why << "\n";
    return kExitFailed;
  }
  int NoAnswer(const std::string& what, const std::string& hint) {
    // Callers come here whenever nothing arrived, which includes a stop, so that case is sorted
    // out first.
    if (stop_.stop_requested()) return Failed("interrupted");
    return Failed(what + " within " + std::to_string(o_.timeout_sec) + " s" + hint);
  }
  int Unreadable(const std::string& type, const Status& why) {
    return Failed("cannot read the answer " + type + ": " + why.message());
  }
  void WatchError(const std::string& type, const Status& why) {
    err_ << "waryfox-cli: cannot read " << type << ": " << why.message() << "\n" << std::flush;
  }

  const CliOptions& o_;
  CliSession& s_;
  std::stop_token stop_;
  std::ostream& out_;
  std::ostream& err_;
  const Zone zone_;
  int report_interval_min_ = 0;
  // Empty until a siren test with a global time-out has reported "started"; until then Next uses
  // the caller's deadline alone.
  std::optional<Steady::time_point> overall_;
};

}  // namespace

// Version and help are served before a connection is resolved, so they need neither configuration
// nor broker. Bad arguments and an unresolved connection give the usage exit code, a failed
// connect the general failure.
int RunCli(const std::vector<std::string>& args, const CliEnvironment& env, std::stop_token stop,
           std::ostream& out, std::ostream& err) {
  auto options = ParseCliOptions(args);
  if (!options.ok()) {
    err << "waryfox-cli: " << options.status().message()
        << "\nRun 'waryfox-cli --help' for usage.\n";
    return kExitUsage;
  }
  if (options->version) {
    out << util::VersionLine("waryfox-cli");
    return kExitOk;
  }
  if (options->help || options->command == Command::kNone) {
    out << HelpText(options->command);
    return kExitOk;
  }
  auto connection = ResolveConnection(*options, env);
  if (!connection.ok()) {
    err << "waryfox-cli: " << connection.status().message() << "\n";
    return kExitUsage;
  }
  auto session = CliSession::Connect(*connection, options->timeout_sec, stop);
  if (!session.ok()) {
    err << "waryfox-cli: " << session.status().message() << "\n";
    return kExitFailed;
  }
  Run run(*options, **session, stop, out, err);
  run.set_report_interval_min(connection->report_interval_min);
  // Stands only if no case sets a code. kNone was already answered with the help text above and is
  // listed to keep the switch complete.
  int code = kExitFailed;
  switch (options->command) {
    case Command::kDevices:
      code = run.Devices();
      break;
    case Command::kStatus:
      code = run.DeviceStatus();
      break;
    case Command::kResync:
      code = run.Resync();
      break;
    case Command::kReport:
      code = run.Report();
      break;
    case Command::kSirenTestRun:
      code = run.SirenTestRun();
      break;
    case Command::kSirenTestReport:
      code = run.SirenTestReport();
      break;
    case Command::kWatch:
      code = run.Watch();
      break;
    case Command::kNone:
      break;
  }
  // Not every command flushes what it prints, so the output is pushed out here, before the session
  // is closed.
  out.flush();
  (*session)->Disconnect();
  return code;
}

}  // namespace waryfox::cli
