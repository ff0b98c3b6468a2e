/*
 * Keeps a path of page or node references from a bucket's root to one leaf element and moves it in
 * key order. First, Last and Seek drop the path and build it again from the root, while Next and
 * Prev shift the path that is there and return false on an empty one. On a branch level the index
 * names the child taken, on the top level the current element. An error clears the path.
 */
#include "kv/CursorImpl.h"

#include <algorithm>

#include "kv/BucketImpl.h"
#include "kv/Format.h"
#include "kv/TxImpl.h"

namespace waryfox::kv {

bool CursorImpl::Fail(util::Status st) {
  status_ = std::move(st);
  valid_ = false;
  stack_.clear();
  return false;
}

// The new reference starts at index 0. The depth limit ends a descent through pages that point
// back to one another, which would otherwise go on for ever.
util::Status CursorImpl::Push(uint64_t pgid) {
  if (stack_.size() >= size_t(kMaxDepth)) return util::Status::Error("tree too deep");
  Ref ref;
  if (auto st = bucket_->PageNode(pgid, &ref.page, &ref.node); !st.ok()) return st;
  stack_.push_back(ref);
  return util::Status::OK();
}

namespace {
template <typename R>
uint64_t ChildOf(const R& ref) {
  return ref.node ? ref.node->inodes[ref.index].pgid : ref.page->child(ref.index);
}
}  // namespace

util::Status CursorImpl::DescendFirst() {
  while (!stack_.back().leaf()) {
    Ref& top = stack_.back();
    if (top.count() == 0) return util::Status::Error("empty branch page");
    // The child id is read before Push because push_back may move the stack's storage and leave
    // top dangling.
    uint64_t child = ChildOf(top);
    if (auto st = Push(child); !st.ok()) return st;
    stack_.back().index = 0;
  }
  return util::Status::OK();
}

util::Status CursorImpl::DescendLast() {
  while (!stack_.back().leaf()) {
    Ref& top = stack_.back();
    if (top.count() == 0) return util::Status::Error("empty branch page");
    uint64_t child = ChildOf(top);
    if (auto st = Push(child); !st.ok()) return st;
    Ref& n = stack_.back();
    // An empty page gets index 0 rather than a wrapped count - 1; an empty branch then fails in
    // the next round, an empty leaf is left to the caller.
    n.index = n.count() > 0 ? n.count() - 1 : 0;
  }
  return util::Status::OK();
}

bool CursorImpl::Settle() {
  valid_ = !stack_.empty() && stack_.back().index < stack_.back().count();
  return valid_;
}

bool CursorImpl::First() {
  if (!bucket_->tx->open) return Fail(util::Status::Error("transaction closed"));
  status_ = util::Status::OK();
  stack_.clear();
  if (auto st = Push(bucket_->root); !st.ok()) return Fail(st);
  stack_.back().index = 0;
  if (auto st = DescendFirst(); !st.ok()) return Fail(st);
  if (stack_.back().count() == 0) return Next();  // an empty leaf: move on
  return Settle();
}

bool CursorImpl::Last() {
  if (!bucket_->tx->open) return Fail(util::Status::Error("transaction closed"));
  status_ = util::Status::OK();
  stack_.clear();
  if (auto st = Push(bucket_->root); !st.ok()) return Fail(st);
  Ref& r = stack_.back();
  r.index = r.count() > 0 ? r.count() - 1 : 0;
  if (auto st = DescendLast(); !st.ok()) return Fail(st);
  if (stack_.back().count() == 0) return Prev();
  return Settle();
}

bool CursorImpl::Next() {
  if (!bucket_->tx->open) return Fail(util::Status::Error("transaction closed"));
  if (stack_.empty()) return (valid_ = false);
  for (;;) {
    // Find the deepest level that has an element to the right.
    int i = int(stack_.size()) - 1;
    for (; i >= 0; --i) {
      Ref& r = stack_[size_t(i)];
      // The test for zero comes first because count() - 1 is unsigned and would wrap on an empty
      // leaf.
      if (r.count() > 0 && r.index < r.count() - 1) {
        ++r.index;
        break;
      }
    }
    if (i < 0) {
      // At the end: stay past the last element.
      Ref& top = stack_.back();
      // With three elements the index becomes 3, so a following Prev takes min(3, 3) - 1 = 2 and
      // lands on the last one.
      top.index = top.count();
      return (valid_ = false);
    }
    stack_.resize(size_t(i) + 1);
    if (auto st = DescendFirst(); !st.ok()) return Fail(st);
    if (stack_.back().count() > 0) return Settle();
  }
}

bool CursorImpl::Prev() {
  if (!bucket_->tx->open) return Fail(util::Status::Error("transaction closed"));
  if (stack_.empty()) return (valid_ = false);
  for (;;) {
    int i = int(stack_.size()) - 1;
    for (; i >= 0; --i) {
      Ref& r = stack_[size_t(i)];
      if (r.index > 0 && r.count() > 0) {
        r.index = std::min(r.index, r.count()) - 1;
        break;
      }
    }
    if (i < 0) {
      // Unlike the right end, running off the left end forgets the path, so Next does not lead
      // back to the first element.
      stack_.clear();
      return (valid_ = false);
    }
    stack_.resize(size_t(i) + 1);
    if (auto st = DescendLast(); !st.ok()) return Fail(st);
    if (stack_.back().count() > 0) return Settle();
  }
}

// Needs the root pushed already. In a branch with keys b, f and m, searching g picks index 1 (f),
// f itself also picks 1, and a picks 0 since no key is at or below it. The leaf index may equal
// the count, which Seek handles.
util::Status CursorImpl::Search(std::string_view key) {
  for (;;) {
    Ref& r = stack_.back();
    if (r.leaf()) {
      if (r.node != nullptr) {
        auto& in = r.node->inodes;
        r.index =
            size_t(std::lower_bound(in.begin(), in.end(), key,
                                    [](const INode& a, std::string_view k) { return a.key < k; }) -
                   in.begin());
      } else {
        r.index = r.page->LowerBound(key);
      }
      return util::Status::OK();
    }
    // Branch: the last element whose key is not greater than key.
    size_t idx;
    if (r.node != nullptr) {
      auto& in = r.node->inodes;
      if (in.empty()) return util::Status::Error("empty branch node");
      idx = size_t(std::upper_bound(in.begin(), in.end(), key,
                                    [](std::string_view k, const INode& a) { return k < a.key; }) -
                   in.begin());
    } else {
      idx = r.page->LowerBound(key);
      if (idx < r.page->count() && r.page->key(idx) == key) ++idx;
    }
    r.index = idx > 0 ? idx - 1 : 0;
    if (auto st = Push(ChildOf(r)); !st.ok()) return st;
  }
}

bool CursorImpl::Seek(std::string_view key) {
  if (!bucket_->tx->open) return Fail(util::Status::Error("transaction closed"));
  status_ = util::Status::OK();
  stack_.clear();
  if (auto st = Push(bucket_->root); !st.ok()) return Fail(st);
  if (auto st = Search(key); !st.ok()) return Fail(st);
  if (stack_.back().index >= stack_.back().count()) {
    // Past the end of this leaf: the next element is further right.
    Ref& top = stack_.back();
    // In a leaf holding b and d, seeking e gives index 2; it is set back to 1 and Next climbs to
    // the parent for the next leaf.
    top.index = top.count() > 0 ? top.count() - 1 : 0;
    if (top.count() == 0) {
      // Empty leaf: step right from here.
      return Next();
    }
    return Next();
  }
  return Settle();
}

// Needs a valid position: neither an empty stack nor an index past the end is checked here.
std::string_view CursorImpl::key() const {
  const Ref& r = stack_.back();
  return r.node ? std::string_view(r.node->inodes[r.index].key) : r.page->key(r.index);
}

std::string_view CursorImpl::value() const {
  if (flags() & kBucketElement) return {};
  return raw_value();
}

std::string_view CursorImpl::raw_value() const {
  const Ref& r = stack_.back();
  return r.node ? std::string_view(r.node->inodes[r.index].value) : r.page->value(r.index);
}

uint32_t CursorImpl::flags() const {
  const Ref& r = stack_.back();
  return r.node ? r.node->inodes[r.index].flags : r.page->elem_flags(r.index);
}

// A leaf already held as a node is returned at once. Otherwise the walk starts at the root's node
// and follows the recorded child indexes; the stack's own references stay unchanged.
util::Result<Node*> CursorImpl::CurrentNode() {
  if (stack_.empty()) return util::Status::Error("cursor not positioned");
  if (stack_.back().node != nullptr && stack_.back().node->leaf) return stack_.back().node;
  Node* n = stack_[0].node;
  if (n == nullptr) {
    auto r = bucket_->GetNode(bucket_->root, nullptr);
    if (!r.ok()) return r.status();
    n = *r;
  }
  // Stops one short of the top, whose index names an element and not a child: a stack of three
  // takes two steps.
  for (size_t i = 0; i + 1 < stack_.size(); ++i) {
    auto c = n->ChildAt(stack_[i].index);
    if (!c.ok()) return c.status();
    n = *c;
  }
  if (!n->leaf) return util::Status::Error("cursor path does not end at a leaf");
  return n;
}

}  // namespace waryfox::kv
