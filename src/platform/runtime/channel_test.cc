/*
 * Exercises the bounded channel only through its public handles: waiting while full, end of stream
 * once every Sender is gone, kClosed once every Receiver is gone, cancellable waits on an explicit
 * or scope-installed token, and ordering and exactly-once delivery with several producers and
 * consumers. Threads capture copies of tx or rx by value, so each thread owns its own handle, and
 * the sender or receiver count falls only as those copies are destroyed.
 */
#include "platform/runtime/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "platform/runtime/test_util.h"

namespace vantrel::rt {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::kPrompt;

TEST(Channel, SendWaitsWhileFull) {
  // Capacity 2: the two sends below fill the buffer, so the producer's third send must wait in
  // not_full.
  auto [tx, rx] = make_channel<int>(2);
  EXPECT_EQ(tx.send(1), SendStatus::kSent);
  EXPECT_EQ(tx.send(2), SendStatus::kSent);
  std::atomic<bool> third_sent{false};
  std::thread producer([&, tx = tx] {
    EXPECT_EQ(tx.send(3), SendStatus::kSent);
    third_sent = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(third_sent.load());
  // Taking 1 frees one slot and notify_one on not_full wakes the producer, whose 3 lands behind 2,
  // so FIFO gives 2 then 3.
  EXPECT_EQ(rx.recv(), 1);
  ASSERT_TRUE(eventually([&] { return third_sent.load(); }));
  producer.join();
  EXPECT_EQ(rx.recv(), 2);
  EXPECT_EQ(rx.recv(), 3);
}

TEST(Channel, ClosingTheLastSenderEndsTheStreamAfterTheBufferedItems) {
  // unique_ptr items can only be moved, so these sends compile only because send and recv move
  // values through the deque.
  auto [tx, rx] = make_channel<std::unique_ptr<int>>(4);
  // The copy constructor calls add_sender, so senders is 2 and closing tx alone does not end the
  // stream.
  Sender<std::unique_ptr<int>> tx2 = tx;
  EXPECT_EQ(tx.send(std::make_unique<int>(1)), SendStatus::kSent);
  EXPECT_EQ(tx2.send(std::make_unique<int>(2)), SendStatus::kSent);
  // close moves state_ out before drop_sender, which is why valid() turns false; senders falls to
  // 1.
  tx.close();
  EXPECT_FALSE(tx.valid());
  EXPECT_EQ(*rx.recv().value(), 1);
  // tx2 is moved into the thread, leaving the test thread with no sender; mutable is needed
  // because close() is not const.
  std::thread late([tx2 = std::move(tx2)]() mutable {
    std::this_thread::sleep_for(5ms);
    tx2.close();
  });
  EXPECT_EQ(*rx.recv().value(), 2);
  // The buffer is empty but one sender remains, so recv waits until drop_sender takes senders to 0
  // and calls notify_all.
  EXPECT_EQ(rx.recv(), std::nullopt);  // waits for the last sender to go
  late.join();
  EXPECT_EQ(rx.recv(), std::nullopt);
}

TEST(Channel, SendFailsOnceNoReceiverIsLeft) {
  auto [tx, rx] = make_channel<std::shared_ptr<int>>(1);
  // The weak_ptr shows whether the buffered item is destroyed without keeping it alive itself.
  auto item = std::make_shared<int>(1);
  std::weak_ptr<int> watch = item;
  EXPECT_EQ(tx.send(std::move(item)), SendStatus::kSent);
  std::thread producer([&, tx = tx]() mutable {
    // Blocked on the full channel until the receiver goes.
    EXPECT_EQ(tx.send(std::make_shared<int>(2)), SendStatus::kClosed);
  });
  std::this_thread::sleep_for(5ms);
  // The last receiver swaps the buffer out (destroying item 1) and wakes not_full; the producer's
  // predicate sees receivers == 0, returns kClosed, and item 2 is dropped.
  rx.close();
  producer.join();
  EXPECT_TRUE(watch.expired());  // buffered items are dropped with the last receiver
  EXPECT_EQ(tx.send(std::make_shared<int>(3)), SendStatus::kClosed);
}

TEST(Channel, SendAndRecvWakeOnCancel) {
  auto [tx, rx] = make_channel<int>(1);
  {
    CancelToken t;
    std::thread canceller([&] {
      std::this_thread::sleep_for(5ms);
      t.cancel();
    });
    auto start = std::chrono::steady_clock::now();
    // The channel is empty and tx still lives, so only cancelling t can end this recv.
    EXPECT_EQ(rx.recv(t), std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - start, kPrompt);
    canceller.join();
  }
  // Fills the single slot, so the next send has to wait.
  EXPECT_EQ(tx.send(1), SendStatus::kSent);
  {
    CancelToken t;
    // send's default argument is CancelToken::current(), so the scope makes it use t.
    CancelScope scope(t);  // the current token is the default
    std::thread canceller([&] {
      std::this_thread::sleep_for(5ms);
      t.cancel();
    });
    EXPECT_EQ(tx.send(2), SendStatus::kCancelled);
    canceller.join();
  }
  // The cancelled send pushed nothing, so 1 is still the only buffered item.
  EXPECT_EQ(rx.recv(), 1);
}

TEST(Channel, ManyProducersAndConsumersLoseNothingAndKeepEachProducersOrder) {
  constexpr int kProducers = 4, kItems = 2000;
  // One consumer: each producer's items arrive in the order sent.
  {
    // Capacity 8 against 4 × 2000 = 8000 items keeps producers waiting for room again and again.
    auto [tx, rx] = make_channel<std::pair<int, int>>(8);
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([p, tx = tx] {
        for (int i = 0; i < kItems; ++i)
          ASSERT_EQ(tx.send({p, i}), SendStatus::kSent);
      });
    }
    // With the test's own handle closed, the stream ends only after every producer's copy is gone,
    // which is what ends the loop below.
    tx.close();
    std::vector<int> next(kProducers, 0);
    while (auto item = rx.recv()) {
      // One producer sends its indices one after another and the channel is FIFO, so items from
      // one producer arrive in rising order, though producers interleave freely.
      ASSERT_EQ(item->second, next[item->first]);
      ++next[item->first];
    }
    for (int p = 0; p < kProducers; ++p)
      EXPECT_EQ(next[p], kItems);
    for (auto& t : producers)
      t.join();
  }
  // Three consumers: every item arrives exactly once.
  {
    auto [tx, rx] = make_channel<long>(8);
    std::vector<std::thread> threads;
    for (int p = 0; p < kProducers; ++p) {
      threads.emplace_back([p, tx = tx] {
        for (int i = 0; i < kItems; ++i)
          tx.send(static_cast<long>(p) * kItems + i);
      });
    }
    tx.close();
    std::atomic<long> sum{0}, count{0};
    for (int c = 0; c < 3; ++c) {
      threads.emplace_back([&, rx = rx]() mutable {
        while (auto v = rx.recv()) {
          sum += *v;
          ++count;
        }
      });
    }
    // The receivers left are the three consumer copies, so nobody can leave items unread in the
    // buffer.
    rx.close();
    for (auto& t : threads)
      t.join();
    const long n = static_cast<long>(kProducers) * kItems;
    EXPECT_EQ(count.load(), n);
    // Each value 0 … 7999 arrives once: count 8000 and sum 8000 × 7999 / 2 = 31,996,000.
    EXPECT_EQ(sum.load(), n * (n - 1) / 2);
  }
}

}  // namespace
}  // namespace vantrel::rt
