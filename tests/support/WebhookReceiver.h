// WebhookReceiver: a tiny HTTP server on a free loopback port that records
// the body of every POST and answers 200, standing in for what an
// Alertmanager notifies (its webhook receiver) or for an Alertmanager
// itself.
//
// Thread-safety: the server runs on a task of its own; Bodies and Count are
// safe from the test thread.
#pragma once

#include <string>
#include <thread>
#include <vector>

#include "util/Mutex.h"

namespace waryfox::testsupport {

class WebhookReceiver {
 public:
  WebhookReceiver();  // listening once constructed
  ~WebhookReceiver();
  WebhookReceiver(const WebhookReceiver&) = delete;
  WebhookReceiver& operator=(const WebhookReceiver&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port><path>".
  std::string Url(const std::string& path = "/") const;
  // The bodies of the POSTs so far, in order, and their paths.
  std::vector<std::string> Bodies() const EXCLUDES(mu_);
  std::vector<std::string> Paths() const EXCLUDES(mu_);

 private:
  void Serve(std::stop_token stop);
  void Answer(int fd);

  int listen_fd_ = -1;
  int port_ = 0;
  mutable util::Mutex mu_;
  std::vector<std::string> bodies_ GUARDED_BY(mu_);
  std::vector<std::string> paths_ GUARDED_BY(mu_);
  std::jthread task_;
};

}  // namespace waryfox::testsupport
