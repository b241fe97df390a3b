/*
 * Turns key types and key specs into fixed text: a lower-case word or the enumerator's spelling
 * for a key type, the enumerator's spelling for a spec. The switches have no default, so a
 * compiler that checks enum switches can report an unhandled enumerator.
 */
#include "quorvelin/core/error/key_type.hpp"

namespace quorvelin::core {

std::string_view fmt_key_type(KeyType type) {
    switch (type) {
        case KeyType::Integer:
            return "integer";
        case KeyType::Text:
            return "text";
        case KeyType::Bytes:
            return "bytes";
    }
    // Reached only by a value that matches no enumerator above, such as one made by a cast.
    return "unknown";
}

std::string_view key_type_variant_name(KeyType type) {
    switch (type) {
        case KeyType::Integer:
            return "Integer";
        case KeyType::Text:
            return "Text";
        case KeyType::Bytes:
            return "Bytes";
    }
    return "Unknown";
}

std::string_view key_spec_name(KeySpec spec) {
    switch (spec) {
        case KeySpec::NamespaceHash:
            return "NamespaceHash";
        case KeySpec::PublicKeyOrHash:
            return "PublicKeyOrHash";
        case KeySpec::ByteKeyOrHash:
            return "ByteKeyOrHash";
        case KeySpec::Hash:
            return "Hash";
    }
    return "Unknown";
}

}  // namespace quorvelin::core
