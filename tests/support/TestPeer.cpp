/*
 * Speaks MQTT over one socket with two threads: the test thread builds and sends packets, while
 * the reader thread parses what arrives. They meet in the fields guarded by mu_: the reader stores
 * the CONNACK code, acknowledgements by packet id and received messages, then wakes the waiting
 * caller through cv_. When the connection ends, closed_ releases those who wait for an
 * acknowledgement.
 */
#include "tests/support/TestPeer.h"

#include "tests/support/SocketIo.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace waryfox::testsupport {
namespace {

constexpr auto kWait = std::chrono::seconds(10);

// MQTT string: a two-byte length, high byte first, then the bytes, so "MQTT" becomes 00 04 and
// four letters. Two bytes can hold lengths up to 65535.
std::string Str(const std::string& s) {
  std::string out;
  out.push_back(static_cast<char>((s.size() >> 8) & 0xff));
  out.push_back(static_cast<char>(s.size() & 0xff));
  return out + s;
}

std::string Id(uint16_t id) {
  return std::string{static_cast<char>(id >> 8), static_cast<char>(id & 0xff)};
}

// Fixed header byte, remaining length, body.
std::string Packet(uint8_t header, const std::string& body) {
  std::string out(1, static_cast<char>(header));
  size_t n = body.size();
  // Seven bits go into each byte, lowest first, and the top bit says that more follow: 321 gives
  // 0xC1 0x02. The loop runs at least once because an empty body still needs a zero length byte.
  do {
    uint8_t b = n & 0x7f;
    n >>= 7;
    if (n > 0) b |= 0x80;
    out.push_back(static_cast<char>(b));
  } while (n > 0);
  return out + body;
}

}  // namespace

TestPeer::TestPeer(const std::string& uri, const std::string& client_id,
                   const std::string& username, const std::string& password) {
  const std::string scheme = "tcp://";
  auto colon = uri.rfind(':');
  if (uri.rfind(scheme, 0) != 0 || colon == std::string::npos || colon < scheme.size()) {
    status_ = util::Status::Error("peer: unsupported address " + uri);
    return;
  }
  const std::string host = uri.substr(scheme.size(), colon - scheme.size());
  const std::string port = uri.substr(colon + 1);
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0 || res == nullptr) {
    status_ = util::Status::Error("peer: cannot resolve " + uri);
    return;
  }
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int rc = fd_ < 0 ? -1 : connect(fd_, res->ai_addr, res->ai_addrlen);
  freeaddrinfo(res);
  if (rc != 0) {
    status_ = util::Status::Error("peer: cannot connect to " + uri);
    return;
  }
  uint8_t flags = 0x02;  // clean session
  std::string payload = Str(client_id);
  if (!username.empty()) {
    flags |= 0x80;
    payload += Str(username);
    // MQTT 3.1.1 allows a password only along with a user name, so one given alone is not sent.
    if (!password.empty()) {
      flags |= 0x40;
      payload += Str(password);
    }
  }
  // Protocol name, level 4 (MQTT 3.1.1), flags, then a keep-alive of 0, so the peer never has to
  // send pings.
  std::string body = Str("MQTT") + std::string{0x04, static_cast<char>(flags), 0, 0} + payload;
  // fd_ must be set by now: from here on the reader does all the reading.
  reader_ = std::thread([this] { ReadLoop(); });
  if (auto st = Send(Packet(0x10, body)); !st.ok()) {
    status_ = st;
    return;
  }
  std::unique_lock lock(mu_);
  // Waiting for closed_ too ends the wait early when the broker hangs up without a CONNACK; the
  // code reported is then still -1.
  if (!cv_.wait_for(lock, kWait, [this] { return connacked_ || closed_; })) {
    status_ = util::Status::Error("peer: no CONNACK");
  } else if (!connacked_ || connack_code_ != 0) {
    status_ =
        util::Status::Error("peer: connection refused, code " + std::to_string(connack_code_));
  }
}

// The shutdown wakes the reader from its blocking read. The descriptor is closed only after the
// join, or the reader could read from an unrelated file given the same number.
TestPeer::~TestPeer() {
  if (fd_ >= 0) {
    (void)Send(Packet(0xe0, ""));
    shutdown(fd_, SHUT_RDWR);
  }
  if (reader_.joinable()) reader_.join();
  if (fd_ >= 0) close(fd_);
}

// The lock keeps packets whole: the reader thread writes acknowledgements on the same socket.
util::Status TestPeer::Send(const std::string& packet) {
  std::lock_guard lock(write_mu_);
  if (!WriteFull(fd_, packet.data(), packet.size())) {
    return util::Status::Error("peer: connection closed");
  }
  return util::Status::OK();
}

