// MonDB: the device database. An ordered in-memory list of Device records
// that rules and actions read and change in place, backed by the store file
// (bucket "devices", key = the record's ID as 8 bytes big-endian, value = the
// encoded record). New records and removals reach the file at once; changes
// to existing records are only marked (per record and for the whole
// database) and written by SyncMemoryToDisk, except that CommitDevice writes
// one record at once (an alert opened or closed on it is in the file before
// anyone hears of it). A record whose write failed
// stays marked; after a commit that failed at its meta page (the store then
// refuses writes on that handle) the database reopens the store file once and
// retries, and when that fails it tries again at the next sync.
//
// Thread-safety: every operation is safe from any thread. Locking rule:
//  - records_mu() guards the list and the contents of every record it holds
//    (including ActiveRules). A task that reads or changes a record holds a
//    RecordLock on it for the whole test-and-change, and releases it before
//    any network wait (publishing, awaiting an answer, pausing). The lock is
//    not recursive: the operations that take a `const RecordLock& held`
//    run under the caller's lock (the witness that it holds it); the others
//    take it themselves and must not be called while holding it.
//  - The store-file lock is internal, always taken after records_mu(), and
//    never held while waiting on anything but the file.
//  - GetDevices() returns a snapshot of the list: walking it is safe while
//    others add or remove records; a removed record stays alive for as long
//    as someone holds it, but is no longer in the database.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "db/BlindRecord.h"
#include "db/Device.h"
#include "db/RecordMutex.h"
#include "kv/DB.h"
#include "util/Clock.h"
#include "util/Mutex.h"
#include "util/Result.h"
#include "util/Status.h"

namespace waryfox::db {

class MonDB {
 public:
  // Name of the bucket holding the records.
  static constexpr std::string_view kBucket = "devices";

  // Opens (creating if missing) the store file at path, makes sure the bucket
  // exists and loads every record. Fails only when the file cannot be opened.
  // A record whose address the device-address check refuses is left in the
  // file untouched and not loaded (one warning each).
  static util::Result<std::unique_ptr<MonDB>> NewMonDB(const std::string& path,
                                                       util::Clock* clock = util::Clock::System(),
                                                       const kv::Options& options = {});
  // Closes the store file if Stop was not called (without writing anything).
  ~MonDB();
  MonDB(const MonDB&) = delete;
  MonDB& operator=(const MonDB&) = delete;

  // Adds a new record: takes the next identifier from the bucket's sequence
  // into device->ID, writes the record and appends it to the list. A record
  // whose Address and Technology are already present is not added ("Device
  // already exists" is logged, the existing record marked changed, OK
  // returned). A record whose address the device-address check refuses is
  // not stored: the check's error is returned.
  util::Status AddDevice(const RecordLock& held, const std::shared_ptr<Device>& device)
      REQUIRES(kRecords);
  util::Status AddDevice(const std::shared_ptr<Device>& device) EXCLUDES(records_mu_, kRecords);
  // First record in list order with that ID / Address and Technology, or
  // nullptr. Marks the found record changed (its IsDirty).
  std::shared_ptr<Device> GetDeviceByID(const RecordLock& held, int32_t id,
                                        std::string_view technology) REQUIRES(kRecords);
  std::shared_ptr<Device> GetDeviceByAddress(const RecordLock& held, std::string_view address,
                                             std::string_view technology) REQUIRES(kRecords);
  // Adds the record when no record with its ID and that technology exists;
  // otherwise marks it (and the database) changed.
  util::Status UpdateDevice(const RecordLock& held, const std::shared_ptr<Device>& device,
                            std::string_view technology) REQUIRES(kRecords);
  // Removes the key of id from the file and the first record with that ID
  // and technology from the list (whatever the file's outcome). Returns the
  // file's error.
  util::Status DeleteDevice(const RecordLock& held, int32_t id, std::string_view technology)
      REQUIRES(kRecords);
  util::Status DeleteDevice(int32_t id, std::string_view technology)
      EXCLUDES(records_mu_, kRecords);
  // What one sync did: records written, and records it took but could not
  // write (they stay marked for the next sync).
  struct SyncOutcome {
    size_t written = 0;
    size_t failed = 0;
  };
  // Writes every record whose IsDirty is set, one write transaction each,
  // and clears the flags of those written; a record that could not be
  // written keeps its flag and the database stays dirty.
  SyncOutcome SyncMemoryToDisk() EXCLUDES(records_mu_, kRecords);
  // Writes the record as it is now, in one write transaction of its own, and
  // clears its IsDirty (a sync that took it earlier does not write its older
  // bytes over it). A record removed from the database is not written (OK).
  // A failed write is returned; the record then stays marked for the next
  // sync. Called under the record lock.
  util::Status CommitDevice(Device& device) REQUIRES(kRecords) EXCLUDES(mux_);

