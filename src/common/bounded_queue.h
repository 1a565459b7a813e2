// A small bounded channel: non-blocking TryPush, blocking Push, non-blocking TryPop,
// Clear. Used where one task hands a value (a stop reason, a command) to another.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace zivarar {

template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  // False when the queue is full (the value is dropped).
  bool TryPush(T v) {
    std::lock_guard<std::mutex> lk(mu_);
    if (items_.size() >= capacity_) return false;
    items_.push_back(std::move(v));
    size_.store(items_.size(), std::memory_order_release);
    return true;
  }
  // Waits while the queue is full.
  void Push(T v) {
    std::unique_lock<std::mutex> lk(mu_);
    not_full_.wait(lk, [&] { return items_.size() < capacity_; });
    items_.push_back(std::move(v));
    size_.store(items_.size(), std::memory_order_release);
  }
  std::optional<T> TryPop() {
    if (size_.load(std::memory_order_acquire) == 0) return std::nullopt;  // cheap idle check
    std::lock_guard<std::mutex> lk(mu_);
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    size_.store(items_.size(), std::memory_order_release);
    not_full_.notify_all();
    return v;
  }
  void Clear() {
    std::lock_guard<std::mutex> lk(mu_);
    items_.clear();
    size_.store(0, std::memory_order_release);
    not_full_.notify_all();
  }
  bool Empty() const { return size_.load(std::memory_order_acquire) == 0; }

 private:
  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable not_full_;
  std::deque<T> items_;
  std::atomic<size_t> size_{0};
};

}  // namespace zivarar
