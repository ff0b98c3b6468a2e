// BucketImpl: a bucket as a transaction sees it: its root page (or inline
// page image), its sequence, the nodes changed in this transaction and the
// nested buckets opened through it. Internal to the store engine.
//
// Thread-safety: belongs to its transaction's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "kv/Node.h"
#include "kv/Page.h"
#include "util/Result.h"
#include "util/Status.h"

namespace waryfox::kv {

class TxImpl;

class BucketImpl {
 public:
  BucketImpl(TxImpl* tx, uint64_t root, uint64_t sequence, PageRef inline_page)
      : tx(tx), root(root), sequence(sequence), inline_page(std::move(inline_page)) {}

  // Page or node for a page of this bucket's tree.
  util::Status PageNode(uint64_t pgid, const Page** page, Node** node);
  util::Result<Node*> GetNode(uint64_t pgid, Node* parent);

  util::Result<std::optional<std::string_view>> Get(std::string_view key);
  util::Status Put(std::string_view key, std::string_view value);
  util::Status Delete(std::string_view key);
  util::Result<uint64_t> NextSequence();
  util::Status SetSequence(uint64_t value);

  // Nested buckets: nullptr result with an OK status means not found.
  util::Result<BucketImpl*> Child(std::string_view name);
  util::Result<BucketImpl*> CreateChild(std::string_view name, bool if_missing);
  util::Status DeleteChild(std::string_view name);

  // Commit steps.
  util::Status Rebalance();
  util::Status Spill();

  util::Status CheckWritable() const;

  TxImpl* tx;
  uint64_t root;
  uint64_t sequence;
  PageRef inline_page;  // when root == 0
  Node* root_node = nullptr;
  bool deleted = false;
  std::unordered_map<uint64_t, Node*> nodes;
  std::map<std::string, BucketImpl*, std::less<>> children;

 private:
  util::Result<BucketImpl*> OpenValue(std::string_view name, std::string_view value);
  bool Inlineable() const;
  std::string InlineValue() const;
  // Frees every page of the tree and makes the bucket empty-rooted (root 0).
  util::Status FreeAll();
  util::Status ForEachPage(uint64_t pgid, int depth,
                           const std::function<util::Status(uint64_t, uint32_t)>& fn);
};

}  // namespace waryfox::kv
