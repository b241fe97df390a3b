/*
 * Hands out scripted faults to the connections and requests they match. Each take walks its list
 * in the order of adding and returns a copy of the first fault that matches and has uses left. The
 * use is counted under the same lock, so two threads cannot both get the last one.
 */
#include "quorvelin/testserver/fault.hpp"

#include <utility>

namespace quorvelin::testserver {

namespace {

// An unset field accepts any value.
template <class T>
bool field_matches(const std::optional<T>& wanted, const T& actual) {
    return !wanted || *wanted == actual;
}

// Zero times means no limit; with times 2, the fault still fires at used 0 and 1 and is spent at
// 2.
bool exhausted(std::size_t times, std::size_t used) {
    return times != 0 && used >= times;
}

}  // namespace

void FaultScript::add(RequestFault fault) {
    std::lock_guard lock(mutex_);
    request_faults_.push_back(Armed{std::move(fault), 0});
}

void FaultScript::add(ConnectionFault fault) {
    std::lock_guard lock(mutex_);
    connection_faults_.push_back(ArmedConnection{std::move(fault), 0});
}

void FaultScript::clear() {
    std::lock_guard lock(mutex_);
    request_faults_.clear();
    connection_faults_.clear();
}

std::optional<RequestFault> FaultScript::take(const Request& request, Transport transport,
                                              std::uint64_t connection,
                                              std::uint64_t request_number) {
    std::lock_guard lock(mutex_);
    const Bytes* key = request_key(request);
    for (auto& armed : request_faults_) {
        const RequestMatch& m = armed.fault.match;
        if (exhausted(armed.fault.times, armed.used))
            continue;
        if (!field_matches(m.transport, transport) || !field_matches(m.connection, connection) ||
            !field_matches(m.opcode, request.opcode) ||
            !field_matches(m.request_number, request_number)) {
            continue;
        }
        // A fault bound to a key passes over requests that have none.
        if (m.key && (key == nullptr || *key != *m.key))
            continue;
        // Only the fault handed out is counted: of two equal one-time faults, the second waits for
        // the next matching request. An unlimited one hides later faults for the same requests.
        ++armed.used;
        return armed.fault;
    }
    return std::nullopt;
}

std::optional<ConnectionFault> FaultScript::take(Transport transport, std::uint64_t connection) {
    std::lock_guard lock(mutex_);
    for (auto& armed : connection_faults_) {
        if (exhausted(armed.fault.times, armed.used))
            continue;
        if (!field_matches(armed.fault.transport, transport) ||
            !field_matches(armed.fault.connection, connection)) {
            continue;
        }
        ++armed.used;
        return armed.fault;
    }
    return std::nullopt;
}

}  // namespace quorvelin::testserver
