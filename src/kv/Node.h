// Node: the in-memory, changeable form of a branch or leaf page inside a
// write transaction. Changed nodes are rebalanced (merged with a sibling when
// underfilled), split when they outgrow a page and written to freshly
// allocated pages at commit (copy-on-write). Internal to the store engine.
//
// Thread-safety: belongs to its write transaction's thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kv/Page.h"
#include "util/Result.h"
#include "util/Status.h"

namespace waryfox::kv {

class BucketImpl;

struct INode {
  uint32_t flags = 0;  // leaf: kBucketElement or 0
  uint64_t pgid = 0;   // branch: child page
  std::string key;
  std::string value;  // leaf only
};

class Node {
 public:
  Node(BucketImpl* bucket, bool leaf, Node* parent) : bucket(bucket), leaf(leaf), parent(parent) {}

  // Fills the node from a page.
  void Read(const Page& page, uint64_t pgid);
  // Bytes this node takes as a page.
  size_t Size() const;
  // Writes the page image (header included) into buf of at least Size() bytes.
  void Write(uint8_t* buf, uint64_t id, uint32_t overflow) const;

  // Inserts or replaces the entry found under old_key.
  void Put(std::string_view old_key, std::string_view new_key, std::string_view value,
           uint64_t pgid, uint32_t flags);
  void Del(std::string_view key);

  util::Result<Node*> ChildAt(size_t index);
  Node* Root();

  util::Status Rebalance();
  util::Status Spill();
  util::Status Free();

  BucketImpl* bucket;
  bool leaf;
  Node* parent;
  bool unbalanced = false;
  bool spilled = false;
  bool dead = false;  // merged away or removed
  std::string key;    // the key under which the parent refers to this node
  uint64_t pgid = 0;
  uint32_t overflow = 0;
  std::vector<Node*> children;
  std::vector<INode> inodes;

 private:
  size_t MinKeys() const { return leaf ? 1 : 2; }
  size_t LowerBound(std::string_view k) const;
  void RemoveChild(Node* child);
  util::Result<Node*> SplitTwo(uint32_t page_size);
};

}  // namespace waryfox::kv
