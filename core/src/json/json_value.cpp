/*
 * Tears down, moves and compares JSON trees without recursing, so nesting depth costs heap space
 * instead of call stack. The destructor and operator== each keep their own work vector of nodes
 * still to be handled. Move assignment relies on the destructor to dismantle the tree it replaces.
 */
#include "quorvelin/core/json/json_value.hpp"

namespace quorvelin::core {

namespace {

bool has_children(const JsonValue::Variant& value) {
    if (const auto* items = std::get_if<JsonValue::Array>(&value)) {
        return !items->empty();
    }
    if (const auto* members = std::get_if<JsonValue::Object>(&value)) {
        return !members->empty();
    }
    return false;
}

// Moves the container children of `node` onto `work` and empties it.
void take_children(JsonValue& node, std::vector<JsonValue>& work) {
    if (auto* items = node.get_if<JsonValue::Array>()) {
        for (auto& item : *items) {
            if (item.is_container()) {
                work.push_back(std::move(item));
            }
        }
        items->clear();
    } else if (auto* members = node.get_if<JsonValue::Object>()) {
        for (auto& member : *members) {
            if (member.value.is_container()) {
                work.push_back(std::move(member.value));
            }
        }
        members->clear();
    }
}

}  // namespace

// The source keeps its kind, but a moved-from container holds no children, so its destructor
// returns early.
JsonValue::JsonValue(JsonValue&& other) noexcept : value_(std::move(other.value_)) {}

JsonValue& JsonValue::operator=(JsonValue&& other) noexcept {
    if (this != &other) {
        // `other` may live inside this tree: keep the old tree until the move is done.
        JsonValue old(std::move(*this));
        // The old tree is dismantled when `old` leaves this block, after the new value is in
        // place.
        value_ = std::move(other.value_);
    }
    return *this;
}

JsonValue::~JsonValue() {
    if (!has_children(value_)) {
        return;
    }
    // Flattens the tree: a node's container children move to `work` before the node dies, so the
    // destructors that run for it find no children and nesting stops there. For [[[1]]] the loop
    // handles two nodes, one after the other.
    std::vector<JsonValue> work;
    take_children(*this, work);
    while (!work.empty()) {
        JsonValue node = std::move(work.back());
        work.pop_back();
        take_children(node, work);
    }
}

JsonValue JsonValue::object(Object members) {
    return JsonValue(Variant(std::move(members)));
}

// Compares pairs of nodes from the two trees in lockstep. The order in which pairs are popped does
// not affect the result.
bool JsonValue::operator==(const JsonValue& other) const {
    std::vector<std::pair<const JsonValue*, const JsonValue*>> work;
    work.emplace_back(this, &other);
    while (!work.empty()) {
        const auto [a, b] = work.back();
        work.pop_back();
        if (a->kind() != b->kind()) {
            return false;
        }
        switch (a->kind()) {
            case JsonKind::Null:
                break;
            case JsonKind::Bool:
                if (*a->get_if<bool>() != *b->get_if<bool>()) {
                    return false;
                }
                break;
            case JsonKind::Number:
                // Plain double comparison: 0.0 equals -0.0, and a NaN makes a tree unequal even to
                // itself.
                if (*a->get_if<double>() != *b->get_if<double>()) {
                    return false;
                }
                break;
            case JsonKind::String:
                if (*a->get_if<std::string>() != *b->get_if<std::string>()) {
                    return false;
                }
                break;
            case JsonKind::Array: {
                const auto& x = *a->get_if<Array>();
                const auto& y = *b->get_if<Array>();
                if (x.size() != y.size()) {
                    return false;
                }
                for (std::size_t i = 0; i < x.size(); ++i) {
                    work.emplace_back(&x[i], &y[i]);
                }
                break;
            }
            case JsonKind::Object: {
                const auto& x = *a->get_if<Object>();
                const auto& y = *b->get_if<Object>();
                if (x.size() != y.size()) {
                    return false;
                }
                // Members are matched by position, so {"a":1,"b":2} and {"b":2,"a":1} are unequal.
                for (std::size_t i = 0; i < x.size(); ++i) {
                    if (x[i].name != y[i].name) {
                        return false;
                    }
                    work.emplace_back(&x[i].value, &y[i].value);
                }
                break;
            }
        }
    }
    return true;
}

}  // namespace quorvelin::core
