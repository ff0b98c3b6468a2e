#include "db/MonDB.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "db/DeviceCodec.h"
#include "log/Logger.h"
#include "util/Memory.h"
#include "velmkit/DeviceAddress.h"

namespace waryfox::db {

namespace {

using util::Status;

constexpr const char* kTableHeader =
    "| Id | Add |    Product hash    |Power src| Wakeup | Tech |      Mon. type    | Mon.Op Satus|"
    "   Status | Last contact       | Last failure       | Last wakeup        | Last recovery      "
    "|"
    "   Last ping        | Last ping resp.    |Tempered|     Tempered At    | AC Off |      AC OFF "
    " "
    "At    |";
constexpr const char* kTableRule =
    "|----|-----|--------------------|---------|--------|------|-------------------|-------------|"
    "----------|--------------------|--------------------|--------------------|--------------------"
    "|"
    "--------------------|--------------------|--------|--------------------|--------|------------"
    "--------|";

Status Closed() { return Status::Error("store is closed"); }

// How a failed save names its device: "device 5 (zw, id 3)"; control bytes
// of a damaged address show as \xNN. Called under the record lock.
std::string DeviceName(const Device& d) REQUIRES(kRecords) {
  std::string address;
  for (unsigned char c : d.Address) {
    if (c < 0x20 || c == 0x7f) {
      address += fmt::format("\\x{:02x}", c);
    } else {
      address.push_back(static_cast<char>(c));
    }
  }
  return fmt::format("device {} ({}, id {})", address, d.Technology, d.ID);
}

// The devices bucket of tx, or a clear error when it is missing (it could
// not be created at open).
util::Result<kv::Bucket> DevicesBucket(kv::Tx& tx) {
  kv::Bucket bucket = tx.Bucket(MonDB::kBucket);
  if (!bucket) {
    return Status::Wrap("bucket " + std::string(MonDB::kBucket) + " is not available",
                        bucket.status());
  }
  return bucket;
}

// Right-aligns text to at least width characters (UTF-8 code points), never cutting.
std::string Pad(std::string_view text, size_t width) {
  size_t chars = 0;
  for (unsigned char c : text) chars += (c & 0xC0) != 0x80;
  std::string out;
  if (chars < width) out.assign(width - chars, ' ');
  out.append(text);
  return out;
}

std::string Bool(bool b) { return b ? "true" : "false"; }

std::string TableRow(const Device& d) REQUIRES(kRecords) {
  return fmt::format(
      "|{:>3} | {} | {} | {} | {:>4} | {} | {} | {} | {} | {} | {} | {} | {} | {} | {} | {} | {} | "
      "{} "
      "| {} |",
      d.ID, Pad(d.Address, 3), Pad(d.ProductHash, 18), Pad(d.PowerSource, 7), d.WakeupInterval,
      Pad(d.Technology, 6), Pad(d.MonitoringType, 17), Pad(d.MonOpStatus, 11), Pad(d.Status, 8),
      Pad(d.LastContact.FormatTable(), 18), Pad(d.LastFailure.FormatTable(), 18),
      Pad(d.LastWakeup.FormatTable(), 18), Pad(d.LastRecovery.FormatTable(), 18),
      Pad(d.LastPing.FormatTable(), 18), Pad(d.LastPingResponse.FormatTable(), 18),
      Pad(Bool(d.IsCoverRemoved), 6), Pad(d.LastTemperActive.FormatTable(), 18),
      Pad(Bool(d.HavePowerOutage), 6), Pad(d.LastPowerOutage.FormatTable(), 18));
}

}  // namespace

std::string MonDB::Itob(int32_t id) {
  uint64_t v = static_cast<uint64_t>(static_cast<int64_t>(id));
  std::string key(8, '\0');
  for (int i = 7; i >= 0; --i) {
    key[i] = static_cast<char>(v & 0xFF);
    v >>= 8;
  }
  return key;
}

util::Result<std::unique_ptr<MonDB>> MonDB::NewMonDB(const std::string& path, util::Clock* clock,
                                                     const kv::Options& options) {
  auto& log = log::Logger::Get();
  std::unique_ptr<MonDB> mdb(new MonDB(clock, path, options));
  auto opened = kv::DB::Open(path, options);
  if (!opened.ok()) {
    log.Errorf("Can't open store file %s . Error: %s", path.c_str(),
               opened.status().message().c_str());
    return opened.status();
  }
  {
    util::MutexLock file(&mdb->mux_);
    mdb->disk_store_ = std::move(opened).value();
    Status created = mdb->disk_store_->Update([](kv::Tx& tx) {
      auto bucket = tx.CreateBucketIfNotExists(kBucket);
      return bucket.ok() ? Status::OK() : bucket.status();
    });
    if (!created.ok()) {
      log.Errorf("Can't create bucket %s . Error: %s", std::string(kBucket).c_str(),
                 created.message().c_str());
    }
  }
  log.Infof("DB init is completed");
  mdb->LoadDevicesIntoMemory();
  {
    util::MutexLock time(&mdb->time_mu_);
    mdb->sync_time_ = clock->Now();
  }
  return mdb;
}

MonDB::~MonDB() {
  util::MutexLock file(&mux_);
  if (disk_store_) (void)disk_store_->Close();
}

void MonDB::LoadDevicesIntoMemory() {
  auto& log = log::Logger::Get();
  RecordLock records(&records_mu_);
  util::MutexLock file(&mux_);
  std::vector<std::shared_ptr<Device>> loaded;
  Status walked = disk_store_->View([&](kv::Tx& tx) -> Status {
    auto bucket = DevicesBucket(tx);
    if (!bucket.ok()) return bucket.status();
    // Run under the record lock taken above.
    return bucket->ForEach(
        [&](std::string_view, std::string_view value) REQUIRES(kRecords) -> Status {
          auto decoded = DecodeDevice(value);
          if (!decoded.ok()) {
            log.Errorf("Can't decode device record. Error: %s", decoded.status().message().c_str());
            return Status::OK();
          }
          if (Status refused = velmkit::CheckDeviceAddress(decoded->Address); !refused.ok()) {
            log.Warnf("Stored device record %d: %s; kept in the store file, not monitored",
                      decoded->ID, refused.message().c_str());
            return Status::OK();
          }
          auto device = std::make_shared<Device>(std::move(decoded).value());
          if (!device->ActiveRules) device->ActiveRules = NewActiveRules();
          device->PreviousStatus = device->Status;
          loaded.push_back(std::move(device));
          return Status::OK();
        });
  });
  // The records read before any failure stay.
  device_store_.insert(device_store_.end(), loaded.begin(), loaded.end());
  for (const auto& device : loaded) index_.Add(device);
  if (!walked.ok()) {
    log.Errorf("Can't read devices from store file. Error: %s", walked.message().c_str());
  }
}

util::Status MonDB::AddDevice(const std::shared_ptr<Device>& device) {
  RecordLock records(&records_mu_);
  return AddDevice(records, device);
}

util::Status MonDB::AddDevice(const RecordLock& held, const std::shared_ptr<Device>& device) {
  return AddDevices(held, {device}).front();
}

std::vector<util::Status> MonDB::AddDevices(const RecordLock& held,
                                            const std::vector<std::shared_ptr<Device>>& devices) {
  auto& log = log::Logger::Get();
  records_mu_.AssertHeld(held);
  std::vector<Status> results(devices.size());
  std::vector<size_t> taken;  // the ones to store, in order
  std::set<std::pair<std::string_view, std::string_view>> taken_keys;
  for (size_t i = 0; i < devices.size(); ++i) {
    const auto& device = devices[i];
    if (!device) {
      results[i] = Status::Error("no device given");
      continue;
    }
    if (Status refused = velmkit::CheckDeviceAddress(device->Address); !refused.ok()) {
      results[i] = refused;
      continue;
    }
    if (auto existing = FindByAddress(device->Address, device->Technology)) {
      log.Errorf("Device already exists");
      existing->IsDirty = true;
      continue;
    }
    if (!taken_keys.emplace(device->Address, device->Technology).second) {
      log.Errorf("Device already exists");
      continue;
    }
    taken.push_back(i);
  }
  if (taken.empty()) return results;
  util::MutexLock file(&mux_);
  // One write transaction for all. Not retried after a reopen: the failed
  // commit may have reached the file and a second one would store the
  // records twice, under other identifiers.
  Status written = UpdateStore(
      [&](kv::Tx& tx) REQUIRES(kRecords) -> Status {  // under the caller's lock
        auto bucket = DevicesBucket(tx);
        if (!bucket.ok()) return bucket.status();
        for (size_t i : taken) {
          Status encode_error;
          Status put = PutDevice(*bucket, devices[i].get(), /*new_id=*/true, &encode_error);
          if (!encode_error.ok()) {  // this one only
            log.Errorf("Can't encode device record. Error: %s", encode_error.message().c_str());
            results[i] = encode_error;
            continue;
          }
          if (!put.ok()) return put;
        }
        return Status::OK();
      },
      /*retry=*/false);
  for (size_t i : taken) {
    if (!written.ok()) {
      results[i] = written;
    } else if (results[i].ok()) {
      device_store_.push_back(devices[i]);
      index_.Add(devices[i]);
    }
  }
  return results;
}

void MonDB::Reindex(const std::shared_ptr<Device>& device) {
  if (index_.Holds(device)) return;
  if (std::find(device_store_.begin(), device_store_.end(), device) == device_store_.end()) return;
  index_.Rebuild(device_store_);
}

template <typename Look, typename Matches>
std::shared_ptr<Device> MonDB::Find(const Look& look, const Matches& matches) {
  auto d = look(index_);
  if (!d || matches(*d)) return d;
  // Found under keys it no longer has: changed in place since indexed.
  index_.Rebuild(device_store_);
  d = look(index_);
  return d && matches(*d) ? d : nullptr;
}

std::shared_ptr<Device> MonDB::FindByID(int32_t id, std::string_view technology) {
  return Find(
      [&](const DeviceIndex& index) REQUIRES(kRecords) { return index.ByID(id, technology); },
      [&](const Device& d) REQUIRES(kRecords) { return d.ID == id && d.Technology == technology; });
}

std::shared_ptr<Device> MonDB::FindByAddress(std::string_view address,
                                             std::string_view technology) {
  return Find([&](const DeviceIndex& index)
                  REQUIRES(kRecords) { return index.ByAddress(address, technology); },
              [&](const Device& d) REQUIRES(kRecords) {
                return d.Address == address && d.Technology == technology;
              });
}

std::shared_ptr<Device> MonDB::GetDeviceByID(const RecordLock& held, int32_t id,
                                             std::string_view technology) {
  records_mu_.AssertHeld(held);
  return FindByID(id, technology);
}

std::shared_ptr<Device> MonDB::GetDeviceByAddress(const RecordLock& held, std::string_view address,
                                                  std::string_view technology) {
  records_mu_.AssertHeld(held);
  return FindByAddress(address, technology);
}

util::Status MonDB::UpdateDevice(const RecordLock& held, const std::shared_ptr<Device>& device,
                                 std::string_view technology) {
  records_mu_.AssertHeld(held);
  if (!device) return Status::Error("no device given");
  if (Status refused = velmkit::CheckDeviceAddress(device->Address); !refused.ok()) {
    return refused;
  }
  Reindex(device);
  auto listed = FindByID(device->ID, technology);
  if (listed == nullptr) return AddDevice(held, device);
  listed->IsDirty = true;
  device->IsDirty = true;
  MarkDirty();
  return Status::OK();
}

util::Status MonDB::DeleteDevice(int32_t id, std::string_view technology) {
  RecordLock records(&records_mu_);
  return DeleteDevice(records, id, technology);
}

util::Status MonDB::DeleteDevice(const RecordLock& held, int32_t id, std::string_view technology) {
  records_mu_.AssertHeld(held);
  util::MutexLock file(&mux_);
  log::Logger::Get().Infof("<mdb> Deleting device %d ", id);
  Status deleted = UpdateStore(
      [&](kv::Tx& tx) -> Status {
        auto bucket = DevicesBucket(tx);
        if (!bucket.ok()) return bucket.status();
        return bucket->Delete(Itob(id));
      },
      /*retry=*/true);
  // A sync that already took this record must not write it back.
  deleted_since_snapshot_.insert(id);
  auto it = device_store_.end();
  if (auto d = FindByID(id, technology)) {
    it = std::find(device_store_.begin(), device_store_.end(), d);
  }
  if (it != device_store_.end()) {
    std::shared_ptr<Device> d = *it;
    device_store_.erase(it);
    if (!index_.Remove(d)) index_.Rebuild(device_store_);
    deleted_ids_.insert(id);
    removals_++;
  }
  return deleted;
}

util::Status MonDB::PutDevice(kv::Bucket& bucket, Device* device, bool new_id,
                              util::Status* encode_error) {
  if (new_id || device->ID == 0) {
    auto next = bucket.NextSequence();
    if (!next.ok()) return next.status();
    if (*next > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
      return Status::Error("device identifiers exhausted");
    }
    device->ID = static_cast<int32_t>(*next);
  }
  auto encoded = EncodeDevice(*device);
  if (!encoded.ok()) {
    if (encode_error != nullptr) *encode_error = encoded.status();
    return encoded.status();
  }
  return bucket.Put(Itob(device->ID), *encoded);
}

util::Status MonDB::ReopenStore(const util::Status& cause) {
  auto& log = log::Logger::Get();
  log.Warnf("Reopening store file %s after a failed write. Error: %s", path_.c_str(),
            cause.message().c_str());
  if (disk_store_) (void)disk_store_->Close();
  disk_store_.reset();
  auto opened = kv::DB::Open(path_, options_);
  if (!opened.ok()) {
    log.Errorf("Can't reopen store file %s . Error: %s", path_.c_str(),
               opened.status().message().c_str());
    return Status::Wrap("store file lost after a failed write", opened.status());
  }
  disk_store_ = std::move(opened).value();
  return Status::OK();
}

util::Status MonDB::UpdateStore(const std::function<util::Status(kv::Tx&)>& fn, bool retry) {
  // A store lost at an earlier write is reopened before trying.
  if (StoreLost()) {
    Status reopened = ReopenStore(Status::Error("an earlier write failed"));
    if (!reopened.ok()) return reopened;
  }
  if (!disk_store_) return Closed();
  Status written = disk_store_->Update(fn);
  if (written.ok() || !StoreLost()) return written;
  Status reopened = ReopenStore(written);
  if (!reopened.ok() || !retry) return written;
  return disk_store_->Update(fn);
}

MonDB::SyncOutcome MonDB::SyncMemoryToDisk() {
  auto& log = log::Logger::Get();
  util::MutexLock sync(&sync_mu_);
  // The write transaction allocates its pages anew: once the write is over
  // and its buffers gone, the memory goes back (declared first, so it is
  // released last).
  std::optional<util::ReleaseFreedMemoryOnExit> release;
  util::Duration start = clock_->Monotonic();
  log.Debugf("Serializing memory to DISK ");
  is_dirty_.store(false);
  {
    util::MutexLock time(&time_mu_);
    sync_time_ = clock_->Now();
  }
  // Take the changed records (encoded as they are now) under the record
  // lock, then write them without holding it.
  struct Pending {
    std::shared_ptr<Device> device;
    int32_t id;
    util::Result<std::string> bytes;
    std::string name;  // for a failure line
  };
  std::vector<Pending> pending;
  {
    RecordLock records(&records_mu_);
    {
      util::MutexLock file(&mux_);
      deleted_since_snapshot_.clear();
      committed_since_snapshot_.clear();
    }
    for (const auto& d : device_store_) {
      if (!d->IsDirty) continue;
      pending.push_back({d, d->ID, EncodeDevice(*d), DeviceName(*d)});
      d->IsDirty = false;
    }
  }
  SyncOutcome outcome;
  std::vector<const Pending*> to_write;
  for (const auto& p : pending) {
    if (p.bytes.ok()) {
      to_write.push_back(&p);
    } else {  // cannot be written as it is: written after its next change
      log.Errorf("failed to save device to database. Error: %s",
                 Status::Wrap(p.name, p.bytes.status()).message().c_str());
      ++outcome.failed;
    }
  }
  Status saved;
  if (!to_write.empty()) {
    release.emplace();
    util::MutexLock file(&mux_);
    // Every record in one write transaction; one whose stored bytes are
    // already these is left as it is, and with nothing to put the
    // transaction is dropped rather than committed.
    bool nothing_put = false;
    saved = UpdateStore(
        [&](kv::Tx& tx) REQUIRES(mux_) -> Status {
          outcome.written = outcome.unchanged = 0;
          auto bucket = DevicesBucket(tx);
          if (!bucket.ok()) return bucket.status();
          for (const Pending* p : to_write) {
            // Removed, or committed newer, since the records were taken.
            if (deleted_since_snapshot_.count(p->id) != 0 ||
                committed_since_snapshot_.count(p->id) != 0) {
              continue;
            }
            const std::string key = Itob(p->id);
            auto stored = bucket->Get(key);
            if (!stored.ok()) return stored.status();
            if (stored->has_value() && **stored == *p->bytes) {
              ++outcome.unchanged;
              continue;
            }
            if (Status put = bucket->Put(key, *p->bytes); !put.ok()) return put;
            ++outcome.written;
          }
          nothing_put = outcome.written == 0;
          return nothing_put ? Status::Error("nothing to write") : Status::OK();
        },
        /*retry=*/true);
    if (nothing_put) saved = Status::OK();
  }
  if (!saved.ok()) {  // then to_write is not empty
    // Not written: the records stay marked and the database dirty, so the
    // next sync (or the stop) writes them.
    outcome.written = outcome.unchanged = 0;
    outcome.failed += to_write.size();
    std::string names = to_write.front()->name;
    if (to_write.size() > 1) names += fmt::format(" and {} more", to_write.size() - 1);
    log.Errorf("failed to save device to database. Error: %s",
               Status::Wrap(names, saved).message().c_str());
    {
      RecordLock records(&records_mu_);
      for (const Pending* p : to_write) p->device->IsDirty = true;
    }
    MarkDirty();
  }
  log.Debugf("Done serializing memory to DISK %s",
             util::FormatDuration(clock_->Monotonic() - start).c_str());
  return outcome;
}

util::Status MonDB::CommitDevice(Device& device, StoredEvent* event) {
  auto encoded = EncodeDevice(device);
  if (!encoded.ok()) return Status::Wrap(DeviceName(device), encoded.status());
  const int32_t id = device.ID;
  util::MutexLock file(&mux_);
  const bool gone = deleted_ids_.count(id) != 0;
  if (gone && event == nullptr) return Status::OK();
  Status written = UpdateStore(
      [&](kv::Tx& tx) -> Status {
        if (event != nullptr) {
          auto events = tx.CreateBucketIfNotExists(kEventBucket);
          if (!events.ok()) return events.status();
          auto key = events->NextSequence();
          if (!key.ok()) return key.status();
          event->key = *key;
          if (Status put = events->Put(EventKey(*key), EncodeEvent(*event)); !put.ok()) return put;
        }
        if (gone) return Status::OK();
        auto bucket = DevicesBucket(tx);
        if (!bucket.ok()) return bucket.status();
        return bucket->Put(Itob(id), *encoded);
      },
      /*retry=*/true);
  if (!written.ok()) {
    if (event != nullptr) event->key = 0;
    if (gone) return Status::Wrap(DeviceName(device), written);
    device.IsDirty = true;
    MarkDirty();
    return Status::Wrap(DeviceName(device), written);
  }
  if (gone) return Status::OK();
  committed_since_snapshot_.insert(id);
  device.IsDirty = false;
  return Status::OK();
}

std::string MonDB::EventKey(uint64_t key) {
  std::string bytes(8, '\0');
  for (int i = 7; i >= 0; --i) {
    bytes[i] = static_cast<char>(key & 0xFF);
    key >>= 8;
  }
  return bytes;
}

std::string MonDB::EncodeEvent(const StoredEvent& event) {
  const auto n = static_cast<uint32_t>(event.topic.size());
  std::string value{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                    static_cast<char>(n >> 8), static_cast<char>(n)};
  value += event.topic;
  value += event.payload;
  return value;
}

util::Result<MonDB::StoredEvent> MonDB::DecodeEvent(std::string_view key, std::string_view value) {
  if (key.size() != 8) return Status::Error("event key is not 8 bytes");
  if (value.size() < 4) return Status::Error("event value is shorter than its topic length");
  uint64_t k = 0;
  for (unsigned char c : key) k = (k << 8) | c;
  uint32_t n = 0;
  for (size_t i = 0; i < 4; ++i) n = (n << 8) | static_cast<unsigned char>(value[i]);
  if (n == 0 || n > value.size() - 4) return Status::Error("event topic length out of range");
  StoredEvent event;
  event.key = k;
  event.topic.assign(value.substr(4, n));
  event.payload.assign(value.substr(4 + n));
  return event;
}

util::Result<std::vector<MonDB::StoredEvent>> MonDB::StoredEvents() {
  util::MutexLock file(&mux_);
  if (!disk_store_ || StoreLost()) return Closed();
  std::vector<StoredEvent> events;
  size_t skipped = 0;
  Status read = disk_store_->View([&](kv::Tx& tx) -> Status {
    kv::Bucket bucket = tx.Bucket(kEventBucket);
    if (!bucket) return Status::OK();  // no event was ever stored
    return bucket.ForEach([&](std::string_view key, std::string_view value) -> Status {
      auto event = DecodeEvent(key, value);
      if (event.ok()) {
        events.push_back(std::move(event).value());
      } else {
        ++skipped;
      }
      return Status::OK();
    });
  });
  if (!read.ok()) return read;
  if (skipped > 0) {
    log::Logger::Get().Warnf("Skipped %zu undecodable values in bucket %s of the store file",
                             skipped, std::string(kEventBucket).c_str());
  }
  return events;
}

util::Status MonDB::RemoveEvents(const std::vector<uint64_t>& keys) {
  if (keys.empty()) return Status::OK();
  util::MutexLock file(&mux_);
  return UpdateStore(
      [&](kv::Tx& tx) -> Status {
        kv::Bucket bucket = tx.Bucket(kEventBucket);
        if (!bucket) return Status::OK();
        for (uint64_t key : keys) {
          if (Status st = bucket.Delete(EventKey(key)); !st.ok()) return st;
        }
        return Status::OK();
      },
      /*retry=*/true);
}

DevicesStatusReport MonDB::GetDevicesStatus(const RecordLock& held) {
  records_mu_.AssertHeld(held);
  DevicesStatusReport report;
  report.reserve(device_store_.size());
  for (const auto& d : device_store_) {
    report.push_back({d->Address, d->Status, d->Technology, d->PowerSource, d->MonitoringType});
  }
  return report;
}

std::vector<std::shared_ptr<Device>> MonDB::GetDevices(const RecordLock& held) const {
  records_mu_.AssertHeld(held);
  return device_store_;
}

std::vector<std::shared_ptr<Device>> MonDB::GetDevices() {
  RecordLock records(&records_mu_);
  return GetDevices(records);
}

size_t MonDB::Size() {
  RecordLock records(&records_mu_);
  return device_store_.size();
}

util::Time MonDB::SyncTime() {
  util::MutexLock time(&time_mu_);
  return sync_time_;
}

std::vector<std::string> MonDB::TableLines() {
  std::vector<std::string> lines{kTableHeader, kTableRule};
  RecordLock records(&records_mu_);
  for (const auto& d : device_store_) lines.push_back(TableRow(*d));
  return lines;
}

void MonDB::Print() {
  auto& log = log::Logger::Get();
  if (!log.Enabled(log::Level::kDebug)) return;
  for (const auto& line : TableLines()) log.Debugf("%s", line.c_str());
}

util::Status MonDB::Stop() {
  util::MutexLock file(&mux_);
  if (stopped_) return Closed();
  stopped_ = true;
  if (!disk_store_) return Closed();
  Status closed = disk_store_->Close();
  disk_store_.reset();
  return closed;
}

util::Status MonDB::PutBlindRecord(const BlindRecord& record) {
  const std::string bytes = EncodeBlindRecord(record);
  util::MutexLock file(&mux_);
  return UpdateStore(
      [&](kv::Tx& tx) -> Status {
        auto bucket = tx.CreateBucketIfNotExists(kServiceBucket);
        if (!bucket.ok()) return bucket.status();
        return bucket->Put(kBlindTimeKey, bytes);
      },
      /*retry=*/true);
}

util::Result<std::optional<BlindRecord>> MonDB::GetBlindRecord() {
  util::MutexLock file(&mux_);
  if (!disk_store_) return Closed();
  std::optional<BlindRecord> found;
  Status read = disk_store_->View([&](kv::Tx& tx) -> Status {
    kv::Bucket bucket = tx.Bucket(kServiceBucket);
    if (!bucket) return Status::OK();
    auto value = bucket.Get(kBlindTimeKey);
    if (!value.ok()) return value.status();
    if (!*value) return Status::OK();
    auto decoded = DecodeBlindRecord(**value);
    if (!decoded.ok()) return decoded.status();
    found = std::move(decoded).value();
    return Status::OK();
  });
  if (!read.ok()) return read;
  return found;
}

}  // namespace waryfox::db
