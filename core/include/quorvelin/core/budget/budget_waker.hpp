#pragma once

#include <concepts>
#include <memory>
#include <typeinfo>
#include <utility>

namespace quorvelin::core {

// Something that can wake a suspended task from any thread, at any time (also after the
// task is gone). A copyable, type-erased handle: the budget keeps copies of these without
// knowing which runtime's tasks it serves. Any type with `wake() const` and
// `wakes_same_task(const Same&) const` plugs in.
template <class W>
concept TaskWaker = std::copy_constructible<W> && requires(const W& waker) {
    waker.wake();
    { waker.wakes_same_task(waker) } -> std::convertible_to<bool>;
};

class BudgetWaker {
  public:
    // The same-type test comes first: checking TaskWaker<BudgetWaker> would ask whether
    // BudgetWaker is copyable, which asks about this constructor again.
    template <class W>
    requires(!std::same_as<std::remove_cvref_t<W>, BudgetWaker> &&
             TaskWaker<W>) explicit BudgetWaker(W waker)
        : impl_(std::make_shared<const Model<W>>(std::move(waker))) {}

    void wake() const noexcept { impl_->wake(); }
    // True when both wake the same task; wakers of different types never do.
    bool wakes_same_task(const BudgetWaker& other) const noexcept {
        return impl_ == other.impl_ || impl_->wakes_same_task(*other.impl_);
    }

  private:
    struct Concept {
        virtual ~Concept() = default;
        virtual void wake() const noexcept = 0;
        virtual bool wakes_same_task(const Concept& other) const noexcept = 0;
    };

    template <class W>
    struct Model final : Concept {
        explicit Model(W w) : waker(std::move(w)) {}
        void wake() const noexcept override { waker.wake(); }
        bool wakes_same_task(const Concept& other) const noexcept override {
            const auto* same = dynamic_cast<const Model*>(&other);
            return same != nullptr && static_cast<bool>(waker.wakes_same_task(same->waker));
        }
        W waker;
    };

    std::shared_ptr<const Concept> impl_;
};

}  // namespace quorvelin::core
