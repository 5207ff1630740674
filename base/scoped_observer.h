// A per-thread observer of events of one kind, for tools that run whole
// probes and want to watch what happens inside them without reaching into
// them (host-agentctl run-job --timings).
#pragma once

#include <functional>
#include <utility>

namespace base {

// While it lives, the events of kind `Event` reported on this thread go to
// its observer (the one made last wins; the earlier one is back when it
// ends). Reporters ask current(): null when nobody watches, so an
// unobserved event costs one load.
template <typename Event>
class ScopedObserver {
 public:
  using Observer = std::function<void(const Event&)>;

  explicit ScopedObserver(Observer observer) : observer_(std::move(observer)), previous_(current_) {
    current_ = &observer_;
  }
  ~ScopedObserver() { current_ = previous_; }
  ScopedObserver(const ScopedObserver&) = delete;
  ScopedObserver& operator=(const ScopedObserver&) = delete;

  // The innermost observer on this thread, or null.
  static const Observer* current() { return current_; }

 private:
  Observer observer_;
  const Observer* previous_;
  static inline thread_local const Observer* current_ = nullptr;
};

}  // namespace base
