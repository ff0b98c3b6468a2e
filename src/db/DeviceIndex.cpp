#include "db/DeviceIndex.h"

#include <algorithm>

namespace waryfox::db {

template <typename Map, typename Key>
void DeviceIndex::Put(Map& map, Key&& key, const std::shared_ptr<Device>& device) {
  Slot& slot = map[std::forward<Key>(key)];
  if (!slot.first) {
    slot.first = device;
  } else {
    slot.more.push_back(device);
  }
}

template <typename Map, typename Key>
bool DeviceIndex::Take(Map& map, const Key& key, const std::shared_ptr<Device>& device) {
  auto it = map.find(key);
  if (it == map.end()) return false;
  Slot& slot = it->second;
  if (slot.first == device) {
    if (slot.more.empty()) {
      map.erase(it);
    } else {
      slot.first = std::move(slot.more.front());
      slot.more.erase(slot.more.begin());
    }
    return true;
  }
  auto at = std::find(slot.more.begin(), slot.more.end(), device);
  if (at == slot.more.end()) return false;
  slot.more.erase(at);
  return true;
}

template <typename Map, typename Key>
bool DeviceIndex::Has(const Map& map, const Key& key, const std::shared_ptr<Device>& device) {
  auto it = map.find(key);
  if (it == map.end()) return false;
  const Slot& slot = it->second;
  return slot.first == device ||
         std::find(slot.more.begin(), slot.more.end(), device) != slot.more.end();
}

const DeviceIndex::Technology* DeviceIndex::Find(std::string_view technology) const {
  auto it = technologies_.find(technology);
  return it == technologies_.end() ? nullptr : &it->second;
}

std::shared_ptr<Device> DeviceIndex::ByAddress(std::string_view address,
                                               std::string_view technology) const {
  const Technology* tech = Find(technology);
  if (tech == nullptr) return nullptr;
  auto it = tech->by_address.find(address);
  return it == tech->by_address.end() ? nullptr : it->second.first;
}

std::shared_ptr<Device> DeviceIndex::ByID(int32_t id, std::string_view technology) const {
  const Technology* tech = Find(technology);
  if (tech == nullptr) return nullptr;
  auto it = tech->by_id.find(id);
  return it == tech->by_id.end() ? nullptr : it->second.first;
}

void DeviceIndex::Add(const std::shared_ptr<Device>& device) {
  auto tech = technologies_.find(device->Technology);
  if (tech == technologies_.end())
    tech = technologies_.emplace(device->Technology, Technology{}).first;
  Put(tech->second.by_address, device->Address, device);
  Put(tech->second.by_id, device->ID, device);
}

bool DeviceIndex::Remove(const std::shared_ptr<Device>& device) {
  auto tech = technologies_.find(device->Technology);
  if (tech == technologies_.end()) return false;
  // Both, whatever the first one finds.
  bool by_address = Take(tech->second.by_address, device->Address, device);
  bool by_id = Take(tech->second.by_id, device->ID, device);
  if (tech->second.by_address.empty() && tech->second.by_id.empty()) technologies_.erase(tech);
  return by_address && by_id;
}

bool DeviceIndex::Holds(const std::shared_ptr<Device>& device) const {
  const Technology* tech = Find(device->Technology);
  return tech != nullptr && Has(tech->by_address, device->Address, device) &&
         Has(tech->by_id, device->ID, device);
}

void DeviceIndex::Rebuild(const std::vector<std::shared_ptr<Device>>& list) {
  technologies_.clear();
  for (const auto& device : list) Add(device);
}

}  // namespace waryfox::db
