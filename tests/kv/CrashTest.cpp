// A child process commits in a loop and reports every acknowledged commit
// through a pipe; the test kills it with SIGKILL at random moments. After
// each kill the file opens, Check is clean, and it holds the last
// acknowledged commit or a later one, exactly.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "TestUtil.h"
#include "kv/DB.h"

namespace waryfox::kv {
namespace {

using State = std::map<std::string, std::string>;

// What commit number i does to the "devices" bucket, as (key, value or
// nullopt for a delete) pairs; values grow up to several pages.
std::vector<std::pair<std::string, std::optional<std::string>>> Changes(uint64_t i) {
  std::vector<std::pair<std::string, std::optional<std::string>>> out;
  out.emplace_back("counter", std::to_string(i));
  out.emplace_back(testing::Key64(i % 40),
                   std::string(size_t((i * 131) % 9000), char('a' + i % 26)));
  out.emplace_back(testing::Key64((i + 20) % 40), std::nullopt);
  if (i % 7 == 0) {
    for (uint64_t j = 0; j < 30; ++j)
      out.emplace_back("run" + std::to_string(i % 5) + "-" + std::to_string(j),
                       std::string(100, 'r'));
  }
  if (i % 7 == 3) {
    for (uint64_t j = 0; j < 30; ++j)
      out.emplace_back("run" + std::to_string(i % 5) + "-" + std::to_string(j), std::nullopt);
  }
  return out;
}

State ModelAfter(uint64_t n) {
  State s;
  for (uint64_t i = 1; i <= n; ++i) {
    for (auto& [k, v] : Changes(i)) {
      if (v) {
        s[k] = *v;
      } else {
        s.erase(k);
      }
    }
  }
  return s;
}

[[noreturn]] void ChildLoop(const std::string& path, int fd) {
  auto db = DB::Open(path);
  if (!db.ok()) _exit(2);
  for (;;) {
    uint64_t done = 0;
    auto st = (*db)->Update([&](Tx& tx) {
      auto b = tx.CreateBucketIfNotExists("devices");
      if (!b.ok()) return b.status();
      auto c = b->Get("counter");
      if (!c.ok()) return c.status();
      uint64_t i = c->has_value() ? std::stoull(std::string(**c)) + 1 : 1;
      for (auto& [k, v] : Changes(i)) {
        auto s = v ? b->Put(k, *v) : b->Delete(k);
        if (!s.ok()) return s;
      }
      done = i;
      return util::Status::OK();
    });
    if (!st.ok()) _exit(3);
    if (write(fd, &done, sizeof done) != sizeof done) _exit(4);
  }
}

TEST(CrashTest, KilledWriterLeavesLastAcknowledgedCommitOrLater) {
  testing::TempDir dir;
  const std::string path = dir.File("crash.db");
  std::mt19937 rng(4242);
  uint64_t acked = 0;
  int kills_mid_run = 0;
  for (int round = 0; round < 25; ++round) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      ChildLoop(path, fds[1]);
    }
    close(fds[1]);
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + rng() % 60));
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended by itself, status " << status;
    uint64_t n;
    uint64_t before = acked;
    while (read(fds[0], &n, sizeof n) == sizeof n) acked = n;
    close(fds[0]);
    if (acked > before) ++kills_mid_run;

    auto db = DB::Open(path);
    ASSERT_TRUE(db.ok()) << db.status().message();
    ASSERT_EQ((*db)->Check(), std::vector<std::string>{}) << "round " << round;
    State got;
    ASSERT_TRUE((*db)
                    ->View([&](Tx& tx) {
                      Bucket b = tx.Bucket("devices");
                      if (!b) return util::Status::OK();  // killed before the first commit
                      return b.ForEach([&](std::string_view k, std::string_view v) {
                        got.emplace(k, v);
                        return util::Status::OK();
                      });
                    })
                    .ok());
    uint64_t counter = got.count("counter") ? std::stoull(got["counter"]) : 0;
    ASSERT_GE(counter, acked) << "round " << round;
    ASSERT_EQ(got, ModelAfter(counter)) << "round " << round;
    acked = counter;
  }
  EXPECT_GT(acked, 25u);
  EXPECT_GT(kills_mid_run, 10);
}

}  // namespace
}  // namespace waryfox::kv
