#pragma once

#include <sys/types.h>

#include <cstdint>

namespace quorvelin::runtime {

// The process an object was made in. A forked child inherits a copy of the object but none
// of the threads that serve it, so it must not use it: is_current() tells.
//
// The check counts forks, through a process-wide counter that a fork handler raises in each
// child (with the child's ID beside it), rather than ask for the process ID: that is a system
// call on every check and every handle made, while the count is one load. These two are the
// process-wide state here, and unavoidable: fork is a process-wide event that nothing else
// reports.
class ProcessOrigin {
  public:
    // The calling process.
    ProcessOrigin() noexcept;

    bool is_current() const noexcept;
    // The ID the process had, for texts.
    pid_t pid() const noexcept { return pid_; }

  private:
    std::uint32_t forks_;
    pid_t pid_;
};

}  // namespace quorvelin::runtime
