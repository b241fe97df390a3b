#pragma once

#include <atomic>
#include <exception>

namespace quorvelin::core {

// The nearest thing to a poisoned lock: set when an exception (an internal fault)
// unwinds through a critical section, so later users of the lock learn that the data
// behind it may be half-updated.
class PoisonFlag {
  public:
    bool poisoned() const { return poisoned_.load(std::memory_order_acquire); }

    // Held inside a critical section; marks the flag if the section is left by unwinding.
    class Sentry {
      public:
        explicit Sentry(PoisonFlag& flag) : flag_(flag), exceptions_(std::uncaught_exceptions()) {}
        Sentry(const Sentry&) = delete;
        Sentry& operator=(const Sentry&) = delete;
        ~Sentry() {
            if (std::uncaught_exceptions() > exceptions_) {
                flag_.poisoned_.store(true, std::memory_order_release);
            }
        }

      private:
        PoisonFlag& flag_;
        int exceptions_;
    };

  private:
    std::atomic<bool> poisoned_{false};
};

}  // namespace quorvelin::core
