/*
 * Tracks unused page ids as they pass from pending, grouped by the transaction that freed them, to
 * free and back into use. Allocate takes ids out of the ordered free set and logs them, so that
 * Rollback can return them until Commit clears the log. Free only parks ids, and parked ids reach
 * Allocate only through Release.
 */
#include "kv/Freelist.h"

#include <algorithm>
#include <string>

namespace waryfox::kv {

util::Status Freelist::Load(const std::vector<uint64_t>& ids) {
  free_.clear();
  pending_.clear();
  pending_set_.clear();
  allocated_.clear();
  for (uint64_t id : ids) {
    if (id < 2) return util::Status::Error("freelist lists page " + std::to_string(id));
    if (!free_.insert(id).second) {
      return util::Status::Error("freelist lists page " + std::to_string(id) + " twice");
    }
  }
  return util::Status::OK();
}

uint64_t Freelist::Allocate(uint64_t n) {
  // 0 can mean "no run" because Load and Free refuse ids below 2.
  if (n == 0 || free_.empty()) return 0;
  uint64_t first = 0;
  if (n == 1) {
    first = *free_.begin();
  } else {
    // The set is in ascending order, so one pass finds the lowest run. With free ids 3, 5, 6, 7
    // and n = 3, the gap at 5 restarts the run and 7 completes it, giving 5.
    uint64_t run_start = 0, run_len = 0, prev = 0;
    for (uint64_t id : free_) {
      if (run_len > 0 && id == prev + 1) {
        ++run_len;
      } else {
        run_start = id;
        run_len = 1;
      }
      prev = id;
      if (run_len == n) {
        first = run_start;
        break;
      }
    }
    if (first == 0) return 0;
  }
  for (uint64_t i = 0; i < n; ++i) {
    free_.erase(first + i);
    allocated_.push_back(first + i);
  }
  return first;
}

util::Status Freelist::Free(uint64_t txid, uint64_t first, uint64_t n) {
  if (first < 2) return util::Status::Error("freeing meta page " + std::to_string(first));
  auto& list = pending_[txid];
  for (uint64_t i = 0; i < n; ++i) {
    uint64_t id = first + i;
    if (free_.count(id) != 0 || !pending_set_.insert(id).second) {
      return util::Status::Error("page " + std::to_string(id) + " freed twice");
    }
    list.push_back(id);
  }
  return util::Status::OK();
}

void Freelist::Release(uint64_t txid) {
  // The map is ordered by transaction id, so the walk can stop at the first later one.
  for (auto it = pending_.begin(); it != pending_.end() && it->first <= txid;) {
    for (uint64_t id : it->second) {
      pending_set_.erase(id);
      free_.insert(id);
    }
    it = pending_.erase(it);
  }
}

void Freelist::Rollback(uint64_t txid) {
  if (auto it = pending_.find(txid); it != pending_.end()) {
    for (uint64_t id : it->second) pending_set_.erase(id);
    pending_.erase(it);
  }
  for (uint64_t id : allocated_) free_.insert(id);
  allocated_.clear();
}

std::vector<uint64_t> Freelist::All() const {
  std::vector<uint64_t> ids(free_.begin(), free_.end());
  // Pending ids are listed as well; a later Load of this list makes them all free.
  ids.insert(ids.end(), pending_set_.begin(), pending_set_.end());
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace waryfox::kv
