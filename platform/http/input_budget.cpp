#include "platform/http/input_budget.h"

#include <utility>
#include <vector>

namespace sso::platform::http {

InputBudget::Holder::Holder(InputBudget& budget, std::function<void()> condemned)
    : budget_(budget), on_condemned_(std::move(condemned)) {
  std::lock_guard lock(budget_.mu_);
  next_ = budget_.first_;
  if (next_ != nullptr) next_->prev_ = this;
  budget_.first_ = this;
}

InputBudget::Holder::~Holder() {
  std::lock_guard lock(budget_.mu_);
  if (prev_ != nullptr)
    prev_->next_ = next_;
  else
    budget_.first_ = next_;
  if (next_ != nullptr) next_->prev_ = prev_;
  budget_.condemned_.fetch_sub(condemned_bytes_, std::memory_order_relaxed);
  budget_.held_.fetch_sub(held_.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

void InputBudget::Holder::Hold(size_t bytes) {
  const size_t old = held_.load(std::memory_order_relaxed);
  if (bytes == old) return;
  held_.store(bytes, std::memory_order_relaxed);
  if (bytes < old) {
    budget_.held_.fetch_sub(old - bytes, std::memory_order_relaxed);
  } else {
    budget_.held_.fetch_add(bytes - old, std::memory_order_relaxed);
  }
  if (Condemned()) return budget_.Resized(*this, bytes);
  if (bytes > old && budget_.OverLimit()) budget_.Rebalance();
}

void InputBudget::Resized(Holder& h, size_t bytes) {
  std::lock_guard lock(mu_);
  if (!h.Condemned()) return;
  condemned_.fetch_add(bytes - h.condemned_bytes_, std::memory_order_relaxed);  // modulo 2^64: either way
  h.condemned_bytes_ = bytes;
  if (bytes == 0) h.condemned_.store(false, std::memory_order_relaxed);
}

void InputBudget::Rebalance() {
  // Copies of the callbacks, run once the lock is given back: a callback
  // may drop the last reference to a connection, whose holder then takes
  // the lock to leave.
  std::vector<std::function<void()>> calls;
  {
    std::lock_guard lock(mu_);
    // The scan visits every holder, but only while the total is over the
    // limit, and each pass condemns one.
    while (OverLimit()) {
      Holder* largest = nullptr;
      size_t most = 0;
      for (Holder* h = first_; h != nullptr; h = h->next_) {
        if (h->Condemned()) continue;
        if (size_t n = h->Held(); n > most) {
          most = n;
          largest = h;
        }
      }
      if (largest == nullptr) break;
      largest->condemned_.store(true, std::memory_order_relaxed);
      largest->condemned_bytes_ = most;
      condemned_.fetch_add(most, std::memory_order_relaxed);
      condemnations_.fetch_add(1, std::memory_order_relaxed);
      if (largest->on_condemned_) calls.push_back(largest->on_condemned_);
    }
  }
  for (auto& call : calls) call();
}

}  // namespace sso::platform::http
