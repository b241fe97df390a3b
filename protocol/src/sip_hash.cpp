#include "quorvelin/protocol/sip_hash.hpp"

#include <sys/auxv.h>
#include <sys/random.h>

#include <cerrno>

#include "quorvelin/protocol/internal_fault.hpp"

namespace quorvelin {

namespace {

bool fill_from_getrandom(std::uint8_t* out, std::size_t size) {
    std::size_t filled = 0;
    while (filled < size) {
        // Blocks only until the kernel's generator is first seeded.
        const ssize_t n = getrandom(out + filled, size - filled, 0);
        if (n > 0) {
            filled += static_cast<std::size_t>(n);
        } else if (n < 0 && errno != EINTR) {
            return false;
        }
    }
    return true;
}

SipHashKey key_from_bytes(const std::uint8_t* bytes) {
    SipHashKey key;
    std::memcpy(&key.k0, bytes, 8);
    std::memcpy(&key.k1, bytes + 8, 8);
    return key;
}

// AT_RANDOM's 16 bytes also seed the C library's stack guard: they are only ever used as
// the key of a hash over fixed labels, which reveals nothing of them.
SipHashKey key_from_startup_random() {
    const auto* seed = reinterpret_cast<const std::uint8_t*>(getauxval(AT_RANDOM));
    if (seed == nullptr) {
        internal_fault("the kernel hands every process random bytes at start");
    }
    const SipHashKey seed_key = key_from_bytes(seed);
    return SipHashKey{SipHasher13(seed_key).write("hash table key 0").finish(),
                      SipHasher13(seed_key).write("hash table key 1").finish()};
}

}  // namespace

SipHashKey random_sip_hash_key() {
    std::uint8_t bytes[16];
    if (fill_from_getrandom(bytes, sizeof bytes)) {
        return key_from_bytes(bytes);
    }
    return key_from_startup_random();
}

const SipHashKey& process_sip_hash_key() {
    static const SipHashKey key = random_sip_hash_key();
    return key;
}

}  // namespace quorvelin
