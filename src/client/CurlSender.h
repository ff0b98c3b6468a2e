// CurlSender: HttpSender over libcurl. One handle, reused, so connections
// to a server stay open between posts. Short time-outs (connect 2 s, whole
// request 5 s), only http and https, no redirects, certificates and host
// names verified for https; a stop request aborts a transfer within a
// fraction of a second.
//
// Thread-safety: one task uses an instance at a time (it holds one curl
// handle); instances on different tasks are independent.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>

#include "client/HttpSender.h"

namespace waryfox::client {

struct CurlOptions {
  std::chrono::milliseconds connect_timeout{2000};
  std::chrono::milliseconds timeout{5000};
};

class CurlSender : public HttpSender {
 public:
  explicit CurlSender(CurlOptions options = {});
  ~CurlSender() override;
  CurlSender(const CurlSender&) = delete;
  CurlSender& operator=(const CurlSender&) = delete;

  util::Result<Answer> PostJson(const std::string& url, const std::string& body,
                                std::stop_token stop) override;

 private:
  CurlOptions options_;
  void* curl_ = nullptr;  // CURL*
};

}  // namespace waryfox::client