void TestPeer::ReadLoop() {
  while (true) {
    char header = 0;
    if (!ReadFull(fd_, &header, 1)) break;
    size_t length = 0;
    bool ok = true;
    // The length takes at most four bytes, shifts 0, 7, 14 and 21; a fifth one ends the
    // connection.
    for (int shift = 0;; shift += 7) {
      char b = 0;
      if (shift > 21 || !ReadFull(fd_, &b, 1)) {
        ok = false;
        break;
      }
      length |= static_cast<size_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) break;
    }
    std::string body(length, '\0');
    if (!ok || (length > 0 && !ReadFull(fd_, body.data(), length))) break;
    const auto* u = reinterpret_cast<const uint8_t*>(body.data());
    const uint8_t type = static_cast<uint8_t>(header) >> 4;
    std::lock_guard lock(mu_);
    if (type == 2 && body.size() >= 2) {  // CONNACK
      connacked_ = true;
      connack_code_ = u[1];
    } else if (type == 3 && body.size() >= 2) {  // PUBLISH
      const int qos = (header >> 1) & 3;
      // The body starts with the topic length, then the topic, then a packet id when qos is above
      // 0. For "t/1" at QoS 1 the payload starts at 2 + 3 + 2 = 7.
      size_t n = (size_t{u[0]} << 8) | u[1];
      size_t start = 2 + n + (qos > 0 ? 2 : 0);
      if (start > body.size()) break;
      received_.push_back(PeerMessage{body.substr(2, n), body.substr(start)});
      if (qos == 1) {
        std::string ack = Packet(0x40, body.substr(2 + n, 2));
        // Here write_mu_ is taken while mu_ is held, so no code may take mu_ while holding
        // write_mu_.
        std::lock_guard wl(write_mu_);
        (void)send(fd_, ack.data(), ack.size(), MSG_NOSIGNAL);
      }
    } else if ((type == 4 || type == 11) && body.size() >= 2) {  // PUBACK, UNSUBACK
      acks_[static_cast<uint16_t>((u[0] << 8) | u[1])] = 0;
    } else if (type == 9 && body.size() >= 3) {  // SUBACK
      // The stored code is the granted QoS, or 0x80 for a refusal; Subscribe tells them apart.
      acks_[static_cast<uint16_t>((u[0] << 8) | u[1])] = u[2];
    }
    cv_.notify_all();
  }
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

uint16_t TestPeer::NextId() {
  // Packet id 0 is not allowed in MQTT, so the count goes from 65535 to 1.
  if (++next_id_ == 0) next_id_ = 1;
  return next_id_;
}

std::optional<int> TestPeer::WaitAck(uint16_t id) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, kWait, [&] { return acks_.count(id) > 0 || closed_; })) {
    return std::nullopt;
  }
  auto it = acks_.find(id);
  // An acknowledgement that came in before the connection closed still counts. Its entry is erased
  // so that it cannot answer for a later packet with the same id.
  if (it == acks_.end()) return std::nullopt;
  int code = it->second;
  acks_.erase(it);
  return code;
}

util::Status TestPeer::Subscribe(const std::string& filter, int qos) {
  if (!status_.ok()) return status_;
  const uint16_t id = NextId();
  if (auto st = Send(Packet(0x82, Id(id) + Str(filter) + std::string(1, static_cast<char>(qos))));
      !st.ok()) {
    return st;
  }
  auto code = WaitAck(id);
  if (!code) return util::Status::Error("peer: no SUBACK");
  if (*code >= 0x80) return util::Status::Error("peer: subscription refused");
  return util::Status::OK();
}

util::Status TestPeer::Publish(const std::string& topic, const std::string& payload, int qos,
                               bool retain) {
  if (!status_.ok()) return status_;
  const uint16_t id = qos > 0 ? NextId() : 0;
  // Each qos above 0 is sent as QoS 1: header 0x32, or 0x33 when retained.
  const uint8_t header = static_cast<uint8_t>(0x30 | (qos > 0 ? 0x02 : 0) | (retain ? 0x01 : 0));
  if (auto st = Send(Packet(header, Str(topic) + (qos > 0 ? Id(id) : "") + payload)); !st.ok()) {
    return st;
  }
  if (qos == 0) return util::Status::OK();
  if (!WaitAck(id)) return util::Status::Error("peer: no PUBACK");
  return util::Status::OK();
}

util::Status TestPeer::PublishMany(const std::string& topic, const std::string& payload,
                                   int count) {
  if (!status_.ok()) return status_;
  std::vector<uint16_t> ids;
  std::string batch;
  for (int i = 0; i < count; i++) {
    ids.push_back(NextId());
    batch += Packet(0x32, Str(topic) + Id(ids.back()) + payload);
  }
  if (auto st = Send(batch); !st.ok()) return st;
  // Acknowledgements may arrive in another order: the reader files them by id, so waiting for them
  // one by one loses none.
  for (uint16_t id : ids) {
    if (!WaitAck(id)) return util::Status::Error("peer: no PUBACK");
  }
  return util::Status::OK();
}

std::optional<PeerMessage> TestPeer::Receive(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // Does not watch closed_: messages queued before a lost connection are still delivered, and with
  // none queued the full timeout passes.
  if (!cv_.wait_for(lock, timeout, [this] { return !received_.empty(); })) return std::nullopt;
  PeerMessage m = std::move(received_.front());
  received_.pop_front();
  return m;
}

}  // namespace waryfox::testsupport
