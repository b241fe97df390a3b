#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "quorvelin/testserver/request.hpp"
#include "quorvelin/testserver/response.hpp"
#include "quorvelin/testserver/shared_bytes.hpp"

namespace quorvelin::testserver {

inline constexpr std::string_view kDefaultStatsReport = R"({"storage":"memory","workers":["w0"]})";

struct StoreOptions {
    std::uint64_t first_namespace_id = 1;
    std::string stats_report{kDefaultStatsReport};
};

// What a test may inspect of a stored item.
struct StoredItem {
    SharedBytes value;  // replies share it; it is replaced, never changed
    SetCondition condition;
    ExpirationMode expiration;
    EvictionMode eviction;
    std::optional<std::uint64_t> ttl_ms;
    std::optional<std::chrono::steady_clock::time_point> expires_at;
};

struct NamespaceSnapshot {
    std::uint64_t id;
    std::uint64_t revision;
    WirePolicy policy;
    std::size_t item_count;
};

// The server's data: namespaces by name and ID, items per namespace. Thread-safe.
class Store {
  public:
    using Clock = std::chrono::steady_clock;

    explicit Store(StoreOptions options = {});

    // Runs one request. Without `commit` the reply is computed but nothing changes,
    // for faults that answer as if a mutation happened without applying it.
    // Takes the request by value: a SET's value moves into the store when the caller
    // gives the request up.
    Reply execute(Request request, bool commit = true);

    std::optional<NamespaceSnapshot> find_namespace(const Bytes& name) const;
    std::optional<StoredItem> find_item(std::uint64_t namespace_id, const Bytes& item_id) const;
    void set_stats_report(std::string report);

  private:
    struct Namespace {
        std::uint64_t id;
        std::uint64_t revision;
        WirePolicy policy;
        Bytes name;
        std::map<Bytes, StoredItem> items;
    };

    Namespace* namespace_by_id(std::uint64_t id);
    void drop_expired(Namespace& ns, Clock::time_point now);

    Reply ping();
    Reply get(const requests::Get& request);
    Reply set(requests::Set& request, bool commit);
    Reply remove(const requests::Delete& request, bool commit);
    Reply stats(const requests::ExperimentalStats& request);
    Reply sync(const requests::ExperimentalSync& request);
    Reply open(const requests::NamespaceOpen& request, bool commit);
    Reply update_policy(const requests::NamespaceUpdatePolicy& request, bool commit);
    Reply delete_namespace(const requests::NamespaceDelete& request, bool commit);

    mutable std::mutex mutex_;
    std::string stats_report_;
    std::uint64_t next_namespace_id_;
    std::map<std::uint64_t, Namespace> namespaces_;  // by ID
    std::map<Bytes, std::uint64_t> ids_by_name_;
};

}  // namespace quorvelin::testserver
