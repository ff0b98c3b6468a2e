// DeviceIndex: MonDB's index of its record list by (Address, Technology) and
// by (ID, Technology), so that a lookup costs the same whatever the list's
// size or the record's place in it. Where records share a key the index
// answers with the first of them in list order, and after that one is
// removed with the next, as a walk of the list would.
//
// Records are only ever appended to the list or removed from it, so the
// order in which they are added here is their list order. A record's key is
// read when it is added; when a record's Address, ID or Technology changes
// while it is listed, its owner re-indexes (Holds tells whether the index
// still finds it under its present keys, Rebuild starts again from the list).
//
// Thread-safety: none of its own; MonDB guards it with its record lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "db/DeviceRecord.h"

namespace waryfox::db {

class DeviceIndex {
 public:
  // The first record in list order with that key, or nullptr.
  std::shared_ptr<Device> ByAddress(std::string_view address, std::string_view technology) const
      REQUIRES(kRecords);
  std::shared_ptr<Device> ByID(int32_t id, std::string_view technology) const REQUIRES(kRecords);
  // Indexes a record appended to the list, under its present keys.
  void Add(const std::shared_ptr<Device>& device) REQUIRES(kRecords);
  // Takes a record out under its present keys; false when it was not found
  // under both (its keys changed since it was added: rebuild).
  bool Remove(const std::shared_ptr<Device>& device) REQUIRES(kRecords);
  // Whether the record is indexed under both its present keys.
  bool Holds(const std::shared_ptr<Device>& device) const REQUIRES(kRecords);
  // Indexes the list afresh, in its order.
  void Rebuild(const std::vector<std::shared_ptr<Device>>& list) REQUIRES(kRecords);

 private:
  // The records sharing one key, in list order: the first, then the rest
  // (empty but for a shared key, so a single record costs no allocation).
  struct Slot {
    std::shared_ptr<Device> first;
    std::vector<std::shared_ptr<Device>> more;
  };
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  struct Technology {
    std::unordered_map<std::string, Slot, TextHash, std::equal_to<>> by_address;
    std::unordered_map<int32_t, Slot> by_id;
  };

  template <typename Map, typename Key>
  static void Put(Map& map, Key&& key, const std::shared_ptr<Device>& device);
  template <typename Map, typename Key>
  static bool Take(Map& map, const Key& key, const std::shared_ptr<Device>& device);
  template <typename Map, typename Key>
  static bool Has(const Map& map, const Key& key, const std::shared_ptr<Device>& device);
  const Technology* Find(std::string_view technology) const;

  // Few technologies ("zw", "zigbee"): an ordered map of them.
  std::map<std::string, Technology, std::less<>> technologies_;
};

}  // namespace waryfox::db
