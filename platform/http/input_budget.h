// The input held by a server's unfinished requests, bounded as a whole, so
// that many slow clients together cannot hold more memory than the budget
// however much each sends within its request limits.
//
// Each connection's reader is a Holder that says what it holds now (its
// read buffer, the header it has parsed, the body it has buffered) and
// holds nothing once its request is complete or its connection gone. When
// a holder's growth takes the total past the limit, the holder with the
// most unfinished input is condemned: Condemned() turns true and its
// callback runs, and its owner refuses the request and closes the
// connection, which releases what it held. Holders already condemned count
// as released, so one excess condemns one holder, not every one that grows
// before the first has closed.
//
// Thread-safe: holders live on different event loops. Changing what a
// holder holds is one atomic addition on the common path; only a growth
// that passes the limit takes the lock and looks for the largest holder.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>

namespace sso::platform::http {

class InputBudget {
 public:
  explicit InputBudget(size_t limit) : limit_(limit) {}
  // Every holder must be gone.
  ~InputBudget() = default;
  InputBudget(const InputBudget&) = delete;
  InputBudget& operator=(const InputBudget&) = delete;

  // One connection's share. Only its owner calls Hold, from one thread at a
  // time; Held and Condemned may be read from any thread.
  class Holder {
   public:
    // `condemned` runs once each time this holder is condemned, on the
    // thread whose growth passed the limit (perhaps the owner's own, inside
    // Hold) and without the budget's lock. It may run after the holder is
    // gone, so it refers to its owner weakly; it must not block.
    Holder(InputBudget& budget, std::function<void()> condemned);
    ~Holder();
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;

    // Sets what this holder holds now, in bytes.
    void Hold(size_t bytes);
    size_t Held() const { return held_.load(std::memory_order_relaxed); }
    // Whether this holder was chosen to give up its input; it stays so
    // until it holds nothing.
    bool Condemned() const { return condemned_.load(std::memory_order_relaxed); }

   private:
    friend class InputBudget;
    InputBudget& budget_;
    const std::function<void()> on_condemned_;
    std::atomic<size_t> held_ = 0;
    std::atomic<bool> condemned_ = false;  // written under budget_.mu_
    size_t condemned_bytes_ = 0;           // GUARDED_BY(budget_.mu_): its part of budget_.condemned_
    Holder* prev_ = nullptr;               // GUARDED_BY(budget_.mu_)
    Holder* next_ = nullptr;               // GUARDED_BY(budget_.mu_)
  };

  size_t Limit() const { return limit_; }
  // What all holders hold together.
  size_t Held() const { return held_.load(std::memory_order_relaxed); }
  // Holders condemned so far.
  uint64_t Condemnations() const { return condemnations_.load(std::memory_order_relaxed); }

 private:
  // Held, less what condemned holders are about to release.
  bool OverLimit() const {
    size_t held = held_.load(std::memory_order_relaxed);
    size_t condemned = condemned_.load(std::memory_order_relaxed);
    return held > condemned && held - condemned > limit_;
  }
  // Condemns the largest holders until the rest fits the limit.
  void Rebalance();
  // A condemned holder that now holds `bytes`: what it is about to release
  // follows it, and once it holds nothing it is condemned no more.
  void Resized(Holder& h, size_t bytes);

  const size_t limit_;
  std::atomic<size_t> held_ = 0;
  std::atomic<size_t> condemned_ = 0;  // written under mu_
  std::atomic<uint64_t> condemnations_ = 0;
  std::mutex mu_;
  Holder* first_ = nullptr;  // GUARDED_BY(mu_)
};

}  // namespace sso::platform::http
