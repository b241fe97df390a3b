#pragma once

// What a storm left on the test server: the connections it accepted until the storm ended,
// and which of those no close has ended yet (looked at again as closes arrive).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <set>

#include "quorvelin/testserver/event_log.hpp"

namespace quorvelin::storm {

class StormConnections {
  public:
    StormConnections(const testserver::EventLog& log, std::chrono::steady_clock::time_point ended)
        : log_(log) {
        for (const testserver::Event& accepted :
             log.of_kind(testserver::EventKind::ConnectionAccepted)) {
            if (accepted.time <= ended) {
                open_.insert(accepted.connection);
            }
        }
        opened_ = open_.size();
    }

    std::size_t opened() const { return opened_; }
    std::size_t unclosed() {
        for (const testserver::Event& closed :
             log_.of_kind(testserver::EventKind::ConnectionClosed)) {
            open_.erase(closed.connection);
        }
        return open_.size();
    }

  private:
    const testserver::EventLog& log_;
    std::set<std::uint64_t> open_;
    std::size_t opened_ = 0;
};

}  // namespace quorvelin::storm
