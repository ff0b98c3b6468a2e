// TlsSetup: the TLS settings of a broker connection made from the files in
// one folder: root-ca-1.pem (required), root-ca-2.pem and root-ca-3.pem
// (optional) as trusted authorities, written together into one private
// trust file because the client takes a single CA file; and the client's
// certificate and key, checked as a pair at once so that a bad pair is an
// error here and not of a later connect. The server certificate and its
// host name are verified.
//
// Thread-safety: LoadTlsSettings may run on any thread; a TlsSettings
// value belongs to one owner (its trust file is removed with it).
#pragma once

#include <string>

#include <mqtt/ssl_options.h>

#include "util/Result.h"

namespace waryfox::velmkit {

// A private temporary file, removed when its owner goes.
class TrustFile {
 public:
  TrustFile() = default;
  explicit TrustFile(std::string path) : path_(std::move(path)) {}
  ~TrustFile();
  TrustFile(TrustFile&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  TrustFile& operator=(TrustFile&& other) noexcept;
  TrustFile(const TrustFile&) = delete;
  TrustFile& operator=(const TrustFile&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

struct TlsSettings {
  mqtt::ssl_options ssl;
  TrustFile trust_file;  // named by ssl's trust store
};

// The settings from `folder`; `key_file` and `cert_file` are names inside
// it (either may be empty; a key needs a certificate). `is_aws` offers the
// ALPN protocol "x-amzn-mqtt-ca". Logs "CA certificates are loaded." and
// "Certificate is loaded." as the files are read.
util::Result<TlsSettings> LoadTlsSettings(const std::string& key_file, const std::string& cert_file,
                                          const std::string& folder, bool is_aws);

}  // namespace waryfox::velmkit
