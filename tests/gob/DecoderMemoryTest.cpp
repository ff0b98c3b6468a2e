// The decoder's memory on hostile records, measured by a counting allocator:
// a record's decoded form may not cost more than a fixed multiple of its size.
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <new>
#include <string>

#include <gtest/gtest.h>

#include "gob/Decoder.h"
#include "gob/Encoder.h"

namespace {

std::atomic<bool> counting{false};
std::atomic<size_t> live{0};
std::atomic<size_t> peak{0};

void* Allocate(size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  if (counting.load(std::memory_order_relaxed)) {
    size_t now = live.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
    size_t seen = peak.load();
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
  }
  return p;
}

void Release(void* p) {
  if (p == nullptr) return;
  if (counting.load(std::memory_order_relaxed)) {
    size_t n = malloc_usable_size(p);
    size_t cur = live.load();
    // Blocks allocated before counting began may be released during it.
    while (!live.compare_exchange_weak(cur, cur >= n ? cur - n : 0)) {
    }
  }
  std::free(p);
}

}  // namespace

void* operator new(size_t n) { return Allocate(n); }
void* operator new[](size_t n) { return Allocate(n); }
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, size_t) noexcept { Release(p); }
void operator delete[](void* p, size_t) noexcept { Release(p); }

namespace waryfox::gob {
namespace {

// The most memory a decode took above what was live before it.
template <typename F>
size_t PeakBytesOf(F&& f) {
  live = 0;
  peak = 0;
  counting = true;
  f();
  counting = false;
  return peak.load();
}

size_t Budget(size_t input) {
  return Decoder::kOutputBytesPerInputByte * input + Decoder::kOutputBytesConstant;
}

// A list of `n` structures of a type with a 4 KB name; with `with_field`,
// each sets its one field, whose name is 4 KB too.
std::string ListOfNamedStructs(size_t n, bool with_field) {
  Encoder e;
  e.Define(65, WireType::List("[]T", 65, 66));
  e.Define(66, WireType::Struct(std::string(4096, 'T'), 66, {{std::string(4096, 'F'), kBoolId}}));
  e.BeginValue(65);
  e.Uint(0);  // a single value that is not a structure
  e.Uint(n);
  for (size_t i = 0; i < n; i++) {
    e.BeginStruct();
    if (with_field) e.Field(0), e.Bool(true);
    e.EndStruct();
  }
  e.EndValue();
  return e.Take();
}

TEST(DecoderMemoryTest, NamesAreSharedAndTheOutputStaysWithinItsBudget) {
  struct Case {
    const char* what;
    size_t elements;
    bool with_field;
  };
  for (const Case& c :
       {Case{"empty structures", 20000, false}, Case{"structures with a field", 5000, true}}) {
    SCOPED_TRACE(c.what);
    std::string record = ListOfNamedStructs(c.elements, c.with_field);
    util::Result<Value> v = util::Status::Error("not run");
    size_t used = PeakBytesOf([&] { v = Decoder::Decode(record); });
    ASSERT_TRUE(v.ok()) << v.status().message();
    const auto* list = v->If<ListValue>();
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->items.size(), c.elements);
    const auto& first = *list->items.front().If<StructValue>();
    const auto& last = *list->items.back().If<StructValue>();
    EXPECT_EQ(first.type_name, std::string(4096, 'T'));
    EXPECT_TRUE(first.type_name.SharesTextWith(last.type_name));
    if (c.with_field) {
      EXPECT_TRUE(first.fields[0].first.SharesTextWith(last.fields[0].first));
    }
    // Allocation overhead aside, no more than the budget.
    EXPECT_LT(used, 2 * Budget(record.size())) << record.size() << " input bytes";
  }
}

TEST(DecoderMemoryTest, ARecordBeyondItsBudgetIsADecodeError) {
  // 200,000 one-byte elements take more than 16 bytes each once decoded.
  std::string record = ListOfNamedStructs(200000, false);
  util::Result<Value> v = util::Status::Error("not run");
  size_t used = PeakBytesOf([&] { v = Decoder::Decode(record); });
  ASSERT_FALSE(v.ok());
  EXPECT_NE(v.status().message().find("decode record: the record of"), std::string::npos)
      << v.status().message();
  EXPECT_NE(v.status().message().find("decodes to more than"), std::string::npos);
  EXPECT_LT(used, 2 * Budget(record.size()));

  // The series decoder refuses it the same way, and goes on with the next.
  Decoder series;
  EXPECT_FALSE(series.DecodeNext(record).ok());
  EXPECT_TRUE(series.DecodeNext(ListOfNamedStructs(10, true)).ok());

  // The same kind of record, written byte by byte by another writer.
  std::ifstream in(WARYFOX_SOURCE_DIR "/tests/fixtures/damaged/record_beyond_budget.bin",
                   std::ios::binary);
  std::string fixture((std::istreambuf_iterator<char>(in)), {});
  ASSERT_GT(fixture.size(), 40000u);
  used = PeakBytesOf([&] { v = Decoder::Decode(fixture); });
  ASSERT_FALSE(v.ok());
  EXPECT_NE(v.status().message().find("decodes to more than"), std::string::npos)
      << v.status().message();
  EXPECT_LT(used, 2 * Budget(fixture.size()));
}

}  // namespace
}  // namespace waryfox::gob
