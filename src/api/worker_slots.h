#pragma once

#include <atomic>
#include <memory>

namespace streamrec {

// A bound on the answers a route works on at once. Safe from any thread;
// a slot taken is given back when the last copy of its handle goes (a
// streamed answer keeps one until it is done with).
class WorkerSlots {
 public:
  explicit WorkerSlots(int most) : most_(most) {}

  // A slot, or none when `most` are taken.
  std::shared_ptr<void> take() {
    if (busy_->fetch_add(1) >= most_) {
      busy_->fetch_sub(1);
      return nullptr;
    }
    return {busy_.get(), [busy = busy_](void*) { busy->fetch_sub(1); }};
  }

 private:
  const int most_;
  std::shared_ptr<std::atomic<int>> busy_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace streamrec
