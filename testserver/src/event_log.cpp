/*
 * Keeps events in the order they were recorded, for threads that read or await them; one mutex
 * guards the list, and readers get copies that stay valid while recording goes on.
 */
#include "quorvelin/testserver/event_log.hpp"

#include <algorithm>
#include <functional>
#include <string_view>
#include <utility>

namespace quorvelin::testserver {

void record_frame(Event& event, std::span<const std::uint8_t> frame) {
    event.size = frame.size();
    // The digest covers the whole frame, though raw keeps only its start. std::hash is stable
    // within one run only, so digests must not be compared across runs.
    event.digest = std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(frame.data()), frame.size()));
    const auto kept = frame.first(std::min(frame.size(), RAW_KEPT_BYTES));
    event.raw.assign(kept.begin(), kept.end());
}

void EventLog::record(Event event) {
    {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
    }
    changed_.notify_all();
}

std::vector<Event> EventLog::snapshot() const {
    std::lock_guard lock(mutex_);
    return {events_.begin(), events_.end()};
}

std::vector<Event> EventLog::of_kind(EventKind kind) const {
    std::lock_guard lock(mutex_);
    std::vector<Event> out;
    std::ranges::copy_if(events_, std::back_inserter(out),
                         [kind](const Event& event) { return event.kind == kind; });
    return out;
}

// Events already recorded count too, even with a zero timeout; empty means none matched in time.
// The predicate runs with the mutex held, so it must not call the log.
std::optional<Event> EventLog::wait_for(const std::function<bool(const Event&)>& predicate,
                                        std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    std::optional<Event> found;
    changed_.wait_for(lock, timeout, [&] {
        const auto it = std::ranges::find_if(events_, predicate);
        if (it == events_.end())
            return false;
        found = *it;
        return true;
    });
    return found;
}

}  // namespace quorvelin::testserver
