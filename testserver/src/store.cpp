/*
 * Keeps namespaces and their items in memory and answers each decoded request with a status and
 * payload. Execute takes the mutex and dispatches on the request's body type; the handlers run
 * under that lock and do not take it themselves. Most reach their namespace through
 * namespace_by_id, which first removes expired items, so there is no background sweep. Each
 * mutation makes its checks and forms its answer the same way whether or not it is committed. The
 * find functions give tests a locked look at the state without changing it.
 */
#include "quorvelin/testserver/store.hpp"

#include <format>
#include <limits>
#include <utility>

#include "quorvelin/protocol/response_status.hpp"

namespace quorvelin::testserver {

namespace {

using protocol::ResponseStatus;

Reply reply(ResponseStatus status, SharedBytes payload = {}) {
    return Reply{protocol::response_status_byte(status), std::move(payload)};
}

Reply reply_text(ResponseStatus status, std::string_view text) {
    return reply(status, Bytes(text.begin(), text.end()));
}

Reply namespace_not_found(std::uint64_t id) {
    return reply_text(ResponseStatus::NamespaceNotFound, std::format("namespace {} not found", id));
}

}  // namespace

// Id 0 is never handed out: a configured first id of 0 becomes 1.
Store::Store(StoreOptions options)
    : stats_report_(std::move(options.stats_report)),
      next_namespace_id_(options.first_namespace_id == 0 ? 1 : options.first_namespace_id) {}

// With `commit` false a mutation is answered as if it had happened while the stored data stays as
// it was; a fault can thus pretend success. Expired items are still swept out in that case.
Reply Store::execute(Request request, bool commit) {
    std::lock_guard lock(mutex_);
    // The body is visited as a mutable reference so that set can move the value out instead of
    // copying it. A new request type needs its own branch here.
    return std::visit(
        [&](auto& body) -> Reply {
            using Body = std::decay_t<decltype(body)>;
            if constexpr (std::is_same_v<Body, requests::Ping>)
                return ping();
            if constexpr (std::is_same_v<Body, requests::Get>)
                return get(body);
            if constexpr (std::is_same_v<Body, requests::Set>)
                return set(body, commit);
            if constexpr (std::is_same_v<Body, requests::Delete>)
                return remove(body, commit);
            if constexpr (std::is_same_v<Body, requests::ExperimentalStats>)
                return stats(body);
            if constexpr (std::is_same_v<Body, requests::ExperimentalSync>)
                return sync(body);
            if constexpr (std::is_same_v<Body, requests::NamespaceOpen>)
                return open(body, commit);
            if constexpr (std::is_same_v<Body, requests::NamespaceUpdatePolicy>) {
                return update_policy(body, commit);
            }
            if constexpr (std::is_same_v<Body, requests::NamespaceDelete>) {
                return delete_namespace(body, commit);
            }
        },
        request.body);
}

// The pointer leads into the map, so it is good only while the lock is held and until that
// namespace is erased.
Store::Namespace* Store::namespace_by_id(std::uint64_t id) {
    const auto it = namespaces_.find(id);
    if (it == namespaces_.end())
        return nullptr;
    drop_expired(it->second, Clock::now());
    return &it->second;
}

void Store::drop_expired(Namespace& ns, Clock::time_point now) {
    // An item whose time is exactly now is already expired. One without an expiry time stays until
    // it is deleted or replaced. The sweep visits every item of the namespace on each lookup.
    std::erase_if(ns.items, [now](const auto& entry) {
        return entry.second.expires_at && *entry.second.expires_at <= now;
    });
}

Reply Store::ping() {
    return reply_text(ResponseStatus::Ok, "PONG");
}

Reply Store::get(const requests::Get& request) {
    Namespace* ns = namespace_by_id(request.namespace_id);
    if (ns == nullptr)
        return namespace_not_found(request.namespace_id);
    const auto it = ns->items.find(request.item_id);
    if (it == ns->items.end())
        return reply(ResponseStatus::NotFound);
    return reply(ResponseStatus::Ok, it->second.value);
}

Reply Store::set(requests::Set& request, bool commit) {
    // The checks run in a fixed order: namespace, policy, then condition. A request that fails
    // several gets the status of the first.
    Namespace* ns = namespace_by_id(request.namespace_id);
    if (ns == nullptr)
        return namespace_not_found(request.namespace_id);
    // A namespace whose policy forbids overrides only takes items that inherit it.
    if (request.expiration != ExpirationMode::Inherit &&
        !ns->policy.expiration_override_allowed()) {
        return reply_text(ResponseStatus::PolicyConflict,
                          "namespace policy does not allow an expiration override");
    }
    if (request.eviction != EvictionMode::Inherit && !ns->policy.eviction_override_allowed()) {
        return reply_text(ResponseStatus::PolicyConflict,
                          "namespace policy does not allow an eviction override");
    }
    // Taken after the sweep, so an expired item counts as absent: IfAbsent then succeeds and the
    // reply is Created, not Replaced.
    const bool exists = ns->items.contains(request.item_id);
    if ((request.condition == SetCondition::IfAbsent && exists) ||
        (request.condition == SetCondition::IfPresent && !exists)) {
        return reply(ResponseStatus::NotStored);
    }
    if (commit) {
        // An explicit TTL wins, Inherit takes the namespace default, which may be unset, and the
        // remaining mode leaves this empty, so the item does not expire.
        std::optional<std::uint64_t> lifetime_ms;
        if (request.expiration == ExpirationMode::ExplicitTtl) {
            lifetime_ms = request.ttl_ms;
        } else if (request.expiration == ExpirationMode::Inherit) {
            lifetime_ms = ns->policy.default_ttl_ms;
        }
        std::optional<Clock::time_point> expires_at;
        if (lifetime_ms) {
            // Lifetimes beyond the clock's range never expire.
            const auto max_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                    Clock::time_point::max() - Clock::now())
                                    .count();
            // Compared before adding, since the sum would otherwise overflow the clock. A TTL of
            // 5000 expires five seconds from now; a TTL of 0 expires at once, so the next lookup
            // through the namespace removes the item although this reply reports it stored.
            if (*lifetime_ms < static_cast<std::uint64_t>(max_ms)) {
                expires_at = Clock::now() + std::chrono::milliseconds(*lifetime_ms);
            }
        }
        // Replaces the whole entry, so nothing of an earlier item's expiry or modes survives an
        // overwrite.
        ns->items[request.item_id] = StoredItem{SharedBytes(std::move(request.value)),
                                                request.condition,
                                                request.expiration,
                                                request.eviction,
                                                request.ttl_ms,
                                                expires_at};
    }
    return reply(exists ? ResponseStatus::Replaced : ResponseStatus::Created);
}

