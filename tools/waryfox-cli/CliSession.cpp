#include "CliSession.h"

#include <algorithm>

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#include "OperatorFile.h"
#include "app/Config.h"
#include "velmkit/SyncClient.h"

namespace waryfox::cli {
namespace {

using util::Result;
using util::Status;

constexpr const char* kService = "wary_fox";
constexpr const char* kRefusedRequest = "the broker refused the request on ";

// The broker's refusal of an exchange on `topic` in the operator's words;
// any other error as it is.
Status RequestError(const std::string& topic, const Status& st) {
  if (auto reason = velmkit::BrokerRefusal(st)) {
    return Status::Error(kRefusedRequest + topic + ": " + *reason);
  }
  return st;
}

// A private folder holding the TLS files under the names the transport
// reads: the CA as root-ca-1.pem, the client pair as client.crt/client.key.
Result<std::string> MakeTlsDir(const Connection& c) {
  namespace fs = std::filesystem;
  std::string tmpl = (fs::temp_directory_path() / "waryfox-cli-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) return Status::Error("cannot make a private folder");
  auto link = [&](const std::string& file, const char* name) -> Status {
    std::error_code ec;
    fs::path target = fs::absolute(file, ec);
    if (ec || !fs::exists(target, ec)) return Status::Error("cannot read " + file);
    fs::create_symlink(target, fs::path(tmpl) / name, ec);
    if (ec) return Status::Error("cannot use " + file + ": " + ec.message());
    return Status::OK();
  };
  Status st = link(c.cafile, "root-ca-1.pem");
  if (st.ok() && !c.certfile.empty()) st = link(c.certfile, "client.crt");
  if (st.ok() && !c.keyfile.empty()) st = link(c.keyfile, "client.key");
  if (!st.ok()) {
    std::error_code ec;
    fs::remove_all(tmpl, ec);
    return st;
  }
  return tmpl;
}

// The host of a broker address "scheme://host:port" ("[v6]" without brackets).
std::string UriHost(const std::string& uri) {
  std::string rest = uri;
  if (size_t at = rest.find("://"); at != std::string::npos) rest = rest.substr(at + 3);
  rest = rest.substr(0, rest.find('/'));
  if (rest.starts_with("[")) return rest.substr(1, rest.find(']') - 1);
  return rest.substr(0, rest.rfind(':'));
}

// Why `host` does not resolve; "" when it does (or the lookup cannot tell).
std::string ResolveProblem(const std::string& host) {
  if (host.empty()) return "no host name";
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc == 0) {
    ::freeaddrinfo(found);
    return "";
  }
  if (rc == EAI_NONAME || rc == EAI_FAIL || rc == EAI_AGAIN || rc == EAI_NODATA) {
    return "the host name \"" + host + "\" does not resolve (" + ::gai_strerror(rc) + ")";
  }
  return "";
}

// The reason of a failed connection; a refusal by the broker in words.
Status ConnectError(const std::string& uri, const std::string& login_hint, const Status& st) {
  const std::string& m = st.message();
  static const char* const kRefusals[] = {"",
                                          "unacceptable protocol version",
                                          "client identifier rejected",
                                          "server unavailable",
                                          "bad user name or password",
                                          "not authorized"};
  const std::string mark = "MQTT error [";
  const std::string refused = "the broker refused the login: ";
  int code = 0;
  if (size_t at = m.find(mark); at != std::string::npos && m.find("CONNACK") != std::string::npos) {
    code = std::atoi(m.c_str() + at + mark.size());
  } else if (size_t at = m.find(refused); at != std::string::npos) {
    // The transport's words for the CONNACK code; the short form here.
    std::string_view reason = std::string_view(m).substr(at + refused.size());
    for (int c = 1; c <= 5 && code == 0; ++c) {
      if (reason.starts_with(kRefusals[c])) code = c;
    }
  }
  if (code >= 1 && code <= 5) {
    std::string hint = code >= 4 && !login_hint.empty() ? " " + login_hint : "";
    return Status::Error("the broker at " + uri + " refused the connection: " + kRefusals[code] +
                         hint);
  }
  // The client library says only "TCP/TLS connect failure" for a host name
  // that does not resolve.
  if (std::string why = ResolveProblem(UriHost(uri)); !why.empty()) {
    return Status::Error("cannot reach the broker at " + uri + ": " + why);
  }
  return Status::Error("cannot reach the broker at " + uri + ": " + m);
}

}  // namespace

Result<Connection> ResolveConnection(const CliOptions& o, const CliEnvironment& env) {
  Connection c;
  c.prefix = o.prefix;
  if (!o.sites.empty()) {
    c.site_root = o.prefix.empty() ? "sites" : o.prefix;
    c.prefix = c.site_root + "/+";
    c.sites = o.sites;
  }

  const std::string file_path = OperatorFilePath(env.operator_file, env.home);
  auto read = ReadOperatorFile(file_path, /*must_exist=*/!env.operator_file.empty());
  if (!read.ok()) return read.status();
  const std::optional<OperatorFile>& file = *read;

  std::optional<app::Config> config;
  if (!o.config_path.empty()) {
    std::ostringstream discard;
    auto loaded = app::LoadConfig(o.config_path, discard);
    if (!loaded.ok()) {
      std::string why = loaded.status().message();
      if (::access(o.config_path.c_str(), R_OK) != 0 && errno == EACCES) {
        why = std::string(std::strerror(EACCES)) +
              "; it is the service's own configuration: log in as yourself (-u, or " +
              (file_path.empty() ? std::string("an operator file") : file_path) + ")";
      }
      return Status::Error("cannot read the configuration " + o.config_path + ": " + why);
    }
    config = std::move(*loaded);
    c.report_interval_min = config->DeviceStatusReportInterval;
  }

  if (!o.cafile.empty() || !file) {
    c.cafile = o.cafile;
    c.certfile = o.certfile;
    c.keyfile = o.keyfile;
  } else {
    c.cafile = file->cafile;
    c.certfile = file->certfile;
    c.keyfile = file->keyfile;
  }
  const bool tls = !c.cafile.empty();
  if (o.host || o.port) {
    c.uri = std::string(tls ? "ssl://" : "tcp://") + o.host.value_or("localhost") + ":" +
            std::to_string(o.port.value_or(tls ? 8883 : 1883));
  } else if (file && file->uri && !file->uri->empty()) {
    c.uri = *file->uri;
  } else if (config && !config->MqttServerURI.empty()) {
    c.uri = config->MqttServerURI;
  } else {
    c.uri = tls ? "ssl://localhost:8883" : "tcp://localhost:1883";
  }

  // The user name, and the password that goes with it where it came from.
  std::optional<std::string> paired;
  if (o.username) {
    c.username = *o.username;
    if (file && file->username == o.username) paired = file->password;
  } else if (file && file->username) {
    c.username = *file->username;
    paired = file->password;
  } else if (config) {
    c.username = config->MqttUsername;
    paired = config->MqttPassword;
  }
  if (o.password) {
    c.password = *o.password;
  } else if (env.password && !env.password->empty()) {
    c.password = *env.password;
  } else {
    c.password = paired.value_or("");
  }
  if (c.username.empty()) {
    c.login_hint =
        "(no user name given: use -u USER with $WARYFOX_MQTT_PASSWORD, or put the login in " +
        (file_path.empty() ? std::string("~/.config/waryfox/cli.json") : file_path) + ")";
  }
  return c;
}

bool RefusedByTheBroker(const Status& st) { return st.message().starts_with(kRefusedRequest); }

Result<std::string> ObjectValue(const velmkit::VelmMessage& envelope) {
  if (envelope.ValueType != "object" || !envelope.ValueObj) {
    return Status::Error("the answer's value type is \"" + envelope.ValueType +
                         "\", not \"object\"");
  }
  return *envelope.ValueObj;
}

CliSession::~CliSession() { Disconnect(); }

Result<std::unique_ptr<CliSession>> CliSession::Connect(const Connection& c, int timeout_sec,
                                                        std::stop_token stop) {
  std::unique_ptr<CliSession> s(new CliSession());
  velmkit::MqttTransportOptions opts;
  opts.connect_timeout = std::chrono::seconds(timeout_sec);
  opts.operation_timeout = std::chrono::seconds(timeout_sec);
  opts.prefer_mqtt5 = true;  // a refused request is told, with its reason
  const std::string client_id = "waryfox-cli-" + std::to_string(getpid());
  s->transport_ = velmkit::NewMqttTransport(c.uri, client_id, c.username, c.password,
                                            /*clean_session=*/true, /*sub_qos=*/1,
                                            /*pub_qos=*/1, opts);
  s->transport_->SetStartFailRetryCount(1);  // one attempt
  s->transport_->SetGlobalTopicPrefix(c.prefix);
  s->prefix_ = c.prefix;
  s->site_root_ = c.site_root;
  s->sites_ = c.sites;
  if (!c.cafile.empty()) {
    auto dir = MakeTlsDir(c);
    if (!dir.ok()) return Status::Wrap("TLS settings", dir.status());
    s->tls_dir_ = *dir;
    Status st = s->transport_->ConfigureTls(c.keyfile.empty() ? "" : "client.key",
                                            c.certfile.empty() ? "" : "client.crt", s->tls_dir_,
                                            /*is_aws=*/false);
    if (!st.ok()) return Status::Wrap("TLS settings", st);
  }
  CliSession* self = s.get();
  s->transport_->SetMessageHandler([self](const std::string& topic, const velmkit::Address&,
                                          const velmkit::VelmMessage& msg,
                                          std::string_view payload) {
    if (topic == kEventTopic) self->KeepRaw(msg.UID, payload);
  });
  // The client library's own connect time-out runs over by a second or
  // more, so the attempt runs on a task of its own and the command waits
  // only until its time-out. An attempt still running then is left to the
  // process's end (the task holds the transport).
  auto started = std::make_shared<util::Channel<Status>>(1);
  std::thread([transport = s->transport_, started] {
    (void)started->TrySend(transport->Start());
  }).detach();
  Status st;
  switch (started->ReceiveFor(&st, std::chrono::seconds(timeout_sec), stop)) {
    case util::RecvStatus::kOk:
      break;
    case util::RecvStatus::kStopped:
      s->abandoned_ = true;
      return Status::Error("interrupted while connecting to " + c.uri);
    default:
      s->abandoned_ = true;
      st = Status::Error("no connection within " + std::to_string(timeout_sec) + " s");
  }
  if (!st.ok()) return ConnectError(c.uri, c.login_hint, st);
  if (Status st = s->transport_->Subscribe(kEventTopic); !st.ok()) {
    const std::string topic = velmkit::AddGlobalPrefixToTopic(c.prefix, kEventTopic);
    if (velmkit::BrokerRefusal(st)) return RequestError(topic, st);
    return Status::Error("cannot subscribe to " + topic + " at " + c.uri + ": " + st.message());
  }
  return s;
}

void CliSession::KeepRaw(const std::string& uid, std::string_view payload) {
  if (uid.empty()) return;
  util::MutexLock lock(&raw_mu_);
  if (raw_.emplace(uid, std::string(payload)).second) raw_order_.push_back(uid);
  while (raw_order_.size() > kRawMemory) {
    raw_.erase(raw_order_.front());
    raw_order_.pop_front();
  }
}

std::string CliSession::TakeRaw(const velmkit::VelmMessage& envelope) {
  {
    util::MutexLock lock(&raw_mu_);
    auto it = raw_.find(envelope.UID);
    if (it != raw_.end()) return it->second;
  }
  // Forgotten already (a burst of events): the envelope as read.
  auto text = envelope.SerializeToJson();
  return text.ok() ? *text : std::string("{}");
}

Result<Received> CliSession::Request(const std::string& type, int64_t timeout_sec,
                                     std::stop_token stop) {
  auto request = velmkit::NewNullMessage(type, kService);
  request.ResponseToTopic = kEventTopic;
  velmkit::SyncClient client(transport_);
  client.SetRefusalsReported(true);
  // Matched by correlation id alone: another client's answer of the same
  // type is not ours.
  auto answer = client.SendVelmWithTopicResponse(kRequestTopic, request, kEventTopic, "", "",
                                                 timeout_sec, /*auto_subscribe=*/false, stop);
  if (!answer.ok()) {
    return RequestError(velmkit::AddGlobalPrefixToTopic(prefix_, kRequestTopic), answer.status());
  }
  Received r{*answer, TakeRaw(*answer), util::Time::SystemNow()};
  return r;
}

void CliSession::ListenForEvents() {
  if (events_) return;
  events_ = std::make_shared<velmkit::MessageCh>(100);
  transport_->RegisterChannelWithFilterFunc(
      "waryfox-cli-events", events_,
      [](const std::string& topic, const velmkit::Address&, const velmkit::VelmMessage&) {
        return topic == kEventTopic;
      });
}

Result<velmkit::VelmMessage> CliSession::Send(const velmkit::VelmMessage& request,
                                              std::stop_token stop) {
  auto addr = velmkit::NewAddressFromString(kRequestTopic);
  if (!addr.ok()) return addr.status();
  if (Status st = transport_->PublishSync(*addr, request, stop); !st.ok()) {
    return RequestError(velmkit::AddGlobalPrefixToTopic(prefix_, kRequestTopic), st);
  }
  return request;
}

std::optional<Received> CliSession::NextEvent(util::Duration timeout, std::stop_token stop,
                                              bool* stopped) {
  *stopped = false;
  std::shared_ptr<const velmkit::Message> m;
  util::RecvStatus st = events_->ReceiveFor(&m, timeout, stop);
  if (st != util::RecvStatus::kOk || !m || !m->Payload) {
    *stopped = st == util::RecvStatus::kStopped;
    return std::nullopt;
  }
  Received r{*m->Payload, TakeRaw(*m->Payload), util::Time::SystemNow()};
  if (!site_root_.empty()) {
    if (m->Prefix.starts_with(site_root_ + "/")) r.site = m->Prefix.substr(site_root_.size() + 1);
    if (sites_ != std::vector<std::string>{"+"} &&
        std::find(sites_.begin(), sites_.end(), r.site) == sites_.end()) {
      return std::nullopt;
    }
  }
  return r;
}

bool CliSession::IsConnected() const { return transport_ && transport_->IsConnected(); }

void CliSession::Disconnect() {
  if (transport_ && !abandoned_) {
    if (events_) transport_->UnregisterChannel("waryfox-cli-events");
    transport_->Stop();
    transport_.reset();
  }
  if (!tls_dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(tls_dir_, ec);
    tls_dir_.clear();
  }
}

}  // namespace waryfox::cli
