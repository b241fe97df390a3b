#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace quorvelin {

// A broken internal invariant that only a programming error can cause. Only the
// guarded C exports and the client worker catch it; input from callers or the
// network never raises it.
class InternalFault final : public std::exception {
  public:
    explicit InternalFault(std::string_view text) : text_(text) {}
    const char* what() const noexcept override { return text_.c_str(); }

  private:
    std::string text_;
};

[[noreturn]] inline void internal_fault(std::string_view text) {
    throw InternalFault(text);
}

}  // namespace quorvelin
