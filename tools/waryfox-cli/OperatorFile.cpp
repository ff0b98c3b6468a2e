#include "OperatorFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>

namespace waryfox::cli {
namespace {

using util::Result;
using util::Status;

// Beyond any login file; a bigger one is not read.
constexpr off_t kMaxSize = 64 * 1024;

std::string OctalMode(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// The whole file, from an open descriptor checked to be a private regular
// file of reasonable size.
Result<std::string> ReadPrivate(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Status::Error("cannot read " + path + ": " + strerror(errno));
  if (!S_ISREG(st.st_mode)) return Status::Error(path + " is not a regular file");
  if ((st.st_mode & 077) != 0) {
    return Status::Error(path + " holds a password but others may read it (mode " +
                         OctalMode(st.st_mode) + "): make it private with chmod 600 " + path);
  }
  if (st.st_size > kMaxSize) return Status::Error(path + " is too big for a login file");
  std::string text(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  while (got < text.size()) {
    ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Status::Error("cannot read " + path + ": " + strerror(errno));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  text.resize(got);
  return text;
}

}  // namespace

std::string OperatorFilePath(const std::string& named, const std::string& home) {
  if (!named.empty()) return named;
  if (home.empty()) return "";
  return home + "/.config/waryfox/cli.json";
}

Result<std::optional<OperatorFile>> ReadOperatorFile(const std::string& path, bool must_exist) {
  if (path.empty()) return std::optional<OperatorFile>();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT && !must_exist) return std::optional<OperatorFile>();
    return Status::Error("cannot read " + path + ": " + strerror(errno));
  }
  Result<std::string> text = ReadPrivate(fd, path);
  ::close(fd);
  if (!text.ok()) return text.status();

  // Parse errors are reported by position only: the text holds a password.
  nlohmann::json doc = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return Status::Error(path + " is not valid JSON");
  if (!doc.is_object()) return Status::Error(path + " must hold one JSON object");
  OperatorFile f;
  f.path = path;
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  auto file_path = [&](const std::string& v) {
    if (v.empty() || v.front() == '/') return v;
    return (folder / v).string();
  };
  for (const auto& [key, value] : doc.items()) {
    if (!value.is_string()) return Status::Error(path + ": \"" + key + "\" must be a string");
    const std::string v = value.get<std::string>();
    if (key == "uri") {
      f.uri = v;
    } else if (key == "username") {
      f.username = v;
    } else if (key == "password") {
      f.password = v;
    } else if (key == "cafile") {
      f.cafile = file_path(v);
    } else if (key == "cert") {
      f.certfile = file_path(v);
    } else if (key == "key") {
      f.keyfile = file_path(v);
    } else {
      return Status::Error(path + ": unknown key \"" + key +
                           "\" (known: uri, username, password, cafile, cert, key)");
    }
  }
  if (f.keyfile.empty() != f.certfile.empty()) {
    return Status::Error(path + ": \"cert\" and \"key\" go together");
  }
  if (!f.certfile.empty() && f.cafile.empty()) {
    return Status::Error(path + ": \"cert\" and \"key\" need \"cafile\"");
  }
  return std::optional<OperatorFile>(std::move(f));
}

}  // namespace waryfox::cli
