// Checker: walks every tree of one snapshot and lists what is wrong: pages
// reached twice, beyond the high-water mark, of the wrong kind or id; keys
// out of order; branch children that are empty or whose first key is not the
// branch's key for them; free pages that are reachable; pages neither
// reachable nor free. Also tells which pages are reachable (to rebuild a missing freelist).
// Internal to the store engine.
//
// Thread-safety: belongs to the thread of its transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace waryfox::kv {

class TxImpl;
class Page;

class Checker {
 public:
  explicit Checker(TxImpl* tx);

  // Marks the reachable pages (meta, freelist, every tree) and records the
  // problems met on the way.
  void Walk();
  // Walk() plus the freelist's own consistency and the pages neither
  // reachable nor free.
  std::vector<std::string> Run();

  // The pages reached; kept as a set so that its memory follows the pages
  // in use, not the high-water mark a file claims.
  const std::unordered_set<uint64_t>& reachable() const { return reachable_; }
  const std::vector<std::string>& problems() const { return problems_; }

 private:
  void Problem(std::string text);
  void MarkPages(uint64_t id, uint64_t count);
  void CheckBucketValue(std::string_view name, std::string_view value, int depth);
  void CheckTree(uint64_t pgid, std::optional<std::string> low, std::optional<std::string> high,
                 int depth);
  void CheckElements(const Page& page, const std::optional<std::string>& low,
                     const std::optional<std::string>& high, int depth);

  TxImpl* tx_;
  uint64_t hwm_;
  std::unordered_set<uint64_t> reachable_;
  std::vector<std::string> problems_;
};

}  // namespace waryfox::kv
