/*
 * Edits tree pages in memory and writes the result to newly allocated pages. Read unpacks a page
 * into inodes, where Put and Del find their place by binary search, so the entries must stay
 * sorted. Rebalance merges thin nodes and works upwards; it looks nodes up in bucket->nodes by
 * their old page ids, so it has to run before Spill assigns new ones. Spill writes children before
 * their parent, because the parent's page must contain the children's new ids. Nodes that
 * disappear are marked dead and unlinked, not deleted here.
 */
#include "kv/Node.h"

#include <algorithm>
#include <cstring>

#include "kv/BucketImpl.h"
#include "kv/Format.h"
#include "kv/TxImpl.h"

namespace waryfox::kv {

void Node::Read(const Page& page, uint64_t id) {
  pgid = id;
  overflow = page.overflow();
  leaf = page.is_leaf();
  inodes.resize(page.count());
  for (size_t i = 0; i < page.count(); ++i) {
    INode& in = inodes[i];
    in.key.assign(page.key(i));
    if (leaf) {
      in.flags = page.elem_flags(i);
      in.value.assign(page.value(i));
    } else {
      in.pgid = page.child(i);
    }
  }
  // Kept apart from inodes because later edits can change the first entry while the parent still
  // lists this node under the old key.
  key = inodes.empty() ? std::string() : inodes[0].key;
}

size_t Node::Size() const {
  size_t size = kPageHeaderSize;
  for (const INode& in : inodes) size += kElementSize + in.key.size() + in.value.size();
  return size;
}

void Node::Write(uint8_t* buf, uint64_t id, uint32_t ovf) const {
  PutLe64(buf, id);
  PutLe16(buf + 8, leaf ? kLeafPage : kBranchPage);
  PutLe16(buf + 10, uint16_t(inodes.size()));
  PutLe32(buf + 12, ovf);
  size_t data = kPageHeaderSize + inodes.size() * kElementSize;
  for (size_t i = 0; i < inodes.size(); ++i) {
    const INode& in = inodes[i];
    uint8_t* e = buf + kPageHeaderSize + i * kElementSize;
    // Positions count from the element's own start, not from the page's. With two leaf elements
    // the data begins at 16 + 32 = 48, so element 0 at offset 16 stores 32. If its key and value
    // take 5 bytes, element 1 at offset 32 stores 53 - 32 = 21.
    uint32_t pos = uint32_t(data - (kPageHeaderSize + i * kElementSize));
    if (leaf) {
      PutLe32(e, in.flags);
      PutLe32(e + 4, pos);
      PutLe32(e + 8, uint32_t(in.key.size()));
      PutLe32(e + 12, uint32_t(in.value.size()));
    } else {
      PutLe32(e, pos);
      PutLe32(e + 4, uint32_t(in.key.size()));
      PutLe64(e + 8, in.pgid);
    }
    std::memcpy(buf + data, in.key.data(), in.key.size());
    data += in.key.size();
    if (!in.value.empty()) {
      std::memcpy(buf + data, in.value.data(), in.value.size());
      data += in.value.size();
    }
  }
}

size_t Node::LowerBound(std::string_view k) const {
  auto it = std::lower_bound(inodes.begin(), inodes.end(), k,
                             [](const INode& in, std::string_view v) { return in.key < v; });
  return size_t(it - inodes.begin());
}

void Node::Put(std::string_view old_key, std::string_view new_key, std::string_view value,
               uint64_t child, uint32_t flags) {
  // The place is chosen by old_key but new_key is stored there, so new_key must sort between the
  // same neighbours.
  size_t i = LowerBound(old_key);
  if (i == inodes.size() || inodes[i].key != old_key) inodes.insert(inodes.begin() + i, INode{});
  INode& in = inodes[i];
  in.flags = flags;
  in.key.assign(new_key);
  in.value.assign(value);
  in.pgid = child;
}

void Node::Del(std::string_view k) {
  size_t i = LowerBound(k);
  if (i == inodes.size() || inodes[i].key != k) return;
  inodes.erase(inodes.begin() + i);
  // Only this flag makes Rebalance look at the node; deleting an absent key leaves it unset.
  unbalanced = true;
}

util::Result<Node*> Node::ChildAt(size_t index) {
  if (leaf || index >= inodes.size()) return util::Status::Error("no child at this index");
  return bucket->GetNode(inodes[index].pgid, this);
}

Node* Node::Root() {
  Node* n = this;
  while (n->parent != nullptr) n = n->parent;
  return n;
}

void Node::RemoveChild(Node* child) {
  children.erase(std::remove(children.begin(), children.end(), child), children.end());
}

util::Status Node::Free() {
  // Page id 0 means the node has no page to give back. Clearing the id below makes a second call
  // harmless.
  if (pgid == 0) return util::Status::OK();
  auto st = bucket->tx->Free(pgid, overflow);
  pgid = 0;
  return st;
}

util::Status Node::Rebalance() {
  if (!unbalanced || dead) return util::Status::OK();
  unbalanced = false;
  const size_t threshold = bucket->tx->page_size / 4;
  // Both conditions must hold for a node to be left alone. With 4096-byte pages it needs more than
  // 1024 bytes and at least two entries in a leaf or three in a branch.
  if (Size() > threshold && inodes.size() > MinKeys()) return util::Status::OK();

  if (parent == nullptr) {
    // A root branch with one child gives way to that child.
    if (!leaf && inodes.size() == 1) {
      auto child_or = bucket->GetNode(inodes[0].pgid, this);
      if (!child_or.ok()) return child_or.status();
      Node* child = *child_or;
      // The root takes over the child's contents instead of being replaced, so pointers to the
      // root node stay valid.
      leaf = child->leaf;
      inodes = std::move(child->inodes);
      children = std::move(child->children);
      for (const INode& in : inodes) {
        // Only children already in memory have a parent pointer to correct, and leaf entries have
        // no child pages at all.
        if (auto it = bucket->nodes.find(in.pgid); it != bucket->nodes.end() && !leaf) {
          it->second->parent = this;
        }
      }
      child->parent = nullptr;
      child->dead = true;
      // The map entry has to go before Free, which sets pgid to 0 and so loses the lookup key.
      bucket->nodes.erase(child->pgid);
      return child->Free();
    }
    return util::Status::OK();
  }

  // An empty node disappears.
  if (inodes.empty()) {
    // Del also marks the parent unbalanced, which lets the Rebalance call below carry on up the
    // tree.
    parent->Del(key);
    parent->RemoveChild(this);
    bucket->nodes.erase(pgid);
    dead = true;
    if (auto st = Free(); !st.ok()) return st;
    return parent->Rebalance();
  }

  // Merge with a sibling: the next one when this is the first child,
  // otherwise the previous one.
  size_t index = parent->LowerBound(key);
  // The parent must list this node under exactly its key, and a parent with one entry has no
  // sibling to offer.
  if (index >= parent->inodes.size() || parent->inodes[index].key != key ||
      parent->inodes.size() < 2) {
    return util::Status::OK();  // nothing to merge with
  }
  const bool use_next = index == 0;
  auto target_or = parent->ChildAt(use_next ? index + 1 : index - 1);
  if (!target_or.ok()) return target_or.status();
  Node* target = *target_or;
  // Two parent entries naming the same page can lead back to this node, and merging would then
  // append its entries to themselves.
  if (target == this) {
    return util::Status::Error("page " + std::to_string(pgid) +
                               " would merge with itself (damaged file)");
  }
  if (target->leaf != leaf) return util::Status::Error("siblings of different kinds");

  // The left node of the pair is kept, so appending the right one's entries preserves key order
  // without a sort.
  Node* keep = use_next ? this : target;
  Node* gone = use_next ? target : this;
  // Reparent the materialised children of the node that goes away.
  if (!gone->leaf) {
    for (const INode& in : gone->inodes) {
      if (auto it = bucket->nodes.find(in.pgid); it != bucket->nodes.end()) {
        Node* child = it->second;
        if (child->parent != nullptr) child->parent->RemoveChild(child);
        child->parent = keep;
        keep->children.push_back(child);
      }
    }
  }
  keep->inodes.insert(keep->inodes.end(), std::make_move_iterator(gone->inodes.begin()),
                      std::make_move_iterator(gone->inodes.end()));
  gone->inodes.clear();
  parent->Del(gone->key);
  parent->RemoveChild(gone);
  bucket->nodes.erase(gone->pgid);
  gone->dead = true;
  if (auto st = gone->Free(); !st.ok()) return st;
  return parent->Rebalance();
}

std::vector<Node*> Node::Split(uint32_t page_size) {
  // Pieces of about half a page, each with at least two elements; a node of
  // four or fewer elements, or smaller than a page, stays whole. Every
  // element is moved once, so a huge node (a bulk load) splits in linear time.
  constexpr size_t kMinKeysPerPage = 2;
  std::vector<Node*> out{this};
  if (inodes.size() <= kMinKeysPerPage * 2 || Size() < page_size) return out;
  auto elsize = [](const INode& in) { return kElementSize + in.key.size() + in.value.size(); };
  std::vector<INode> all = std::move(inodes);
  inodes.clear();
  size_t total = kPageHeaderSize;
  for (const INode& in : all) total += elsize(in);
  const size_t threshold = page_size / 2;
  size_t start = 0;
  Node* cur = this;
  for (;;) {
    const size_t count = all.size() - start;
    if (count <= kMinKeysPerPage * 2 || total < page_size) {
      cur->inodes.assign(std::make_move_iterator(all.begin() + long(start)),
                         std::make_move_iterator(all.end()));
      break;
    }
    // Example: ten elements of 500 bytes and 4096-byte pages give total 5016 and threshold 2048.
    // Four elements bring size to 2016 and the fifth would pass the threshold, so index is 4. The
    // remaining six total 3016, less than a page, and form the last piece. The loop bound leaves
    // at least three elements for the rest, even when single elements are huge.
    size_t index = 0;
    size_t size = kPageHeaderSize;
    for (size_t i = 0; i < count - kMinKeysPerPage; ++i) {
      index = i;
      const size_t el = elsize(all[start + i]);
      if (i >= kMinKeysPerPage && size + el > threshold) break;
      size += el;
    }
    // total stays the page size of what remains, header included, so the next round needs no new
    // count.
    for (size_t i = 0; i < index; ++i) total -= elsize(all[start + i]);
    cur->inodes.assign(std::make_move_iterator(all.begin() + long(start)),
                       std::make_move_iterator(all.begin() + long(start + index)));
    start += index;
    // Splitting a root needs a branch above it to hold the pieces. It has no page yet; Spill
    // recognises it by that.
    if (parent == nullptr) {
      parent = bucket->tx->NewNode(bucket, false, nullptr);
      parent->children.push_back(this);
    }
    Node* next = bucket->tx->NewNode(bucket, leaf, parent);
    parent->children.push_back(next);
    out.push_back(next);
    cur = next;
  }
  return out;
}

util::Status Node::Spill() {
  if (spilled) return util::Status::OK();
  std::sort(children.begin(), children.end(), [](const Node* a, const Node* b) {
    return a->inodes.empty() || (!b->inodes.empty() && a->inodes[0].key < b->inodes[0].key);
  });
  // Indexed on purpose: a child that splits appends its new siblings to this vector during the
  // loop, which would invalidate iterators. Those siblings are already written when the loop gets
  // to them, and their spilled flag makes the call return at once.
  for (size_t i = 0; i < children.size(); ++i) {
    if (auto st = children[i]->Spill(); !st.ok()) return st;
  }
  children.clear();

  const uint32_t page_size = bucket->tx->page_size;
  const std::vector<Node*> nodes = Split(page_size);
  for (Node* n : nodes) {
    if (auto st = n->Free(); !st.ok()) return st;
    const size_t size = n->Size();
    // Rounds up to whole pages: 5000 bytes with 4096-byte pages give 9095 / 4096 = 2 pages, stored
    // as an overflow of 1.
    const uint64_t count = (size + page_size - 1) / page_size;
    uint8_t* buf = nullptr;
    auto id = bucket->tx->Allocate(count, &buf);
    if (!id.ok()) return id.status();
    // The page header has only 16 bits for the element count, so Write would cut a larger one
    // short.
    if (n->inodes.size() > 0xFFFF) return util::Status::Error("too many elements for one page");
    n->pgid = *id;
    n->overflow = uint32_t(count - 1);
    n->Write(buf, n->pgid, n->overflow);
    n->spilled = true;
    if (n->parent != nullptr && !n->inodes.empty()) {
      // A node the parent already lists is found by its old key, and its entry gets the new first
      // key and page id. A piece fresh from Split has no key yet, so it is inserted under its
      // first one.
      std::string_view old_key =
          n->key.empty() ? std::string_view(n->inodes[0].key) : std::string_view(n->key);
      n->parent->Put(old_key, n->inodes[0].key, {}, n->pgid, 0);
      n->key = n->inodes[0].key;
    }
  }
  // A parent without a page, such as the root Split has just added, is not reached by a caller's
  // loop, so it is written from here. It may split in turn and add another level.
  if (parent != nullptr && parent->pgid == 0) {
    children.clear();
    return parent->Spill();
  }
  return util::Status::OK();
}

}  // namespace waryfox::kv