Reply Store::remove(const requests::Delete& request, bool commit) {
    Namespace* ns = namespace_by_id(request.namespace_id);
    if (ns == nullptr)
        return namespace_not_found(request.namespace_id);
    const auto it = ns->items.find(request.item_id);
    if (it == ns->items.end())
        return reply(ResponseStatus::NotFound);
    if (commit)
        ns->items.erase(it);
    return reply(ResponseStatus::Deleted);
}

Reply Store::stats(const requests::ExperimentalStats& request) {
    // The namespace is only checked for existence; the report is the same text for all of them.
    if (namespace_by_id(request.namespace_id) == nullptr) {
        return namespace_not_found(request.namespace_id);
    }
    return reply_text(ResponseStatus::Ok, stats_report_);
}

Reply Store::sync(const requests::ExperimentalSync& request) {
    if (namespace_by_id(request.namespace_id) == nullptr) {
        return namespace_not_found(request.namespace_id);
    }
    // The data lives in memory alone, so once the namespace is found there is nothing left to
    // write out.
    return reply(ResponseStatus::Ok);
}

Reply Store::open(const requests::NamespaceOpen& request, bool commit) {
    // An existing namespace is returned as it stands: the policy and the create flag in the
    // request have no effect on it.
    if (const auto it = ids_by_name_.find(request.name); it != ids_by_name_.end()) {
        const Namespace& ns = namespaces_.at(it->second);
        return reply(ResponseStatus::Ok,
                     encode_namespace_descriptor(ns.id, ns.revision, ns.policy));
    }
    if (!request.create_if_missing || !request.policy) {
        return reply_text(ResponseStatus::NamespaceNotFound, "namespace not found");
    }
    // An uncommitted create does not reserve its id. If the next id is 7, the reply says 7, and
    // the next committed create gets 7 as well.
    const std::uint64_t id = next_namespace_id_;
    if (commit) {
        ++next_namespace_id_;
        // Both maps change together. A name left in ids_by_name_ without its namespace would make
        // the at() lookups throw.
        namespaces_.emplace(id, Namespace{id, 1, *request.policy, request.name, {}});
        ids_by_name_.emplace(request.name, id);
    }
    return reply(ResponseStatus::Created, encode_namespace_descriptor(id, 1, *request.policy));
}

