// A bounded first-in first-out queue between threads. Producers wait for
// room and consumers for items; close() lets consumers drain what is left,
// abort() releases everyone at once. Every pipeline of the library that
// hands work between threads goes through one of these. The slots are made
// once, at construction, so that a hand-over per frame allocates nothing.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace le {

template <class T>
class BoundedQueue {
 public:
  // A capacity below 1 is taken as 1.
  explicit BoundedQueue(size_t capacity)
      : capacity_(capacity > 0 ? capacity : 1), slots_(capacity_) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Waits for room, then appends `item`. False, with `item` untouched, once
  // the queue is closed or aborted.
  bool push(T& item) {
    std::unique_lock<std::mutex> lock(mutex_);
    room_.wait(lock, [this] { return count_ < capacity_ || closed_ || aborted_; });
    return appendL(item, lock);
  }
  bool push(T&& item) { return push(item); }

  // As push, giving up after `timeout` without room; callers that must
  // re-check their own stop conditions wait in such steps.
  template <class Rep, class Period>
  bool pushFor(T& item, std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    room_.wait_for(lock, timeout,
                   [this] { return count_ < capacity_ || closed_ || aborted_; });
    return appendL(item, lock);
  }

  // Waits for an item and removes it. Nothing once the queue is aborted, or
  // closed and empty.
  std::optional<T> pop() {
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait(lock, [this] { return count_ > 0 || closed_ || aborted_; });
    return takeL(lock);
  }

  // The oldest item when there is one, without waiting.
  std::optional<T> tryPop() {
    std::unique_lock<std::mutex> lock(mutex_);
    return takeL(lock);
  }

  // No more pushes; consumers still receive what is queued.
  void close() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closed_ = true;
    }
    room_.notify_all();
    ready_.notify_all();
  }

  // No more pushes or pops; queued items stay until the queue dies.
  void abort() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      aborted_ = true;
    }
    room_.notify_all();
    ready_.notify_all();
  }

  bool aborted() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return aborted_;
  }

  size_t size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
  }

  size_t capacity() const { return capacity_; }

 private:
  bool appendL(T& item, std::unique_lock<std::mutex>& lock) {
    if (closed_ || aborted_ || count_ >= capacity_) return false;
    slots_[(head_ + count_) % capacity_].emplace(std::move(item));
    ++count_;
    lock.unlock();
    ready_.notify_one();
    return true;
  }

  std::optional<T> takeL(std::unique_lock<std::mutex>& lock) {
    if (aborted_ || count_ == 0) return std::nullopt;
    std::optional<T> item;
    item.emplace(std::move(*slots_[head_]));
    slots_[head_].reset();
    head_ = (head_ + 1) % capacity_;
    --count_;
    lock.unlock();
    room_.notify_one();
    return item;
  }

  const size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable room_;
  std::condition_variable ready_;
  std::vector<std::optional<T>> slots_;  // a ring of capacity_ slots
  size_t head_ = 0;                      // the oldest item's slot
  size_t count_ = 0;
  bool closed_ = false;
  bool aborted_ = false;
};

}  // namespace le