  // One row per record, in list order.
  DevicesStatusReport GetDevicesStatus(const RecordLock& held) REQUIRES(kRecords);
  // A snapshot of the list: the records themselves, not copies.
  std::vector<std::shared_ptr<Device>> GetDevices(const RecordLock& held) const;
  std::vector<std::shared_ptr<Device>> GetDevices() EXCLUDES(records_mu_, kRecords);
  size_t Size() EXCLUDES(records_mu_, kRecords);
  // How many records have been removed from the list so far. A task walking
  // a snapshot compares it to tell cheaply whether a record may be gone.
  uint64_t Removals() const { return removals_.load(); }
  bool IsDirty() const { return is_dirty_.load(); }
  void MarkDirty() { is_dirty_.store(true); }
  // When the last sync started (or the database was opened).
  util::Time SyncTime();
  // Writes the device table to the log at debug level.
  void Print() EXCLUDES(records_mu_, kRecords);
  // The table's lines (two header lines, then one per record).
  std::vector<std::string> TableLines() EXCLUDES(records_mu_, kRecords);
  // Closes the store file; later writes fail with "store is closed".
  util::Status Stop();

  // The service's blind-time record, beside the records (bucket "service",
  // key "blind_time"): written whole in one write transaction of its own;
  // read as the file holds it (nullopt: never written; an error: it does not
  // decode, or the file cannot be read).
  util::Status PutBlindRecord(const BlindRecord& record) EXCLUDES(mux_);
  util::Result<std::optional<BlindRecord>> GetBlindRecord() EXCLUDES(mux_);

  RecordMutex& records_mu() RETURN_CAPABILITY(records_mu_) { return records_mu_; }

  // The 8-byte big-endian key of a record identifier.
  static std::string Itob(int32_t id);

  // How a record enters the bucket, for the database and the store tool
  // alike: with new_id (or an ID of 0) device->ID first takes the bucket's
  // next sequence number (refused past the largest 32-bit identifier); then
  // the record is encoded and put under Itob(ID). When encoding fails, the
  // encoder's error is returned and also stored in *encode_error if given.
  static util::Status PutDevice(kv::Bucket& bucket, Device* device, bool new_id,
                                util::Status* encode_error = nullptr) REQUIRES(kRecords);

 private:
  MonDB(util::Clock* clock, std::string path, const kv::Options& options)
      : clock_(clock), path_(std::move(path)), options_(options) {}
  void LoadDevicesIntoMemory() EXCLUDES(records_mu_, kRecords);
  // Puts encoded bytes under Itob(id) in one write transaction. When the
  // store refuses writes until reopened (or a reopen failed before), reopens
  // it once and retries.
  util::Status SaveDeviceToDisk(int32_t id, std::string_view bytes);
  // True when the store file was lost to a failed write and not yet reopened.
  bool StoreLost() REQUIRES(mux_) {
    return !stopped_ && (!disk_store_ || disk_store_->NeedsReopen());
  }
  util::Status ReopenStore(const util::Status& cause) REQUIRES(mux_);
  // Runs fn in one write transaction of the store file, reopening the file
  // first when it was lost; when the commit fails so that the handle refuses
  // further writes, reopens the file once and (with retry, for writes that
  // may be repeated) runs fn again.
  util::Status UpdateStore(const std::function<util::Status(kv::Tx&)>& fn, bool retry)
      REQUIRES(mux_);

  util::Clock* const clock_;
  const std::string path_;
  const kv::Options options_;
  RecordMutex records_mu_;
  std::vector<std::shared_ptr<Device>> device_store_ GUARDED_BY(records_mu_);

  util::Mutex mux_ ACQUIRED_AFTER(records_mu_);
  std::unique_ptr<kv::DB> disk_store_ GUARDED_BY(mux_);
  bool stopped_ GUARDED_BY(mux_) = false;  // Stop was called
  // Identifiers deleted since the current sync took its snapshot.
  std::set<int32_t> deleted_since_snapshot_ GUARDED_BY(mux_);
  // Identifiers committed since the current sync took its snapshot: the
  // file already holds newer bytes than the snapshot's.
  std::set<int32_t> committed_since_snapshot_ GUARDED_BY(mux_);
  // Every identifier deleted so far (identifiers are never reused): a commit
  // of a record that is gone would bring its key back.
  std::set<int32_t> deleted_ids_ GUARDED_BY(mux_);

  // Serialises whole syncs so records reach the file in the order they changed.
  util::Mutex sync_mu_ ACQUIRED_BEFORE(records_mu_);
  std::atomic<bool> is_dirty_{false};
  std::atomic<uint64_t> removals_{0};
  util::Mutex time_mu_;
  util::Time sync_time_ GUARDED_BY(time_mu_);
};

}  // namespace waryfox::db
