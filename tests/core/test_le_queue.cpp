/*
 * Tests BoundedQueue, a fixed-capacity FIFO shared by producer and consumer threads. push blocks
 * while the queue is full. pop blocks while it is empty and returns an empty optional once the
 * queue is closed and drained, or aborted. tryPop and pushFor give up instead of waiting.
 */
#include "core/le_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "alloc_hook.h"

namespace le {
namespace {

using namespace std::chrono_literals;

TEST(BoundedQueue, KeepsOrderAndBound) {
  BoundedQueue<std::unique_ptr<int>> q(2);
  auto item = [](int v) { return std::make_unique<int>(v); };
  ASSERT_TRUE(q.push(item(1)));
  ASSERT_TRUE(q.push(item(2)));
  // Full: a timed push gives up and leaves the item with its owner.
  std::unique_ptr<int> third = item(3);
  // pushFor takes the item by reference and moves it only on success, so after a timeout the
  // caller still owns it.
  EXPECT_FALSE(q.pushFor(third, 1ms));
  ASSERT_NE(third, nullptr);
  EXPECT_EQ(q.size(), 2u);
  EXPECT_EQ(**q.pop(), 1);
  EXPECT_TRUE(q.pushFor(third, 1ms));
  EXPECT_EQ(**q.pop(), 2);
  EXPECT_EQ(**q.tryPop(), 3);
  EXPECT_FALSE(q.tryPop());
  // A requested capacity of zero is raised to one.
  EXPECT_EQ(BoundedQueue<int>(0).capacity(), 1u);
}

TEST(BoundedQueue, ProducerWaitsForRoom) {
  BoundedQueue<int> q(1);
  ASSERT_TRUE(q.push(1));
  std::atomic<bool> pushed{false};
  std::thread producer([&] {
    EXPECT_TRUE(q.push(2));
    pushed = true;
  });
  // The sleep gives the producer time to block on the full queue before the pop frees a slot.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(pushed) << "a full queue took a second item";
  EXPECT_EQ(*q.pop(), 1);
  producer.join();
  EXPECT_TRUE(pushed);
  EXPECT_EQ(*q.pop(), 2);
}

TEST(BoundedQueue, CloseDrainsAbortReleases) {
  {
    BoundedQueue<int> q(4);
    ASSERT_TRUE(q.push(1));
    ASSERT_TRUE(q.push(2));
    // close stops new pushes but still lets consumers take what is already queued.
    q.close();
    EXPECT_FALSE(q.push(3)) << "closed to producers";
    EXPECT_EQ(*q.pop(), 1);
    EXPECT_EQ(*q.pop(), 2);
    EXPECT_FALSE(q.pop()) << "closed and drained";
    EXPECT_FALSE(q.aborted());
  }
  {
    // Abort wakes a waiting consumer and a waiting producer alike.
    BoundedQueue<int> empty(1);
    BoundedQueue<int> full(1);
    ASSERT_TRUE(full.push(1));
    std::thread consumer([&] { EXPECT_FALSE(empty.pop()); });
    std::thread producer([&] { EXPECT_FALSE(full.push(2)); });
    std::this_thread::sleep_for(10ms);
    empty.abort();
    full.abort();
    consumer.join();
    producer.join();
    // Unlike close, abort hands out nothing more: full still held one item, yet pop returns empty.
    EXPECT_FALSE(full.pop()) << "an aborted queue hands out nothing";
    EXPECT_TRUE(full.aborted());
  }
}

// A pipeline hands one item over per frame; a queue that allocated per
// hand-over (a deque grows and frees its blocks as it goes) would allocate
// per frame.
TEST(BoundedQueue, HandsOverWithoutAllocating) {
#ifdef LE_NO_ALLOC_HOOK
  GTEST_SKIP() << "the allocation hook is left out of sanitizer builds";
#else
  BoundedQueue<std::vector<float>> q(3);
  std::vector<float> buffer(64);
  long allocations = 0;
  {
    alloc_hook::Window window;
    for (int i = 0; i < 1000; ++i) {
      ASSERT_TRUE(q.push(buffer));
      // Odd rounds pop and re-push an item, so pushes outnumber rounds and the slots wrap around
      // the capacity of three many times.
      if (i % 2 == 1) {
        ASSERT_TRUE(q.push(*q.pop()));
      }
      buffer = std::move(*q.pop());
      ASSERT_EQ(buffer.size(), 64u);
    }
    // Only allocations made inside the window count, and the queue and buffer were created before
    // it.
    allocations = alloc_hook::ours + alloc_hook::theirs;
  }
  EXPECT_EQ(allocations, 0);
#endif
}

TEST(BoundedQueue, ManyProducersManyConsumersLoseNothing) {
  BoundedQueue<int> q(3);
  constexpr int kPerProducer = 2000;
  std::atomic<long long> sum{0};
  std::atomic<int> count{0};
  std::vector<std::thread> consumers, producers;
  for (int c = 0; c < 3; ++c) {
    consumers.emplace_back([&] {
      while (std::optional<int> v = q.pop()) {
        sum += *v;
        ++count;
      }
    });
  }
  for (int p = 0; p < 3; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 1; i <= kPerProducer; ++i) ASSERT_TRUE(q.push(p * kPerProducer + i));
    });
  }
  for (std::thread& t : producers) t.join();
  q.close();
  for (std::thread& t : consumers) t.join();
  const long long n = 3 * kPerProducer;
  EXPECT_EQ(count, n);
  // Each value from 1 to 6000 is pushed once, so a hand-over that loses nothing gives count 6000
  // and sum 6000 * 6001 / 2 = 18003000.
  EXPECT_EQ(sum, n * (n + 1) / 2);
}

}  // namespace
}  // namespace le
