#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace quorvelin::core {

enum class JsonKind : std::uint8_t {
    Null = 0,
    Bool = 1,
    Number = 2,
    String = 3,
    Array = 4,
    Object = 5,
};

struct JsonNull {
    bool operator==(const JsonNull&) const = default;
};
struct JsonMember;

// One node of a JSON tree. Numbers are binary64 (finite when parsed); strings are UTF-8;
// object members keep document order and have unique names. Move-only; destruction and
// comparison never recurse, so any depth is safe.
class JsonValue {
  public:
    using Array = std::vector<JsonValue>;
    using Object = std::vector<JsonMember>;
    using Variant = std::variant<JsonNull, bool, double, std::string, Array, Object>;

    // Defined below JsonMember: a variant over an incomplete member type cannot be built yet.
    JsonValue();
    explicit JsonValue(Variant value);
    JsonValue(JsonValue&& other) noexcept;
    JsonValue& operator=(JsonValue&& other) noexcept;
    JsonValue(const JsonValue&) = delete;
    JsonValue& operator=(const JsonValue&) = delete;
    ~JsonValue();

    static JsonValue null();
    static JsonValue boolean(bool value);
    static JsonValue number(double value);
    static JsonValue string(std::string value);
    static JsonValue array(Array items);
    static JsonValue object(Object members);

    JsonKind kind() const { return static_cast<JsonKind>(value_.index()); }
    bool is_container() const { return kind() == JsonKind::Array || kind() == JsonKind::Object; }
    const Variant& value() const { return value_; }
    Variant& value() { return value_; }

    template <class Alternative>
    const Alternative* get_if() const {
        return std::get_if<Alternative>(&value_);
    }
    template <class Alternative>
    Alternative* get_if() {
        return std::get_if<Alternative>(&value_);
    }

    // Deep equality; numbers compare as binary64 values (so 0 == -0), members in order.
    bool operator==(const JsonValue& other) const;

  private:
    Variant value_;
};

struct JsonMember {
    std::string name;
    JsonValue value;
};

inline JsonValue::JsonValue() : value_(JsonNull{}) {}
inline JsonValue::JsonValue(Variant value) : value_(std::move(value)) {}
inline JsonValue JsonValue::null() {
    return JsonValue();
}
inline JsonValue JsonValue::boolean(bool value) {
    return JsonValue(Variant(value));
}
inline JsonValue JsonValue::number(double value) {
    return JsonValue(Variant(value));
}
inline JsonValue JsonValue::string(std::string value) {
    return JsonValue(Variant(std::move(value)));
}
inline JsonValue JsonValue::array(Array items) {
    return JsonValue(Variant(std::move(items)));
}

}  // namespace quorvelin::core
