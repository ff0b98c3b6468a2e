/*
 * Builds the TLS options of a broker connection from PEM files on disk. LoadTlsSettings gathers
 * the authorities into one string, tries the client's certificate and key in a throwaway OpenSSL
 * context, then writes the gathered text to a temporary file and points the options at it. The
 * options hold paths and not contents, so that file has to exist for as long as they are used to
 * connect; TrustFile ties its removal to the returned settings.
 */
#include "velmkit/TlsSetup.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "log/Logger.h"

namespace waryfox::velmkit {
namespace {

log::Logger& Log() { return log::Logger::Library(); }

// An empty file gives an empty string and no error: inserting nothing sets the fail bit of ss,
// while only the state of in is checked.
util::Result<std::string> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return util::Status::Error("open " + path + ": " + std::strerror(errno));
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return util::Status::Error("read " + path + ": failed");
  return ss.str();
}

std::string OpenSslError() {
  // Takes the oldest queued error and drops the rest, so that a later failure is not reported with
  // a leftover of this one.
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown TLS error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// Appends every PEM certificate found in `pem` to `out` (re-encoded).
void AppendCertsFromPem(const std::string& pem, std::string* out) {
  BIO* in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (in == nullptr) return;
  while (true) {
    // Null ends the loop, at the end of the input as well as at a certificate that does not parse;
    // those read before it stay in out.
    X509* cert = PEM_read_bio_X509(in, nullptr, nullptr, nullptr);
    if (cert == nullptr) break;
    BIO* mem = BIO_new(BIO_s_mem());
    if (mem != nullptr && PEM_write_bio_X509(mem, cert) == 1) {
      char* data = nullptr;
      // data points into the memory BIO, so the text must be copied out before BIO_free.
      long n = BIO_get_mem_data(mem, &data);
      out->append(data, static_cast<size_t>(n));
    }
    BIO_free(mem);
    X509_free(cert);
  }
  ERR_clear_error();  // the end of the input reads as an error
  BIO_free(in);
}

// Loads the certificate and key pair the way the client will at connect
// time, so a bad pair is reported now.
util::Status CheckKeyPair(const std::string& cert_path, const std::string& key_path) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return util::Status::Error(OpenSslError());
  util::Status st;
  // The certificate goes in before the key because the last check compares the two held by ctx.
  if (SSL_CTX_use_certificate_chain_file(ctx, cert_path.c_str()) != 1) {
    st = util::Status::Error("load certificate " + cert_path + ": " + OpenSslError());
  } else if (SSL_CTX_use_PrivateKey_file(ctx, key_path.c_str(), SSL_FILETYPE_PEM) != 1) {
    st = util::Status::Error("load key " + key_path + ": " + OpenSslError());
  } else if (SSL_CTX_check_private_key(ctx) != 1) {
    st = util::Status::Error("private key does not match certificate: " + OpenSslError());
  }
  SSL_CTX_free(ctx);
  return st;
}

std::string JoinPath(const std::string& folder, const std::string& file) {
  // Keeps "not given" recognisable: joining "certs" with an empty name would give "certs/", which
  // the caller's empty() tests would take for a file.
  if (file.empty()) return "";
  return (std::filesystem::path(folder) / file).string();
}

// Writes `text` to a fresh private temporary file.
util::Result<TrustFile> WriteTrustFile(const std::string& text) {
  std::string path =
      (std::filesystem::temp_directory_path() / "waryfox-trusted-ca-XXXXXX").string();
  // mkstemp replaces the six X characters in place, so path holds the real name only after this
  // call.
  int fd = mkstemp(path.data());
  if (fd < 0) return util::Status::Error(std::string("trust file: ") + std::strerror(errno));
  // Owns the file before the first write, so an error return below also removes it.
  TrustFile file(path);
  const char* p = text.data();
  size_t left = text.size();
  // write may take fewer bytes than asked; p and left carry on from where it stopped.
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n <= 0) {
      close(fd);
      return util::Status::Error(std::string("trust file: ") + std::strerror(errno));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  close(fd);
  return file;
}

}  // namespace

TrustFile::~TrustFile() {
  if (!path_.empty()) unlink(path_.c_str());
}

TrustFile& TrustFile::operator=(TrustFile&& other) noexcept {
  // Without this test a self-assignment would delete the file that is still in use.
  if (this != &other) {
    if (!path_.empty()) unlink(path_.c_str());
    path_ = std::move(other.path_);
    // A moved-from string may keep its text; clearing it stops other's destructor from removing
    // the file taken over here.
    other.path_.clear();
  }
  return *this;
}

util::Result<TlsSettings> LoadTlsSettings(const std::string& key_file, const std::string& cert_file,
                                          const std::string& folder, bool is_aws) {
  const std::string key_path = JoinPath(folder, key_file);
  const std::string cert_path = JoinPath(folder, cert_file);
  TlsSettings out;
  if (is_aws) out.ssl.set_alpn_protos({"x-amzn-mqtt-ca"});
  // Trusted authorities: the three CA files as one trust file.
  std::string trusted;
  auto first = ReadWholeFile(JoinPath(folder, "root-ca-1.pem"));
  if (!first.ok()) return first.status();
  AppendCertsFromPem(*first, &trusted);
  for (const char* name : {"root-ca-2.pem", "root-ca-3.pem"}) {
    auto more = ReadWholeFile(JoinPath(folder, name));
    // A second or third file that cannot be read is passed over without an error.
    if (more.ok()) AppendCertsFromPem(*more, &trusted);
  }
  Log().Infof("CA certificates are loaded.");
  if (!cert_path.empty()) {
    auto cert = ReadWholeFile(cert_path);
    if (!cert.ok()) return cert.status();
    Log().Infof("Certificate is loaded.");
  }
  if (!key_path.empty()) {
    if (cert_path.empty()) return util::Status::Error("key specified but cert is not specified");
    if (auto st = CheckKeyPair(cert_path, key_path); !st.ok()) return st;
    out.ssl.set_key_store(cert_path);
    out.ssl.set_private_key(key_path);
  }
  auto trust = WriteTrustFile(trusted);
  if (!trust.ok()) return trust.status();
  // Must come before set_trust_store, which takes the path from out.trust_file.
  out.trust_file = std::move(trust).value();
  out.ssl.set_trust_store(out.trust_file.path());
  out.ssl.set_enable_server_cert_auth(true);
  out.ssl.set_verify(true);  // the server's name must match its certificate
  return out;
}

}  // namespace waryfox::velmkit
