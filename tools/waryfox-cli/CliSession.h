// CliSession: the command-line client's connection to the hub's broker and
// its exchanges with the service: one request answered once (through the
// bus library's request/response client), a request answered several times,
// and the service's events as they come. Everything happens on the service
// event topic, which the session subscribes at connection.
//
// Connecting is bounded by the time-out: one attempt, no retries, so an
// unreachable broker or a refused login ends the command in time with a
// one-line reason.
//
// Thread-safety: one thread drives a session; the transport's delivery task
// only fills its bounded store of raw payloads (under its own lock).
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "CliOptions.h"
#include "util/Mutex.h"
#include "util/Result.h"
#include "util/Time.h"
#include "velmkit/Message.h"
#include "velmkit/MqttTransport.h"
#include "velmkit/VelmMessage.h"

namespace waryfox::cli {

inline constexpr const char* kEventTopic = "pt:j1/mt:evt/rt:app/rn:wary_fox/ad:1";
inline constexpr const char* kRequestTopic = "pt:j1/mt:cmd/rt:app/rn:wary_fox/ad:1";

// Where and how to connect, after the options and the configuration file.
struct Connection {
  std::string uri;
  std::string username;
  std::string password;
  std::string prefix;
  // Watching many sites through a central broker: the root the sites are
  // bridged under ("sites": topics "sites/<site>/pt:j1/...") and the sites
  // to show ({"+"}: all). The prefix is then "<root>/+".
  std::string site_root;
  std::vector<std::string> sites;
  std::string cafile;
  std::string certfile;
  std::string keyfile;
  // Added to a refused login: where a login is given (none was found).
  std::string login_hint;
  // The service's device report period from the configuration, minutes
  // (0: not known; the service then uses 60).
  int report_interval_min = 0;
};

// What the environment gives the login: $WARYFOX_MQTT_PASSWORD,
// $WARYFOX_CLI_CONFIG and $HOME.
struct CliEnvironment {
  std::optional<std::string> password;
  std::string operator_file;
  std::string home;
};

// The connection from the options, the environment, the operator's file
// (OperatorFile.h) and the service's configuration file named by -c, each
// taken only for what the ones before leave open: the address from -h/-p,
// then the operator's file, then -c; the login from -u/-P, the password
// from $WARYFOX_MQTT_PASSWORD, then the operator's file, then -c. A password
// comes with its user name: a -u given without one takes the operator's
// file's password only when the file names that same user, and never the
// configuration's. TLS comes from the command line or else the operator's
// file. Errors (a file that cannot be read, one others may read) name the
// file.
util::Result<Connection> ResolveConnection(const CliOptions& options, const CliEnvironment& env);

// A received envelope with its payload as it came over the wire.
struct Received {
  velmkit::VelmMessage envelope;
  std::string raw;        // the payload's JSON text
  util::Time at;          // when it was received
  std::string site = {};  // the site it came from, when watching many sites
};

class CliSession {
 public:
  ~CliSession();
  CliSession(const CliSession&) = delete;
  CliSession& operator=(const CliSession&) = delete;

  // Connects and subscribes to the service event topic, within
  // `timeout_sec`. The error is the one line an operator reads.
  // A stop requested on `stop` ends the wait. The process should end soon
  // after a failed connection (a connection attempt may still be running).
  static util::Result<std::unique_ptr<CliSession>> Connect(const Connection& connection,
                                                           int timeout_sec, std::stop_token stop);

  // Sends a request of `type` to the service and waits for its one answer
  // (matched by correlation id). A request the broker refuses ends at once
  // (RefusedByTheBroker).
  util::Result<Received> Request(const std::string& type, int64_t timeout_sec,
                                 std::stop_token stop);

  // Starts taking the service's events; call before sending a request whose
  // answers are read with NextEvent, so that none is missed.
  void ListenForEvents();
  // Publishes a request (acknowledged by the broker) and returns it; or the
  // broker's refusal (RefusedByTheBroker).
  util::Result<velmkit::VelmMessage> Send(const velmkit::VelmMessage& request,
                                          std::stop_token stop);
  // The next event on the service event topic within `timeout`;
  // std::nullopt on time-out or stop (`stopped` tells which), and for an
  // event of a site not asked for.
  std::optional<Received> NextEvent(util::Duration timeout, std::stop_token stop, bool* stopped);

  // Whether the link to the broker is up (the transport reconnects by
  // itself after a loss and restores the subscription).
  bool IsConnected() const;

  void Disconnect();

 private:
  CliSession() = default;
  void KeepRaw(const std::string& uid, std::string_view payload) EXCLUDES(raw_mu_);
  std::string TakeRaw(const velmkit::VelmMessage& envelope) EXCLUDES(raw_mu_);

  std::string tls_dir_;  // private folder with the TLS files, removed at the end
  std::shared_ptr<velmkit::MqttTransport> transport_;
  std::shared_ptr<velmkit::MessageCh> events_;
  std::string prefix_;  // the global topic prefix
  std::string site_root_;
  std::vector<std::string> sites_;
  bool abandoned_ = false;  // a connection attempt outlived the time-out

  util::Mutex raw_mu_;
  std::map<std::string, std::string> raw_ GUARDED_BY(raw_mu_);  // by "uid"
  std::deque<std::string> raw_order_ GUARDED_BY(raw_mu_);
  static constexpr size_t kRawMemory = 256;
};

// Whether `st` is the broker's refusal of a request or of the subscription
// to the answers ("the broker refused the request on TOPIC: REASON").
bool RefusedByTheBroker(const util::Status& st);

// The "val" of an answer whose value type is "object", as JSON text; an
// error for any other value type.
util::Result<std::string> ObjectValue(const velmkit::VelmMessage& envelope);

}  // namespace waryfox::cli
