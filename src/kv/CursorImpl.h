// CursorImpl: a path from a bucket's root to one element of a leaf, over
// pages or (inside a write transaction) their changed nodes. Internal to the
// store engine; kv::Cursor and the bucket operations use it.
//
// Thread-safety: belongs to its transaction's thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kv/Node.h"
#include "kv/Page.h"
#include "util/Result.h"
#include "util/Status.h"

namespace waryfox::kv {

class BucketImpl;

class CursorImpl {
 public:
  explicit CursorImpl(BucketImpl* bucket) : bucket_(bucket) {}

  // Each returns true when positioned on an element; false at an end or on
  // error (then status() is set).
  bool First();
  bool Last();
  bool Next();
  bool Prev();
  // First element whose key is not less than key.
  bool Seek(std::string_view key);

  bool valid() const { return valid_; }
  std::string_view key() const;
  // The value, empty for a nested bucket.
  std::string_view value() const;
  // The stored bytes, bucket headers included.
  std::string_view raw_value() const;
  uint32_t flags() const;
  const util::Status& status() const { return status_; }

  // The node of the current leaf, materialising the path (write transactions).
  util::Result<Node*> CurrentNode();

  BucketImpl* bucket() const { return bucket_; }
  // Stops a walk whose keys do not ascend (a damaged tree could otherwise
  // lead it over the same pages again and again).
  bool FailOrder() { return Fail(util::Status::Error("keys out of order")); }
  // Set by kv::Cursor::Delete: the next Next() stays where it is.
  bool stay_ = false;

 private:
  struct Ref {
    const Page* page = nullptr;
    Node* node = nullptr;
    size_t index = 0;
    size_t count() const { return node ? node->inodes.size() : page->count(); }
    bool leaf() const { return node ? node->leaf : page->is_leaf(); }
  };
  util::Status Push(uint64_t pgid);
  util::Status DescendFirst();
  util::Status DescendLast();
  util::Status Search(std::string_view key);
  bool Fail(util::Status st);
  bool Settle();  // sets valid_ for the top of the stack

  BucketImpl* bucket_;
  std::vector<Ref> stack_;
  bool valid_ = false;
  util::Status status_;
};

}  // namespace waryfox::kv
