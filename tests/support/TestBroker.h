// TestBroker: a real mosquitto broker for integration tests. It runs
// /usr/sbin/mosquitto on a free loopback port with a configuration written to
// a fresh temporary folder: optionally with a user name and password (a
// password file made with mosquitto_passwd, anonymous access off) and
// optionally TLS-only with a CA, a server certificate and a client
// certificate/key generated at construction with openssl. The port is chosen
// at construction and kept, so a test can point a client at the broker before
// it starts and the broker can be restarted on the same port. Start waits
// until the broker accepts TCP connections. The destructor stops the broker
// and removes the folder.
//
// Thread-safety: one test thread drives a TestBroker; Uri/port/paths are
// fixed after construction and may be read from any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "util/Status.h"

namespace waryfox::testsupport {

struct TestBrokerOptions {
  // When non-empty, the broker accepts only this user name and password
  // (and those of `more_users`).
  std::string username;
  std::string password;
  // Further accounts of the password file: user name and password.
  std::vector<std::pair<std::string, std::string>> more_users;
  // TLS-only listener with certificates generated for 127.0.0.1/localhost.
  bool tls = false;
  // With tls: the broker also demands a client certificate signed by the CA.
  bool require_client_cert = false;
  // Contents of an ACL file (mosquitto syntax; lines before any "user" line
  // apply to anonymous clients). Empty: no ACL, everything allowed.
  std::string acl;
  // Lines added at the end of mosquitto.conf (limits, for instance).
  std::string extra_config;
};

class TestBroker {
 public:
  explicit TestBroker(TestBrokerOptions options = {});
  ~TestBroker();
  TestBroker(const TestBroker&) = delete;
  TestBroker& operator=(const TestBroker&) = delete;

  // Set-up problems of the constructor (temp folder, password file,
  // certificates); Start fails with the same error.
  const util::Status& setup_status() const { return setup_; }

  // Launches mosquitto and waits (up to 10 s) until it listens.
  util::Status Start();
  // Stops the broker at once (SIGKILL: nothing is persisted). Idempotent.
  void Stop();
  // Stop, then Start on the same port.
  util::Status Restart();
  bool running() const { return pid_ > 0; }
  // Replaces the ACL file (the broker must have been made with an ACL); it
  // takes effect at the next Start or Reload.
  util::Status SetAcl(const std::string& acl);
  // Makes the running broker read its configuration and ACL again (SIGHUP).
  void Reload();
  // Freezes the broker (SIGSTOP): connections stay open but nothing is
  // answered until Resume (SIGCONT).
  void Pause();
  void Resume();

  int port() const { return port_; }
  // "tcp://127.0.0.1:<port>", or "ssl://127.0.0.1:<port>" with TLS.
  std::string Uri() const;
  // The temporary folder of this broker (configuration, logs, certificates).
  const std::string& dir() const { return dir_; }
  // With TLS: the folder holding "root-ca-1.pem" (the CA that signed the
  // server certificate), "client.crt" and "client.key".
  std::string CertDir() const { return dir_ + "/certs"; }
  // The broker's own log output so far (for failure messages).
  std::string Log() const;

 private:
  util::Status Setup();
  util::Status WriteConfig() const;
  util::Status MakeCertificates() const;

  TestBrokerOptions options_;
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  util::Status setup_;
};

// Runs a program (argv[0] is looked up on PATH) with its output appended to
// `log_file` ("/dev/null" when empty) and waits for it; non-zero exit is an
// error naming the program.
util::Status RunProgram(const std::vector<std::string>& argv, const std::string& log_file = "");

// Writes a fresh self-signed CA certificate to `cert_path` (PEM) and its key
// to `key_path`, with `common_name` as subject.
util::Status MakeSelfSignedCa(const std::string& cert_path, const std::string& key_path,
                              const std::string& common_name);

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreeLoopbackPort();

// Starts a program (argv[0] is looked up on PATH) with its output appended
// to `log_file` ("/dev/null" when empty) and does not wait: its pid.
util::Status SpawnProgram(const std::vector<std::string>& argv, const std::string& log_file,
                          pid_t* pid);

// Whether something accepts TCP connections on 127.0.0.1:`port`.
bool CanConnectLoopback(int port);

// Starts a server program (as SpawnProgram) and waits up to `timeout` until
// it accepts connections on every one of `ports`; `pid` is its pid, -1 when
// it failed. A program that exits first, or does not listen in time (it is
// killed then), is an error naming it and quoting its log.
util::Status StartServer(const std::vector<std::string>& argv, const std::string& log_file,
                         const std::vector<int>& ports, std::chrono::seconds timeout, pid_t* pid);

}  // namespace waryfox::testsupport
