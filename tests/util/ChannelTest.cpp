#include "util/Channel.h"

#include <atomic>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "util/FakeClock.h"

namespace waryfox::util {
namespace {

using std::chrono::seconds;

TEST(ChannelTest, BufferedKeepsOrderAndDrainsAfterClose) {
  Channel<int> ch(3);
  for (int i = 0; i < 3; i++) ASSERT_TRUE(ch.Send(i).ok());
  EXPECT_FALSE(ch.TrySend(9));  // full
  ch.Close();
  EXPECT_EQ(ch.Send(4).message(), "send on closed channel");
  for (int i = 0; i < 3; i++) EXPECT_EQ(ch.Receive(), i);
  EXPECT_EQ(ch.Receive(), std::nullopt);
  int v;
  EXPECT_EQ(ch.ReceiveFor(&v, seconds(1)), RecvStatus::kClosed);
}

TEST(ChannelTest, RendezvousSendCompletesOnlyWhenTaken) {
  Channel<int> ch(0);
  std::atomic<bool> sent{false};
  std::jthread sender([&] {
    EXPECT_TRUE(ch.Send(42).ok());
    sent = true;
  });
  // Nothing can be queued without a receiver.
  EXPECT_FALSE(ch.TrySend(1));
  EXPECT_FALSE(sent.load());
  EXPECT_EQ(ch.Receive(), 42);
  sender.join();
  EXPECT_TRUE(sent.load());
  EXPECT_EQ(ch.Size(), 0u);
}

TEST(ChannelTest, TimeoutsRunOnTheChannelClock) {
  FakeClock clock;
  Channel<int> ch(1, &clock);
  ASSERT_TRUE(ch.Send(1).ok());
  std::jthread sender([&] { EXPECT_EQ(ch.SendFor(2, seconds(10)).message(), "send timed out"); });
  clock.BlockUntilWaiters(1);
  clock.Advance(seconds(9));
  EXPECT_EQ(ch.Size(), 1u);
  clock.Advance(seconds(2));
  sender.join();
  EXPECT_EQ(ch.Receive(), 1);

  int v = 0;
  std::jthread receiver([&] { EXPECT_EQ(ch.ReceiveFor(&v, seconds(5)), RecvStatus::kTimeout); });
  clock.BlockUntilWaiters(1);
  clock.Advance(seconds(6));
  receiver.join();

  // A rendezvous send that nobody takes is withdrawn on time-out.
  Channel<int> rv(0, &clock);
  std::jthread rs([&] { EXPECT_FALSE(rv.SendFor(5, seconds(1)).ok()); });
  clock.BlockUntilWaiters(1);
  clock.Advance(seconds(2));
  rs.join();
  EXPECT_EQ(rv.Size(), 0u);
}

// A clock that counts the timed waits made on it.
class CountingClock : public FakeClock {
 public:
  bool WaitUntil(CondVar& cv, Mutex* mu, Duration deadline, std::stop_token stop,
                 const std::function<bool()>& pred) override REQUIRES(mu) {
    waits++;
    return FakeClock::WaitUntil(cv, mu, deadline, stop, pred);
  }
  std::atomic<int> waits{0};
};

TEST(ChannelTest, ATryOnAnEmptyChannelNeverWaitsOnTheClock) {
  // A task that only looks for more (a batch) must not count as a waiter
  // of a fake clock that a test moves on when its loops are all parked.
  CountingClock clock;
  Channel<int> ch(2, &clock);
  int v = 0;
  EXPECT_FALSE(ch.TryReceive(&v));
  EXPECT_EQ(ch.ReceiveFor(&v, Duration::zero()), RecvStatus::kTimeout);
  EXPECT_EQ(clock.waits.load(), 0);
  ASSERT_TRUE(ch.TrySend(7));
  EXPECT_TRUE(ch.TryReceive(&v));
  EXPECT_EQ(v, 7);
  ch.Close();
  EXPECT_EQ(ch.ReceiveFor(&v, Duration::zero()), RecvStatus::kClosed);
  EXPECT_EQ(clock.waits.load(), 0);
}

TEST(ChannelTest, StopAndCloseWakeBlockedParties) {
  Channel<int> ch(0);
  std::stop_source stop;
  std::jthread r([&] { EXPECT_EQ(ch.Receive(stop.get_token()), std::nullopt); });
  while (ch.ReceiversWaiting() == 0) std::this_thread::yield();
  stop.request_stop();
  r.join();

  std::jthread s([&] { EXPECT_EQ(ch.Send(3).message(), "send on closed channel"); });
  while (ch.Size() == 0) std::this_thread::yield();
  ch.Close();
  s.join();
}

TEST(ChannelTest, ManyProducersAndConsumersLoseNothing) {
  Channel<int> ch(4);
  std::atomic<long> sum{0};
  std::atomic<int> count{0};
  {
    std::vector<std::jthread> consumers;
    for (int c = 0; c < 3; c++)
      consumers.emplace_back([&] {
        while (auto v = ch.Receive()) {
          sum += *v;
          count++;
        }
      });
    {
      std::vector<std::jthread> producers;
      for (int p = 0; p < 3; p++)
        producers.emplace_back([&, p] {
          for (int i = 0; i < 1000; i++) ASSERT_TRUE(ch.Send(p * 1000 + i).ok());
        });
    }
    ch.Close();
  }
  EXPECT_EQ(count.load(), 3000);
  EXPECT_EQ(sum.load(), 3000L * 2999 / 2);
}

TEST(ChannelTest, CarriesValuesWithoutADefaultConstructor) {
  struct Msg {
    explicit Msg(std::string t) : text(std::move(t)) {}
    std::string text;
  };
  Channel<Msg> ch(1);
  ASSERT_TRUE(ch.Send(Msg("hello")).ok());
  std::optional<Msg> got = ch.Receive();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->text, "hello");
}

}  // namespace
}  // namespace waryfox::util
