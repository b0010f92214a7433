// A bounded first-in first-out queue between threads. Producers wait for
// room and consumers for items; close() lets consumers drain what is left,
// abort() releases everyone at once. Every pipeline of the library that
// hands work between threads goes through one of these.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace le {

template <class T>
class BoundedQueue {
 public:
  // A capacity below 1 is taken as 1.
  explicit BoundedQueue(size_t capacity) : capacity_(capacity > 0 ? capacity : 1) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Waits for room, then appends `item`. False, with `item` untouched, once
  // the queue is closed or aborted.
  bool push(T& item) {
    std::unique_lock<std::mutex> lock(mutex_);
    room_.wait(lock, [this] { return items_.size() < capacity_ || closed_ || aborted_; });
    return appendL(item, lock);
  }
  bool push(T&& item) { return push(item); }

  // As push, giving up after `timeout` without room; callers that must
  // re-check their own stop conditions wait in such steps.
  template <class Rep, class Period>
  bool pushFor(T& item, std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    room_.wait_for(lock, timeout,
                   [this] { return items_.size() < capacity_ || closed_ || aborted_; });
    return appendL(item, lock);
  }

  // Waits for an item and removes it. Nothing once the queue is aborted, or
  // closed and empty.
  std::optional<T> pop() {
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait(lock, [this] { return !items_.empty() || closed_ || aborted_; });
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
    return items_.size();
  }

  size_t capacity() const { return capacity_; }

 private:
  bool appendL(T& item, std::unique_lock<std::mutex>& lock) {
    if (closed_ || aborted_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(item));
    lock.unlock();
    ready_.notify_one();
    return true;
  }

  std::optional<T> takeL(std::unique_lock<std::mutex>& lock) {
    if (aborted_ || items_.empty()) return std::nullopt;
    std::optional<T> item(std::move(items_.front()));
    items_.pop_front();
    lock.unlock();
    room_.notify_one();
    return item;
  }

  const size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable room_;
  std::condition_variable ready_;
  std::deque<T> items_;
  bool closed_ = false;
  bool aborted_ = false;
};

}  // namespace le
