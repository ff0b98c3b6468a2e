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
  if (!walked.ok()) {
    log.Errorf("Can't read devices from store file. Error: %s", walked.message().c_str());
  }
}

util::Status MonDB::AddDevice(const std::shared_ptr<Device>& device) {
  RecordLock records(&records_mu_);
  return AddDevice(records, device);
}

util::Status MonDB::AddDevice(const RecordLock& held, const std::shared_ptr<Device>& device) {
  auto& log = log::Logger::Get();
  records_mu_.AssertHeld(held);
  if (!device) return Status::Error("no device given");
  if (Status refused = velmkit::CheckDeviceAddress(device->Address); !refused.ok()) {
    return refused;
  }
  if (GetDeviceByAddress(held, device->Address, device->Technology) != nullptr) {
    log.Errorf("Device already exists");
    return Status::OK();
  }
  util::MutexLock file(&mux_);
  // Not retried after a reopen: the failed commit may have reached the file
  // and a second one would store the record twice, under two identifiers.
  Status written = UpdateStore(
      [&](kv::Tx& tx) REQUIRES(kRecords) -> Status {  // under the caller's lock
        auto bucket = DevicesBucket(tx);
        if (!bucket.ok()) return bucket.status();
        Status encode_error;
        Status put = PutDevice(*bucket, device.get(), /*new_id=*/true, &encode_error);
        if (!encode_error.ok()) {
          log.Errorf("Can't encode device record. Error: %s", encode_error.message().c_str());
        }
        return put;
      },
      /*retry=*/false);
  if (written.ok()) device_store_.push_back(device);
  return written;
}

std::shared_ptr<Device> MonDB::GetDeviceByID(const RecordLock& held, int32_t id,
                                             std::string_view technology) {
  records_mu_.AssertHeld(held);
  for (const auto& d : device_store_) {
    if (d->ID == id && d->Technology == technology) {
      d->IsDirty = true;
      return d;
    }
  }
  return nullptr;
}

std::shared_ptr<Device> MonDB::GetDeviceByAddress(const RecordLock& held, std::string_view address,
                                                  std::string_view technology) {
  records_mu_.AssertHeld(held);
  for (const auto& d : device_store_) {
    if (d->Address == address && d->Technology == technology) {
      d->IsDirty = true;
      return d;
    }
  }
  return nullptr;
}

util::Status MonDB::UpdateDevice(const RecordLock& held, const std::shared_ptr<Device>& device,
                                 std::string_view technology) {
  records_mu_.AssertHeld(held);
  if (!device) return Status::Error("no device given");
  if (Status refused = velmkit::CheckDeviceAddress(device->Address); !refused.ok()) {
    return refused;
  }
  if (GetDeviceByID(held, device->ID, technology) == nullptr) return AddDevice(held, device);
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
  auto it = std::find_if(
      device_store_.begin(), device_store_.end(),
      [&](const auto& d) REQUIRES(kRecords) { return d->ID == id && d->Technology == technology; });
  if (it != device_store_.end()) {
    device_store_.erase(it);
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

util::Status MonDB::SaveDeviceToDisk(int32_t id, std::string_view bytes) {
  util::MutexLock file(&mux_);
  if (deleted_since_snapshot_.count(id) != 0 || committed_since_snapshot_.count(id) != 0) {
    return Status::OK();
  }
  return UpdateStore(
      [&](kv::Tx& tx) -> Status {
        auto bucket = DevicesBucket(tx);
        if (!bucket.ok()) return bucket.status();
        return bucket->Put(Itob(id), bytes);
      },
      /*retry=*/true);
}

MonDB::SyncOutcome MonDB::SyncMemoryToDisk() {
  auto& log = log::Logger::Get();
  util::MutexLock sync(&sync_mu_);
  // Each write transaction allocates its pages anew: once the writes are
  // over and their buffers gone, the memory goes back (declared first, so
  // it is released last).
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
  if (!pending.empty()) release.emplace();
  SyncOutcome outcome;
  bool store_lost = false;  // not reopened: the rest waits for the next sync
  for (const auto& p : pending) {
    if (!p.bytes.ok()) {  // cannot be written as it is: written after its next change
      log.Errorf("failed to save device to database. Error: %s",
                 Status::Wrap(p.name, p.bytes.status()).message().c_str());
      continue;
    }
    if (!store_lost) {
      Status saved = SaveDeviceToDisk(p.id, *p.bytes);
      if (saved.ok()) {
        ++outcome.written;
        continue;
      }
      log.Errorf("failed to save device to database. Error: %s",
                 Status::Wrap(p.name, saved).message().c_str());
      util::MutexLock file(&mux_);
      store_lost = StoreLost();
    }
    // Not written: the record stays marked and the database dirty, so the
    // next sync (or the stop) writes it.
    {
      RecordLock records(&records_mu_);
      p.device->IsDirty = true;
    }
    MarkDirty();
  }
  log.Debugf("Done serializing memory to DISK %s",
             util::FormatDuration(clock_->Monotonic() - start).c_str());
  outcome.failed = pending.size() - outcome.written;
  return outcome;
}

util::Status MonDB::CommitDevice(Device& device) {
  auto encoded = EncodeDevice(device);
  if (!encoded.ok()) return Status::Wrap(DeviceName(device), encoded.status());
  const int32_t id = device.ID;
  util::MutexLock file(&mux_);
  if (deleted_ids_.count(id) != 0) return Status::OK();
  Status written = UpdateStore(
      [&](kv::Tx& tx) -> Status {
        auto bucket = DevicesBucket(tx);
        if (!bucket.ok()) return bucket.status();
        return bucket->Put(Itob(id), *encoded);
      },
      /*retry=*/true);
  if (!written.ok()) {
    device.IsDirty = true;
    MarkDirty();
    return Status::Wrap(DeviceName(device), written);
  }
  committed_since_snapshot_.insert(id);
  device.IsDirty = false;
  return Status::OK();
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
