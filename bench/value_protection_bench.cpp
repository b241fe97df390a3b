// Value protection against its references, measured side by side in one run (thread CPU
// time, best of several alternating rounds):
//  - sealing and opening through the keyring (key derivation included) against the bare
//    AEAD and against the crypto library's own construction, each with a fresh key per
//    value;
//  - the AES-256-GCM-SIV construction against the crypto library's own GCM-SIV.
// Usage: value_protection_bench [--quick]
#include <time.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bench_arguments.hpp"
#include "quorvelin/core/value_format/aead.hpp"
#include "quorvelin/core/value_format/protection.hpp"
#include "quorvelin/core/value_format/value_keyring.hpp"

namespace {

using namespace quorvelin::core;
using Bytes = std::vector<std::uint8_t>;

// CPU time of the calling thread only: waiting and being scheduled out do not count, and neither
// would work an operation handed to another thread. 2 s and 500,000,000 ns give 2.5.
double thread_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Seconds per call of `op`, the best of the rounds.
double seconds_per_call(const std::function<void()>& op, double budget) {
    // The batch grows from one call until it lasts at least `budget` seconds, and only that last
    // batch gives the result. The best over several rounds is picked by compare_all.
    std::size_t calls = 1;
    for (;;) {
        // The clock is read once before and once after the batch, so the cost of reading it is
        // spread over all its calls.
        const double start = thread_seconds();
        for (std::size_t i = 0; i < calls; ++i)
            op();
        const double spent = thread_seconds() - start;
        if (spent >= budget)
            return spent / static_cast<double>(calls);
        // The next batch aims at 1.2 times the budget: 10 calls in 0.01 s with a budget of 0.1 s
        // lead to about 120. Taking at least calls + 1 guarantees progress where the estimate
        // rounds down, as with 1 call in 0.09 s. A reading of zero cannot be divided by, so it
        // multiplies the count by ten instead.
        calls = spent <= 0
                    ? calls * 10
                    : std::max(calls + 1, static_cast<std::size_t>(calls * budget * 1.2 / spent));
    }
}

// Both are seconds per call, so ours / reference above 1 means ours is slower.
struct Timing {
    double ours;
    double reference;
};

// The best time per call of each operation, measured in alternating rounds.
std::vector<double> compare_all(const std::vector<std::function<void()>>& ops, bool quick) {
    const int rounds = quick ? 2 : 5;
    const double budget = quick ? 0.02 : 0.1;
    // Larger than any real measurement, so the first round always replaces it.
    std::vector<double> best(ops.size(), 1e30);
    // Rounds are the outer loop so that a change in clock speed or machine load falls on all
    // operations rather than on one. The minimum is kept because interference mostly adds time.
    for (int r = 0; r < rounds; ++r) {
        for (std::size_t i = 0; i < ops.size(); ++i)
            best[i] = std::min(best[i], seconds_per_call(ops[i], budget));
    }
    return best;
}

Timing compare(const std::function<void()>& ours, const std::function<void()>& reference,
               bool quick) {
    const auto best = compare_all({ours, reference}, quick);
    return {best[0], best[1]};
}

// The shifts round down, so 1536 would read "1 KiB"; the sizes measured here are whole units, such
// as 65536 for "64 KiB".
std::string size_name(std::size_t n) {
    if (n >= (1u << 20))
        return std::to_string(n >> 20) + " MiB";
    if (n >= 1024)
        return std::to_string(n >> 10) + " KiB";
    return std::to_string(n) + " B";
}

// From 64 KiB up the cell shows throughput, where more is better; below that, time per call, where
// less is better. 65536 bytes in 32.768 us print as 2.00 GB/s, with 1 GB as 10^9 bytes.
std::string cell(std::size_t bytes, double seconds) {
    char text[64];
    if (bytes >= 65536)
        std::snprintf(text, sizeof text, "%8.2f GB/s", static_cast<double>(bytes) / seconds * 1e-9);
    else
        std::snprintf(text, sizeof text, "%8.3f us", seconds * 1e6);
    return text;
}

// The ratio is taken from the times even where the cells show throughput: 1.10 means ours needs
// 10% longer.
void print_row(const std::string& name, std::size_t bytes, Timing t) {
    std::printf("| %-34s | %14s | %14s | %5.2f |\n", name.c_str(), cell(bytes, t.ours).c_str(),
                cell(bytes, t.reference).c_str(), t.ours / t.reference);
}

// Ours against the bare AEAD and against the crypto library's own construction.
void print_keyring_row(const std::string& name, std::size_t bytes, double ours, double bare,
                       double library) {
    std::printf("| %-20s | %14s | %14s | %5.2f | %14s | %5.2f |\n", name.c_str(),
                cell(bytes, ours).c_str(), cell(bytes, bare).c_str(), ours / bare,
                cell(bytes, library).c_str(), ours / library);
}

// Repeatable filler: the cast keeps the low eight bits, so the bytes start 7, 138, 13 (269 - 256).
Bytes pattern(std::size_t n) {
    Bytes bytes(n);
    for (std::size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 131 + 7);
    return bytes;
}

const Bytes kItem{'b', 'e', 'n', 'c', 'h', '-', 'i', 't', 'e', 'm'};
const Bytes kAad = pattern(60);

// Fresh 32- or 64-byte keys, one per call, as each value gets its own.
struct FreshKeys {
    Bytes key;
    std::uint64_t counter = 0;
    explicit FreshKeys(std::size_t n) : key(pattern(n)) {}
    std::span<const std::uint8_t> next() {
        ++counter;
        // The counter overwrites the first eight bytes and the rest stays the pattern, so
        // successive keys differ. The key must hold at least eight bytes, and the returned span
        // views this same buffer, so the next call changes what it shows.
        std::memcpy(key.data(), &counter, sizeof counter);
        return key;
    }
};

void protection_rows(bool quick) {
    ValueKeyring keyring;
    std::array<std::uint8_t, 32> material{};
    material.fill(0x42);
    (void)keyring.insert(1, material);
    // The bare and library operations use the cipher object of the keyring's own kit, so what the
    // keyring adds around it is what sets the first column apart.
    const aead::AeadCiphers& ciphers = keyring.sealing_kit()->ciphers();
    // A constant nonce keeps the random draw out of the timings; its cost is measured separately
    // at the end of this function.
    const NonceSource fixed_nonce = [](std::span<std::uint8_t, 12> nonce) {
        std::fill(nonce.begin(), nonce.end(), 7);
        return std::expected<void, std::string>{};
    };
    const std::array<std::uint8_t, 12> nonce{};

    std::printf(
        "\nSealing through the keyring (value key derived per value) against the bare AEAD "
        "and against the crypto library's own construction, each with a fresh key per "
        "value\n\n");
    std::printf("| %-20s | %14s | %14s | %5s | %14s | %5s |\n", "operation", "ours", "bare AEAD",
                "ratio", "crypto library", "ratio");
    std::printf("|%s|%s|%s|%s|%s|%s|\n", std::string(22, '-').c_str(), std::string(16, '-').c_str(),
                std::string(16, '-').c_str(), std::string(7, '-').c_str(),
                std::string(16, '-').c_str(), std::string(7, '-').c_str());
    for (const std::size_t n :
         {std::size_t{64}, std::size_t{1024}, std::size_t{65536}, std::size_t{1} << 20}) {
        const Bytes payload = pattern(n);
        // Robust: [nonce | payload | tag]; Compact: [IV | payload].
        Bytes robust(ROBUST_OVERHEAD + n), compact(COMPACT_OVERHEAD + n);
        FreshKeys keys32(32), keys64(64);
        // Sealing works in place and leaves ciphertext behind, so each call first copies the
        // plaintext back. All three Robust seal operations pay for this same copy.
        const auto robust_seal = [&] {
            std::memcpy(robust.data() + ROBUST_NONCE_BYTES, payload.data(), n);
            (void)seal_robust_in_place(&keyring, 1, 1, kItem, kAad, robust, fixed_nonce);
        };
        const auto bare_robust_seal = [&] {
            std::memcpy(robust.data() + ROBUST_NONCE_BYTES, payload.data(), n);
            (void)ciphers.gcm_siv_seal(keys32.next(), nonce, kAad,
                                       std::span(robust).subspan(ROBUST_NONCE_BYTES, n),
                                       std::span(robust).last<16>());
        };
        const auto library_robust_seal = [&] {
            std::memcpy(robust.data() + ROBUST_NONCE_BYTES, payload.data(), n);
            (void)ciphers.reference_gcm_siv_seal(keys32.next(), nonce, kAad,
                                                 std::span(robust).subspan(ROBUST_NONCE_BYTES, n),
                                                 std::span(robust).last<16>());
        };
        // The order of this list decides the columns: ours, bare AEAD, crypto library.
        const auto seal_times =
            compare_all({robust_seal, bare_robust_seal, library_robust_seal}, quick);
        print_keyring_row("Robust seal " + size_name(n), n, seal_times[0], seal_times[1],
                          seal_times[2]);

        // The three operations share `robust`, which now holds what the library sealed last under
        // a key from keys32. It has to be sealed through the keyring again, or robust_open would
        // fail to authenticate it and abort.
        robust_seal();
        const Bytes robust_body = robust;
        const auto robust_open = [&] {
            auto opened = open_robust_body(&keyring, 1, 1, kItem, kAad, robust_body);
            if (!opened)
                std::abort();
        };
        // Values sealed under distinct keys, opened in turn so that each open sets up a key.
        std::vector<std::pair<Bytes, Bytes>> robust_values;  // key, [ciphertext | tag]
        for (int v = 0; v < 8; ++v) {
            Bytes key = pattern(32), sealed = payload;
            // Changing the first byte is enough to make the eight keys distinct, as the rest of
            // the pattern is the same.
            key[0] = static_cast<std::uint8_t>(v);
            std::array<std::uint8_t, 16> tag{};
            (void)ciphers.gcm_siv_seal(key, nonce, kAad, sealed, tag);
            sealed.insert(sealed.end(), tag.begin(), tag.end());
            robust_values.emplace_back(std::move(key), std::move(sealed));
        }
        // Shared by the bare and library openers and later by bare_compact_open. Only its
        // remainder by the number of values matters, so it need not be reset between them.
        std::size_t turn = 0;
        // The crypto library's GCM-SIV opens the same bytes: the constructions agree.
        const auto opener = [&](bool library) {
            // `library` is captured by value because the parameter is gone once the outer lambda
            // returns; the variables captured by reference live on in the enclosing loop.
            return [&, library] {
                const auto& [key, sealed] = robust_values[turn++ % robust_values.size()];
                Bytes body = sealed;  // the same copy as the keyring path makes
                std::array<std::uint8_t, 16> tag{};
                // The stored value is n bytes of ciphertext followed by the 16-byte tag, so the
                // tag must be copied out before resize cuts it off.
                std::memcpy(tag.data(), body.data() + n, 16);
                body.resize(n);
                const bool opened =
                    library ? ciphers.reference_gcm_siv_open(key, nonce, kAad, body, tag)
                            : ciphers.gcm_siv_open(key, nonce, kAad, body, tag);
                if (!opened)
                    std::abort();
            };
        };
        const auto open_times = compare_all({robust_open, opener(false), opener(true)}, quick);
        print_keyring_row("Robust open " + size_name(n), n, open_times[0], open_times[1],
                          open_times[2]);

        const auto compact_seal = [&] {
            std::memcpy(compact.data() + COMPACT_OVERHEAD, payload.data(), n);
            (void)seal_compact_in_place(&keyring, 1, 1, kItem, kAad, compact);
        };
        const auto bare_compact_seal = [&] {
            std::memcpy(compact.data() + COMPACT_OVERHEAD, payload.data(), n);
            (void)ciphers.siv_seal(keys64.next(), kAad,
                                   std::span(compact).subspan(COMPACT_OVERHEAD),
                                   std::span(compact).first<16>());
        };
        // The bare AEAD of Compact is the crypto library's AES-SIV: one reference, both columns.
        const Timing compact_seal_time = compare(compact_seal, bare_compact_seal, quick);
        print_keyring_row("Compact seal " + size_name(n), n, compact_seal_time.ours,
                          compact_seal_time.reference, compact_seal_time.reference);

        // As with Robust, the buffer last held a bare seal under another key, so it is sealed
        // through the keyring again before compact_open relies on it.
        compact_seal();
        const Bytes compact_body = compact;
        const auto compact_open = [&] {
            auto opened = open_compact_body(&keyring, 1, 1, kItem, kAad, compact_body);
            if (!opened)
                std::abort();
        };
        std::vector<std::pair<Bytes, Bytes>> compact_values;  // key, [IV | ciphertext]
        for (int v = 0; v < 8; ++v) {
            // The IV takes the first 16 bytes and the payload is encrypted in place behind it, so
            // nothing needs appending as the Robust tag did.
            Bytes key = pattern(64), sealed(COMPACT_OVERHEAD + n);
            key[0] = static_cast<std::uint8_t>(v);
            std::memcpy(sealed.data() + COMPACT_OVERHEAD, payload.data(), n);
            (void)ciphers.siv_seal(key, kAad, std::span(sealed).subspan(COMPACT_OVERHEAD),
                                   std::span(sealed).first<16>());
            compact_values.emplace_back(std::move(key), std::move(sealed));
        }
        const auto bare_compact_open = [&] {
            const auto& [key, sealed] = compact_values[turn++ % compact_values.size()];
            // Opening decrypts in place, so it works on a copy and leaves the stored value fit for
            // its next turn.
            Bytes body = sealed;
            std::array<std::uint8_t, 16> iv{};
            std::memcpy(iv.data(), body.data(), 16);
            if (!ciphers.siv_open(key, kAad, std::span(body).subspan(COMPACT_OVERHEAD), iv))
                std::abort();
        };
        const Timing compact_open_time = compare(compact_open, bare_compact_open, quick);
        print_keyring_row("Compact open " + size_name(n), n, compact_open_time.ours,
                          compact_open_time.reference, compact_open_time.reference);
    }
    const auto os_nonce = [&] {
        std::array<std::uint8_t, 12> drawn{};
        (void)os_random_nonce(drawn);
    };
    // A single calibrated batch, not the best of several rounds as in the tables.
    const double nonce_cost = seconds_per_call(os_nonce, quick ? 0.02 : 0.1);
    std::printf(
        "\nA Robust seal with the default nonce source adds the operating system's random "
        "draw: %.3f us.\n",
        nonce_cost * 1e6);
}

void gcm_siv_rows(bool quick) {
    const aead::AeadCiphers ciphers;
    const std::array<std::uint8_t, 12> nonce{1, 2, 3};
    std::printf(
        "\nAES-256-GCM-SIV: the construction against the crypto library's own, fresh key "
        "per call\n\n");
    std::printf("| %-34s | %14s | %14s | %5s |\n", "operation", "ours", "crypto library", "ratio");
    std::printf("|%s|%s|%s|%s|\n", std::string(36, '-').c_str(), std::string(16, '-').c_str(),
                std::string(16, '-').c_str(), std::string(7, '-').c_str());
    for (const std::size_t n : {std::size_t{64}, std::size_t{1024}, std::size_t{65536},
                                std::size_t{1} << 20, std::size_t{16} << 20}) {
        Bytes data = pattern(n);
        std::array<std::uint8_t, 16> tag{};
        FreshKeys keys(32);
        // The data is not restored between calls: each seal encrypts what the previous one left,
        // so no copy is included in either seal time.
        const auto ours = [&] { (void)ciphers.gcm_siv_seal(keys.next(), nonce, kAad, data, tag); };
        const auto reference = [&] {
            (void)ciphers.reference_gcm_siv_seal(keys.next(), nonce, kAad, data, tag);
        };
        print_row("GCM-SIV seal " + size_name(n), n, compare(ours, reference, quick));
        const Bytes key = pattern(32);
        Bytes sealed = pattern(n);
        (void)ciphers.gcm_siv_seal(key, nonce, kAad, sealed, tag);
        Bytes work(n);
        const auto ours_open = [&] {
            // Opening overwrites `work` with plaintext, so the ciphertext is restored before every
            // call; a second open of the same buffer would fail its tag check and abort. Both
            // sides include this copy.
            std::memcpy(work.data(), sealed.data(), n);
            if (!ciphers.gcm_siv_open(key, nonce, kAad, work, tag))
                std::abort();
        };
        // The library opens bytes sealed by the construction under test, so a disagreement between
        // the two ends the run instead of printing a time.
        const auto reference_open = [&] {
            std::memcpy(work.data(), sealed.data(), n);
            if (!ciphers.reference_gcm_siv_open(key, nonce, kAad, work, tag))
                std::abort();
        };
        print_row("GCM-SIV open " + size_name(n), n, compare(ours_open, reference_open, quick));
    }
}

}  // namespace

int main(int argc, char** argv) {
    bool quick = false;
    // Arguments that do not parse end the program with status 2 before anything is measured.
    if (!quorvelin::bench::parse_arguments(argc, argv, "[--quick]", {{"--quick", &quick}}))
        return 2;
    protection_rows(quick);
    gcm_siv_rows(quick);
    return 0;
}
