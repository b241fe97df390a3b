#pragma once

#include <pthread.h>

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace quorvelin::runtime {

// A joinable thread that carries a name (shown by debuggers and ps). Starting one
// reports failure as a value.
class NamedThread {
  public:
    // The platform keeps at most 15 bytes of a thread name; longer names are cut
    // there (at a character boundary).
    static constexpr std::size_t kMaxNameBytes = 15;
    static std::string fit_name(std::string_view name);

    static std::expected<NamedThread, std::error_code> start(std::string_view name,
                                                             std::move_only_function<void()> body);

    NamedThread() = default;
    NamedThread(NamedThread&& other) noexcept;
    NamedThread& operator=(NamedThread&& other) noexcept;
    NamedThread(const NamedThread&) = delete;
    NamedThread& operator=(const NamedThread&) = delete;
    ~NamedThread();

    bool joinable() const noexcept { return state_ != nullptr; }
    // Waits for the thread to end. False when its body ended with an exception, which
    // is discarded.
    bool join() noexcept;

    struct State;  // shared with the thread's entry function

  private:
    std::unique_ptr<State> state_;
};

}  // namespace quorvelin::runtime