Reply Store::update_policy(const requests::NamespaceUpdatePolicy& request, bool commit) {
    Namespace* ns = namespace_by_id(request.namespace_id);
    if (ns == nullptr)
        return namespace_not_found(request.namespace_id);
    // Guards against lost updates. Two clients both read revision 3; the first update moves it to
    // 4, and the second, still expecting 3, gets Conflict and must read again.
    if (request.expected_revision != ns->revision) {
        return reply_text(ResponseStatus::Conflict,
                          std::format("namespace revision is {}, not {}", ns->revision,
                                      request.expected_revision));
    }
    // One more step would wrap to 0 and make an old revision look current again.
    if (ns->revision == std::numeric_limits<std::uint64_t>::max()) {
        return reply_text(ResponseStatus::Conflict, "namespace revision cannot advance");
    }
    const std::uint64_t revision = ns->revision + 1;
    if (commit) {
        ns->revision = revision;
        ns->policy = request.policy;
    }
    // Built from the request and the computed revision, not from the stored namespace, so an
    // uncommitted update describes the state it would have produced.
    return reply(ResponseStatus::Ok, encode_namespace_descriptor(ns->id, revision, request.policy));
}

Reply Store::delete_namespace(const requests::NamespaceDelete& request, bool commit) {
    Namespace* ns = namespace_by_id(request.namespace_id);
    if (ns == nullptr)
        return namespace_not_found(request.namespace_id);
    if (request.expected_revision != ns->revision) {
        return reply_text(ResponseStatus::Conflict,
                          std::format("namespace revision is {}, not {}", ns->revision,
                                      request.expected_revision));
    }
    // Expired items were swept out by the lookup, so they do not keep a namespace from being
    // deleted.
    if (!ns->items.empty()) {
        return reply_text(ResponseStatus::NamespaceNotEmpty,
                          std::format("namespace holds {} items", ns->items.size()));
    }
    if (commit) {
        // The name goes first: `ns` points into namespaces_, and the next erase destroys the
        // string it would be read from.
        ids_by_name_.erase(ns->name);
        namespaces_.erase(request.namespace_id);
    }
    return reply(ResponseStatus::Deleted);
}

std::optional<NamespaceSnapshot> Store::find_namespace(const Bytes& name) const {
    std::lock_guard lock(mutex_);
    const auto it = ids_by_name_.find(name);
    if (it == ids_by_name_.end())
        return std::nullopt;
    const Namespace& ns = namespaces_.at(it->second);
    // No sweep happens here, so the count can include items that have expired but have not yet
    // been removed by a request.
    return NamespaceSnapshot{ns.id, ns.revision, ns.policy, ns.items.size()};
}

std::optional<StoredItem> Store::find_item(std::uint64_t namespace_id, const Bytes& item_id) const {
    std::lock_guard lock(mutex_);
    const auto ns = namespaces_.find(namespace_id);
    if (ns == namespaces_.end())
        return std::nullopt;
    const auto item = ns->second.items.find(item_id);
    if (item == ns->second.items.end())
        return std::nullopt;
    // Returns a copy that stays usable after the lock is released. An expired item is still found
    // if no request has touched its namespace since.
    return item->second;
}

void Store::set_stats_report(std::string report) {
    // The stats handler reads the report under the same mutex, so the text can be swapped while
    // requests are being served.
    std::lock_guard lock(mutex_);
    stats_report_ = std::move(report);
}

}  // namespace quorvelin::testserver
