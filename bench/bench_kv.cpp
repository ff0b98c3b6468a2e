// Store engine benchmarks: commits per second of one 1 KiB put per write
// transaction (the daemon's pattern), a bulk load of 10,000 x 1 KiB in one
// transaction, open + walk of 1,000 records, point reads, and a stable
// rewrite workload whose file size must stay flat.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>

#include "kv/DB.h"
#include "kv/Env.h"

namespace {

using namespace waryfox;

std::string Key64(uint64_t id) {
  std::string k(8, '\0');
  for (int i = 0; i < 8; ++i) k[size_t(i)] = char(uint8_t(id >> (8 * (7 - i))));
  return k;
}

struct TempFile {
  std::string dir;
  std::string path;
  TempFile() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kvbench-XXXXXX").string();
    dir = mkdtemp(tmpl.data());
    path = dir + "/bench.db";
  }
  ~TempFile() { std::filesystem::remove_all(dir); }
};

std::unique_ptr<kv::DB> Open(const std::string& path, kv::Env* env = nullptr) {
  kv::Options o;
  o.env = env;
  auto db = kv::DB::Open(path, o);
  if (!db.ok()) {
    fprintf(stderr, "open: %s\n", db.status().message().c_str());
    abort();
  }
  return std::move(*db);
}

void Fill(kv::DB& db, int n) {
  const std::string value(1024, 'v');
  auto st = db.Update([&](kv::Tx& tx) {
    auto b = tx.CreateBucketIfNotExists("devices");
    if (!b.ok()) return b.status();
    for (int i = 1; i <= n; ++i) {
      if (auto s = b->Put(Key64(uint64_t(i)), value); !s.ok()) return s;
    }
    return util::Status::OK();
  });
  if (!st.ok()) abort();
}

// One write transaction, one 1 KiB put, commit (two flushes).
void BM_CommitOnePut(benchmark::State& state) {
  TempFile f;
  auto db = Open(f.path);
  Fill(*db, 1000);
  const std::string value(1024, 'w');
  uint64_t i = 0;
  for (auto _ : state) {
    auto st = db->Update(
        [&](kv::Tx& tx) { return tx.Bucket("devices").Put(Key64(1 + i++ % 1000), value); });
    if (!st.ok()) state.SkipWithError(st.message().c_str());
  }
  state.counters["commits/s"] =
      benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CommitOnePut)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// 10,000 values of 1 KiB in one transaction into a new file.
void BM_BulkLoad10k(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    TempFile f;
    state.ResumeTiming();
    auto db = Open(f.path);
    Fill(*db, 10000);
    state.PauseTiming();
    db.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_BulkLoad10k)->Unit(benchmark::kMillisecond)->UseRealTime();

// Open an existing file and walk 1,000 records of 1 KiB.
void BM_OpenWalk1000(benchmark::State& state) {
  TempFile f;
  Fill(*Open(f.path), 1000);
  for (auto _ : state) {
    auto db = Open(f.path);
    size_t n = 0, bytes = 0;
    auto st = db->View([&](kv::Tx& tx) {
      return tx.Bucket("devices").ForEach([&](std::string_view, std::string_view v) {
        ++n;
        bytes += v.size();
        return util::Status::OK();
      });
    });
    if (!st.ok() || n != 1000) state.SkipWithError("walk failed");
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_OpenWalk1000)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Random point reads of 1 KiB values among 10,000 keys, in one read
// transaction (arg 0) or one read transaction per read (arg 1).
void BM_PointReads(benchmark::State& state) {
  TempFile f;
  auto db = Open(f.path);
  Fill(*db, 10000);
  std::mt19937 rng(1);
  const bool tx_per_read = state.range(0) == 1;
  auto tx = db->Begin(false);
  for (auto _ : state) {
    uint64_t k = 1 + rng() % 10000;
    if (tx_per_read) {
      auto st = db->View([&](kv::Tx& t) {
        auto v = t.Bucket("devices").Get(Key64(k));
        benchmark::DoNotOptimize(v);
        return util::Status::OK();
      });
      benchmark::DoNotOptimize(st);
    } else {
      auto v = tx->Bucket("devices").Get(Key64(k));
      if (!v.ok() || !v->has_value()) state.SkipWithError("missing key");
    }
  }
  state.counters["reads/s"] =
      benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PointReads)->Arg(0)->Arg(1);

// The same keys rewritten commit after commit: freed pages are reused, so
// the file does not grow. Flushes are skipped here (they do not change
// which pages are used) so 100,000 commits run in seconds.
class NoSyncEnv : public kv::Env {
 public:
  class F : public kv::File {
   public:
    explicit F(std::unique_ptr<kv::File> f) : f_(std::move(f)) {}
    util::Result<size_t> ReadAt(uint64_t o, void* b, size_t n) override {
      return f_->ReadAt(o, b, n);
    }
    util::Status WriteAt(uint64_t o, const void* d, size_t n) override {
      return f_->WriteAt(o, d, n);
    }
    util::Status Sync() override { return util::Status::OK(); }
    util::Result<uint64_t> Size() override { return f_->Size(); }
    util::Status Truncate(uint64_t s) override { return f_->Truncate(s); }
    util::Result<bool> Lock(bool e, bool w) override { return f_->Lock(e, w); }
    util::Status Unlock() override { return f_->Unlock(); }

   private:
    std::unique_ptr<kv::File> f_;
  };
  util::Result<std::unique_ptr<kv::File>> OpenFile(const std::string& p, bool w, bool c,
                                                   uint32_t m) override {
    auto f = kv::Env::Default()->OpenFile(p, w, c, m);
    if (!f.ok()) return f.status();
    return std::unique_ptr<kv::File>(new F(std::move(*f)));
  }
  util::Status SyncDir(const std::string&) override { return util::Status::OK(); }
};

void BM_StableRewrite100k(benchmark::State& state) {
  for (auto _ : state) {
    TempFile f;
    NoSyncEnv env;
    auto db = Open(f.path, &env);
    Fill(*db, 100);
    const std::string value(1024, 'r');
    uint64_t size_after_1k = 0;
    for (int i = 0; i < 100000; ++i) {
      auto st = db->Update([&](kv::Tx& tx) {
        return tx.Bucket("devices").Put(Key64(1 + uint64_t(i) % 100), value);
      });
      if (!st.ok()) state.SkipWithError(st.message().c_str());
      if (i == 999) size_after_1k = std::filesystem::file_size(f.path);
    }
    state.counters["size_after_1k_KiB"] = double(size_after_1k) / 1024;
    state.counters["size_after_100k_KiB"] = double(std::filesystem::file_size(f.path)) / 1024;
  }
}
BENCHMARK(BM_StableRewrite100k)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
