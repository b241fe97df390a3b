// The scripting host's socket-address parser: numeric addresses only; what it accepts
// prints as text that parses back to the same address.
#include "fuzz_support.hpp"
#include "quorvelin/runtime/socket_address.hpp"

using quorvelin::runtime::SocketAddress;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = quorvelin::fuzz::text_of({data, size});
    const auto parsed = SocketAddress::parse(text);
    if (!parsed)
        return 0;
    FUZZ_CHECK(parsed->family() == AF_INET || parsed->family() == AF_INET6);
    const std::string printed = parsed->to_string();
    const auto again = SocketAddress::parse(printed);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *parsed);
    FUZZ_CHECK(again->to_string() == printed);
    const auto native = SocketAddress::from_native(parsed->native(), parsed->native_length());
    FUZZ_CHECK(native.has_value() && *native == *parsed);
    return 0;
}
