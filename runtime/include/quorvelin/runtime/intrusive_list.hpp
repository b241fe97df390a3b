#pragma once

namespace quorvelin::runtime {

// Links of an element of an IntrusiveList. An element is in at most one list at a time.
class ListHook {
  public:
    ListHook() = default;
    ListHook(const ListHook&) = delete;
    ListHook& operator=(const ListHook&) = delete;

  private:
    template <class T>
    friend class IntrusiveList;
    ListHook* prev_ = nullptr;
    ListHook* next_ = nullptr;
};

// A doubly linked list of elements that live elsewhere (in coroutine frames): no
// allocation, constant-time removal. T derives from ListHook.
template <class T>
class IntrusiveList {
  public:
    IntrusiveList() noexcept { head_.prev_ = head_.next_ = &head_; }
    IntrusiveList(const IntrusiveList&) = delete;
    IntrusiveList& operator=(const IntrusiveList&) = delete;

    bool empty() const noexcept { return head_.next_ == &head_; }

    void push_back(T& element) noexcept {
        ListHook& hook = element;
        hook.prev_ = head_.prev_;
        hook.next_ = &head_;
        head_.prev_->next_ = &hook;
        head_.prev_ = &hook;
    }

    T* front() const noexcept { return empty() ? nullptr : static_cast<T*>(head_.next_); }
    T* back() const noexcept { return empty() ? nullptr : static_cast<T*>(head_.prev_); }
    T* pop_front() noexcept {
        if (empty())
            return nullptr;
        T* element = static_cast<T*>(head_.next_);
        remove(*element);
        return element;
    }

    static void remove(T& element) noexcept {
        ListHook& hook = element;
        hook.prev_->next_ = hook.next_;
        hook.next_->prev_ = hook.prev_;
        hook.prev_ = hook.next_ = nullptr;
    }

  private:
    ListHook head_;
};

}  // namespace quorvelin::runtime
