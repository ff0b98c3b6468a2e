/*
 * Reads and changes one bucket's tree within a transaction. Lookups go through a CursorImpl; a
 * change takes the cursor's current node, created from its page when first needed, and edits it in
 * memory. Nested buckets are entries flagged kBucketElement whose value holds a root page and a
 * sequence, and opened ones are kept in children so that later calls share one BucketImpl. At
 * commit, Spill works from the innermost buckets outwards, because a parent's leaf stores the root
 * its child ends up with.
 */
#include "kv/BucketImpl.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "kv/CursorImpl.h"
#include "kv/Format.h"
#include "kv/TxImpl.h"

namespace waryfox::kv {

namespace {
util::Status CheckKey(std::string_view key) {
  if (key.empty()) return util::Status::Error("key required");
  if (key.size() > kMaxKeySize) return util::Status::Error("key too large");
  return util::Status::OK();
}
const util::Status& Incompatible() {
  static const util::Status st = util::Status::Error("incompatible value");
  return st;
}
}  // namespace

// A closed transaction is reported first, then a deleted bucket, then a read-only transaction.
util::Status BucketImpl::CheckWritable() const {
  if (!tx->open) return util::Status::Error("transaction closed");
  if (deleted) return util::Status::Error("bucket deleted");
  if (!tx->writable) return util::Status::Error("transaction not writable");
  return util::Status::OK();
}

// Looks for a node before the page, since the node carries this transaction's changes and the page
// still shows the old content.
util::Status BucketImpl::PageNode(uint64_t pgid, const Page** page, Node** node) {
  *page = nullptr;
  *node = nullptr;
  if (root == 0) {
    // An inline bucket consists of a single page image addressed as 0, so another number can come
    // only from damaged data.
    if (pgid != 0)
      return util::Status::Error("inline bucket refers to page " + std::to_string(pgid));
    if (root_node != nullptr) {
      *node = root_node;
    } else {
      *page = inline_page.get();
    }
    return util::Status::OK();
  }
  if (!nodes.empty()) {
    if (auto it = nodes.find(pgid); it != nodes.end()) {
      *node = it->second;
      return util::Status::OK();
    }
  }
  auto p = tx->GetPage(pgid);
  if (!p.ok()) return p.status();
  *page = *p;
  return util::Status::OK();
}

// Returns the node for a page, building and registering it on first use. A null parent means the
// page is the root of this bucket.
util::Result<Node*> BucketImpl::GetNode(uint64_t pgid, Node* parent) {
  if (auto it = nodes.find(pgid); it != nodes.end()) {
    // A node has one parent pointer, so a page reached from a second branch cannot be represented
    // and is refused.
    if (parent != nullptr && it->second->parent != parent) {
      return util::Status::Error("page " + std::to_string(pgid) +
                                 " is a child of two branches (damaged file)");
    }
    return it->second;
  }
  // Inline buckets all read as page 0.
  if (pgid != 0 && !tx->node_pages.insert(pgid).second) {
    // node_pages belongs to the transaction and nodes to this bucket. The failed insert therefore
    // catches a page that two buckets' trees both refer to, which would otherwise get two nodes
    // edited independently.
    return util::Status::Error("page " + std::to_string(pgid) +
                               " met twice in one transaction (damaged file)");
  }
  const Page* page = nullptr;
  if (root == 0) {
    if (pgid != 0)
      return util::Status::Error("inline bucket refers to page " + std::to_string(pgid));
    page = inline_page.get();
  } else {
    auto p = tx->GetPage(pgid);
    if (!p.ok()) return p.status();
    page = *p;
  }
  if (page->is_branch()) {
    std::vector<uint64_t> kids;
    kids.reserve(page->count());
    for (size_t i = 0; i < page->count(); ++i) kids.push_back(page->child(i));
    // Children 7, 4, 7 sort to 4, 7, 7, and adjacent_find reports 7. The parent test above cannot
    // see this case, because both references come from the same branch.
    std::sort(kids.begin(), kids.end());
    if (auto d = std::adjacent_find(kids.begin(), kids.end()); d != kids.end()) {
      return util::Status::Error("branch page " + std::to_string(pgid) + " refers to page " +
                                 std::to_string(*d) + " twice (damaged file)");
    }
  }
  Node* n = tx->NewNode(this, page->is_leaf(), parent);
  n->Read(*page, pgid);
  // An inline image occupies no pages of the file, so an overflow count read from it must not
  // survive in the node.
  if (root == 0) n->overflow = 0;
  if (parent == nullptr) {
    root_node = n;
  } else {
    // Children are appended in the order they are first reached, which need not be key order.
    parent->children.push_back(n);
  }
  nodes[pgid] = n;
  return n;
}

util::Result<std::optional<std::string_view>> BucketImpl::Get(std::string_view key) {
  if (!tx->open) return util::Status::Error("transaction closed");
  CursorImpl c(this);
  if (!c.SeekLeaf(key)) {
    // SeekLeaf also returns false on a failed read; the status separates that from a key that is
    // not there.
    if (!c.status().ok()) return c.status();
    return std::optional<std::string_view>();
  }
  // The seek may stop on a different key, so the match is checked here. A nested bucket reads as
  // missing.
  if (c.key() != key || (c.flags() & kBucketElement) != 0) return std::optional<std::string_view>();
  return std::optional<std::string_view>(c.value());
}

util::Status BucketImpl::Put(std::string_view key, std::string_view value) {
  if (auto st = CheckWritable(); !st.ok()) return st;
  if (auto st = CheckKey(key); !st.ok()) return st;
  if (value.size() > kMaxValueSize) return util::Status::Error("value too large");
  CursorImpl c(this);
  bool found = c.SeekLeaf(key);
  if (!c.status().ok()) return c.status();
  // Overwriting a nested bucket's header with a plain value would lose the only reference to its
  // tree.
  if (found && c.key() == key && (c.flags() & kBucketElement) != 0) return Incompatible();
  auto n = c.CurrentNode();
  if (!n.ok()) return n.status();
  (*n)->Put(key, key, value, 0, 0);
  return util::Status::OK();
}

util::Status BucketImpl::Delete(std::string_view key) {
  if (auto st = CheckWritable(); !st.ok()) return st;
  CursorImpl c(this);
  bool found = c.SeekLeaf(key);
  if (!c.status().ok()) return c.status();
  // Returns before CurrentNode is called, so deleting a missing key asks for no node.
  if (!found || c.key() != key) return util::Status::OK();
  if ((c.flags() & kBucketElement) != 0) return Incompatible();
  auto n = c.CurrentNode();
  if (!n.ok()) return n.status();
  (*n)->Del(key);
  return util::Status::OK();
}

util::Result<uint64_t> BucketImpl::NextSequence() {
  // At 2^64 - 1 one more step would wrap to 0, so the call fails and the counter keeps its value.
  if (sequence == ~uint64_t{0}) return util::Status::Error("sequence overflow");
  if (auto st = SetSequence(sequence + 1); !st.ok()) return st;
  return sequence;
}

util::Status BucketImpl::SetSequence(uint64_t value) {
  if (auto st = CheckWritable(); !st.ok()) return st;
  // Materialise the root so the bucket is written at commit.
  if (root_node == nullptr) {
    // For an inline bucket root is 0, the number under which GetNode reads the inline page.
    // Without a root_node the parent's Spill would skip this bucket and lose the new sequence.
    auto n = GetNode(root, nullptr);
    if (!n.ok()) return n.status();
  }
  // Assigned last, so a failure above leaves the counter as it was.
  sequence = value;
  return util::Status::OK();
}

// Decodes a bucket entry: root page number, then sequence, 8 bytes each, followed by a page image
// if the root is 0. Callers look in children first, since emplace would not replace an entry
// already there.
util::Result<BucketImpl*> BucketImpl::OpenValue(std::string_view name, std::string_view value) {
  if (value.size() < kBucketHeaderSize) {
    return util::Status::Error("bucket " + std::string(name) + ": header too short");
  }
  const auto* v = reinterpret_cast<const uint8_t*>(value.data());
  uint64_t child_root = Le64(v);
  uint64_t seq = Le64(v + 8);
  PageRef inl;
  if (child_root == 0) {
    // The image is copied, so the child does not depend on the bytes of the parent's leaf, which
    // may change.
    std::vector<uint8_t> img(v + kBucketHeaderSize, v + value.size());
    auto p = Page::Parse(std::move(img), 0, false);
    if (!p.ok()) return util::Status::Wrap("inline bucket " + std::string(name), p.status());
    if (!(*p)->is_leaf())
      return util::Status::Error("inline bucket " + std::string(name) + ": not a leaf");
    inl = std::move(*p);
  } else if (child_root < 2 || child_root >= tx->meta.hwm) {
    // Pages 0 and 1 are never tree roots, and page numbers stop below the high-water mark: with
    // hwm 10, roots 2 to 9 pass.
    return util::Status::Error("bucket " + std::string(name) + ": root page " +
                               std::to_string(child_root) + " out of range");
  }
  BucketImpl* b = tx->NewBucket(child_root, seq, std::move(inl));
  children.emplace(std::string(name), b);
  return b;
}

util::Result<BucketImpl*> BucketImpl::Child(std::string_view name) {
  if (!tx->open) return util::Status::Error("transaction closed");
  if (deleted) return util::Status::Error("bucket deleted");
  // An opened child may hold changes that its stored header does not show until Spill, so the map
  // goes before the tree.
  if (auto it = children.find(name); it != children.end()) return it->second;
  CursorImpl c(this);
  bool found = c.SeekLeaf(name);
  if (!c.status().ok()) return c.status();
  if (!found || c.key() != name || (c.flags() & kBucketElement) == 0) {
    return static_cast<BucketImpl*>(nullptr);
  }
  return OpenValue(name, c.raw_value());
}

util::Result<BucketImpl*> BucketImpl::CreateChild(std::string_view name, bool if_missing) {
  if (auto st = CheckWritable(); !st.ok()) return st;
  if (auto st = CheckKey(name); !st.ok()) return st;
  if (auto it = children.find(name); it != children.end()) {
    if (if_missing) return it->second;
    return util::Status::Error("bucket already exists");
  }
  CursorImpl c(this);
  bool found = c.SeekLeaf(name);
  if (!c.status().ok()) return c.status();
  if (found && c.key() == name) {
    // The name is taken by a plain value, which is refused even with if_missing.
    if ((c.flags() & kBucketElement) == 0) return Incompatible();
    if (if_missing) return OpenValue(name, c.raw_value());
    return util::Status::Error("bucket already exists");
  }
  // A new bucket starts inline: header with root 0, then an empty leaf.
  uint8_t value[kBucketHeaderSize + kPageHeaderSize] = {};
  // The zeroed array already gives root 0, sequence 0 and no elements; just the page kind has to
  // be filled in.
  PutLe16(value + kBucketHeaderSize + 8, kLeafPage);
  auto n = c.CurrentNode();
  if (!n.ok()) return n.status();
  std::string_view v(reinterpret_cast<const char*>(value), sizeof value);
  (*n)->Put(name, name, v, 0, kBucketElement);
  // OpenValue copies the image out of v, so the child keeps no pointer into this local array.
  return OpenValue(name, v);
}

// Deletes the nested buckets depth first, then frees the child's pages, and removes its entry from
// this bucket last.
util::Status BucketImpl::DeleteChild(std::string_view name) {
  if (auto st = CheckWritable(); !st.ok()) return st;
  CursorImpl c(this);
  bool found = c.SeekLeaf(name);
  if (!c.status().ok()) return c.status();
  if (!found || c.key() != name) return util::Status::Error("bucket not found");
  if ((c.flags() & kBucketElement) == 0) return Incompatible();
  auto child_or = Child(name);
  if (!child_or.ok()) return child_or.status();
  BucketImpl* child = *child_or;
  if (child == nullptr) return util::Status::Error("bucket not found");
  // Nested buckets first.
  std::vector<std::string> nested;
  {
    CursorImpl cc(child);
    for (bool ok = cc.First(); ok; ok = cc.Next()) {
      // Names are copied and the deletions done after the walk, because each deletion changes the
      // tree the cursor is moving through.
      if ((cc.flags() & kBucketElement) != 0) nested.emplace_back(cc.key());
    }
    if (!cc.status().ok()) return cc.status();
  }
  for (const auto& sub : nested) {
    if (auto st = child->DeleteChild(sub); !st.ok()) return st;
  }
  // Child has just found or added this entry, so find cannot return end().
  children.erase(children.find(name));
  // With the nodes forgotten, the walk in FreeAll follows the stored pages and frees those, not
  // the edited nodes. Clearing must therefore come before the call.
  child->nodes.clear();
  child->root_node = nullptr;
  if (auto st = child->FreeAll(); !st.ok()) return st;
  // Handles that still point to the child now fail in CheckWritable and Child.
  child->deleted = true;
  // The cursor may be stale after the nested deletions: seek again.
  CursorImpl c2(this);
  c2.SeekLeaf(name);
  if (!c2.status().ok()) return c2.status();
  auto n = c2.CurrentNode();
  if (!n.ok()) return n.status();
  (*n)->Del(name);
  return util::Status::OK();
}

// Frees the tree from pgid downwards. fn is called for pages that have no node; where a node
// exists, its own Free is used and the walk follows its current entries.
util::Status BucketImpl::ForEachPage(uint64_t pgid, int depth,
                                     const std::function<util::Status(uint64_t, uint32_t)>& fn) {
  // Bounds the recursion when damaged pages refer back to one of their ancestors.
  if (depth > kMaxDepth) return util::Status::Error("tree too deep");
  const Page* page = nullptr;
  Node* node = nullptr;
  if (auto st = PageNode(pgid, &page, &node); !st.ok()) return st;
  if (node != nullptr) {
    if (auto st = node->Free(); !st.ok()) return st;
    if (!node->leaf) {
      for (const INode& in : node->inodes) {
        if (auto st = ForEachPage(in.pgid, depth + 1, fn); !st.ok()) return st;
      }
    }
    return util::Status::OK();
  }
  if (auto st = fn(pgid, page->overflow()); !st.ok()) return st;
  if (page->is_branch()) {
    for (size_t i = 0; i < page->count(); ++i) {
      if (auto st = ForEachPage(page->child(i), depth + 1, fn); !st.ok()) return st;
    }
  }
  return util::Status::OK();
}

util::Status BucketImpl::FreeAll() {
  // An inline bucket lives in its parent's leaf and has no pages to free.
  if (root == 0) return util::Status::OK();
  auto st = ForEachPage(root, 0, [this](uint64_t id, uint32_t ovf) { return tx->Free(id, ovf); });
  // The root is cleared even if the walk failed, so a second call does not free the same pages
  // again.
  root = 0;
  return st;
}

// True for a materialised single leaf without nested buckets that takes up at most a quarter of a
// page. With 4096-byte pages, 1024 bytes still fit and 1025 do not, counting page and element
// headers but not the bucket header.
bool BucketImpl::Inlineable() const {
  const Node* n = root_node;
  if (n == nullptr || !n->leaf) return false;
  size_t size = kPageHeaderSize;
  for (const INode& in : n->inodes) {
    size += kElementSize + in.key.size() + in.value.size();
    if ((in.flags & kBucketElement) != 0) return false;
    if (size > tx->page_size / 4) return false;
  }
  return true;
}

std::string BucketImpl::InlineValue() const {
  std::string value(kBucketHeaderSize + root_node->Size(), '\0');
  auto* v = reinterpret_cast<uint8_t*>(value.data());
  // Root 0 is what makes OpenValue read the rest of the value as a page image.
  PutLe64(v, 0);
  PutLe64(v + 8, sequence);
  root_node->Write(v + kBucketHeaderSize, 0, 0);
  return value;
}

util::Status BucketImpl::Rebalance() {
  // Loops over a copy, so nodes added to or removed from the map during a rebalance cannot
  // invalidate the iteration.
  std::vector<Node*> list;
  list.reserve(nodes.size());
  for (auto& [id, n] : nodes) list.push_back(n);
  for (Node* n : list) {
    if (auto st = n->Rebalance(); !st.ok()) return st;
  }
  for (auto& [name, child] : children) {
    if (auto st = child->Rebalance(); !st.ok()) return st;
  }
  return util::Status::OK();
}

util::Status BucketImpl::Spill() {
  for (auto& [name, child] : children) {
    std::string value;
    if (child->Inlineable()) {
      // The bucket moves into its parent's leaf, so the pages it used in the file are given back
      // first.
      if (auto st = child->FreeAll(); !st.ok()) return st;
      if (auto st = child->root_node->Free(); !st.ok()) return st;
      value = child->InlineValue();
    } else {
      if (auto st = child->Spill(); !st.ok()) return st;
      value.assign(kBucketHeaderSize, '\0');
      auto* v = reinterpret_cast<uint8_t*>(value.data());
      // Read after the child's Spill, which may have moved its root to another page.
      PutLe64(v, child->root);
      PutLe64(v + 8, child->sequence);
    }
    // Spilling the child's own children materialises its root when any of
    // them changed; a child without a materialised root is unchanged.
    if (child->root_node == nullptr) continue;
    // Storing the header goes through a node of this bucket, so a change deep down gives each
    // bucket above it a root_node and gets them written too.
    CursorImpl c(this);
    bool found = c.SeekLeaf(name);
    if (!c.status().ok()) return c.status();
    // The child was opened from this entry, so its absence means the tree is inconsistent; a Put
    // here would add a stray entry.
    if (!found || c.key() != name || (c.flags() & kBucketElement) == 0) {
      return util::Status::Error("misplaced bucket header for " + name);
    }
    auto n = c.CurrentNode();
    if (!n.ok()) return n.status();
    (*n)->Put(name, name, value, 0, kBucketElement);
  }
  // Neither this bucket nor a nested one changed, so the stored root stays valid.
  if (root_node == nullptr) return util::Status::OK();
  if (auto st = root_node->Spill(); !st.ok()) return st;
  // Both are taken after the spill, and the enclosing bucket then writes this root into its header
  // for this bucket.
  root_node = root_node->Root();
  root = root_node->pgid;
  return util::Status::OK();
}

}  // namespace waryfox::kv
