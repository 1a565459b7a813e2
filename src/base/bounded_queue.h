// A small bounded channel: non-blocking TryPush, blocking Push, non-blocking TryPop,
// Pop that waits for a value, a stop request or Close, and Clear. Used where one task
// hands a value (a stop reason, a command, an audio frame) to another.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace zivarar {

template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  // False when the queue is full or closed (the value is dropped).
  bool TryPush(T v) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(v));
      size_.store(items_.size(), std::memory_order_release);
    }
    not_empty_.notify_one();
    return true;
  }
  // Waits for a value; none once st is asked to stop, or once the queue is closed and
  // empty.
  std::optional<T> Pop(std::stop_token st) {
    std::unique_lock<std::mutex> lk(mu_);
    if (!not_empty_.wait(lk, st, [&] { return !items_.empty() || closed_; })) return std::nullopt;
    return PopLocked();
  }
  // No more values: waiting Pops return what is left, then none.
  void Close() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      closed_ = true;
    }
    not_empty_.notify_all();
  }
  // Waits while the queue is full.
  void Push(T v) {
    std::unique_lock<std::mutex> lk(mu_);
    not_full_.wait(lk, [&] { return items_.size() < capacity_; });
    items_.push_back(std::move(v));
    size_.store(items_.size(), std::memory_order_release);
    lk.unlock();
    not_empty_.notify_one();
  }
  std::optional<T> TryPop() {
    if (size_.load(std::memory_order_acquire) == 0) return std::nullopt;  // cheap idle check
    std::lock_guard<std::mutex> lk(mu_);
    return PopLocked();
  }
  void Clear() {
    std::lock_guard<std::mutex> lk(mu_);
    items_.clear();
    size_.store(0, std::memory_order_release);
    not_full_.notify_all();
  }
  bool Empty() const { return size_.load(std::memory_order_acquire) == 0; }
  size_t Size() const { return size_.load(std::memory_order_acquire); }

 private:
  std::optional<T> PopLocked() {
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    size_.store(items_.size(), std::memory_order_release);
    not_full_.notify_all();
    return v;
  }

  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable not_full_;
  std::condition_variable_any not_empty_;
  bool closed_ = false;
  std::deque<T> items_;
  std::atomic<size_t> size_{0};
};

}  // namespace zivarar
