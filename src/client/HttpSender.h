// HttpSender: posts a JSON body to a URL and gives the server's answer
// (its status code and the start of its body); MaskUrl gives a URL fit for
// log lines.
//
// Thread-safety: an implementation is used by one task at a time.
#pragma once

#include <stop_token>
#include <string>

#include "util/Result.h"

namespace waryfox::client {

class HttpSender {
 public:
  virtual ~HttpSender() = default;
  struct Answer {
    long code = 0;      // HTTP status
    std::string start;  // at most the first 200 bytes of the body
  };
  // POSTs `body` (application/json) to `url`: the answer, or an error when
  // no answer came (no connection, time-out). A stop request ends the
  // transfer early with an error.
  virtual util::Result<Answer> PostJson(const std::string& url, const std::string& body,
                                        std::stop_token stop) = 0;
};

// `url` with its userinfo (user name and password) replaced by "***"
// ("https://***@am.example:9093"); a URL without userinfo is unchanged.
std::string MaskUrl(const std::string& url);

}  // namespace waryfox::client
