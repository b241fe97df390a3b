// Where a process's resident memory is, by kind of mapping, from /proc/self/smaps: the
// difference of two readings says what a batch of clients added and where.
#pragma once

#include <array>
#include <cstdint>
#include <fstream>
#include <print>
#include <sstream>
#include <string>
#include <string_view>

namespace quorvelin::bench {

enum class Holder : std::uint8_t {
    ThreadStacks,    // anonymous, right above a small inaccessible guard
    ThreadArenas,    // the allocator's per-thread heaps: anonymous, 64 MiB aligned
    MainHeap,        // [heap]: the main arena
    Rings,           // io_uring's shared rings and their entries
    OtherAnonymous,  // mmap'd large blocks and anything else without a name
    Files,           // code and data of the program and its libraries
    Count,
};

inline constexpr std::array<std::string_view, static_cast<std::size_t>(Holder::Count)> kHolderNames{
    "thread stacks", "thread arenas", "main heap", "io_uring rings", "other anonymous", "files"};

struct ResidentBreakdown {
    std::array<std::int64_t, static_cast<std::size_t>(Holder::Count)> kib{};

    std::int64_t total() const {
        std::int64_t sum = 0;
        for (const std::int64_t k : kib)
            sum += k;
        return sum;
    }
};

inline ResidentBreakdown read_resident_breakdown() {
    constexpr std::uint64_t kArenaAlignment = 64ULL << 20;  // glibc's HEAP_MAX_SIZE on 64 bits
    constexpr std::uint64_t kMaxGuard = 64 << 10;
    ResidentBreakdown out;
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    Holder current = Holder::Files;
    std::uint64_t previous_end = 0;
    bool previous_was_guard = false;
    while (std::getline(smaps, line)) {
        if (line.starts_with("Rss:")) {
            std::istringstream fields(line.substr(4));
            std::int64_t kib = 0;
            fields >> kib;
            out.kib[static_cast<std::size_t>(current)] += kib;
            continue;
        }
        // A mapping's header: "start-end perms offset dev inode [path]".
        const auto dash = line.find('-');
        if (dash == std::string::npos || line.find(':') < dash || line.find(' ') < dash)
            continue;
        std::istringstream header(line);
        std::string range, perms, offset, device, inode, path;
        header >> range >> perms >> offset >> device >> inode;
        std::getline(header >> std::ws, path);
        const std::uint64_t start = std::stoull(range.substr(0, dash), nullptr, 16);
        const std::uint64_t end = std::stoull(range.substr(dash + 1), nullptr, 16);
        const bool anonymous = path.empty();
        if (path.find("io_uring") != std::string::npos)
            current = Holder::Rings;
        else if (path == "[heap]")
            current = Holder::MainHeap;
        else if (!anonymous)
            current = Holder::Files;
        else if (start % kArenaAlignment == 0)
            current = Holder::ThreadArenas;
        else if (previous_was_guard && previous_end == start)
            current = Holder::ThreadStacks;
        else
            current = Holder::OtherAnonymous;
        previous_was_guard = anonymous && perms.starts_with("---") && end - start <= kMaxGuard;
        previous_end = end;
    }
    return out;
}

// "holder: KiB per client" for each holder that moved between the two readings.
inline std::string per_client_breakdown(const ResidentBreakdown& before,
                                        const ResidentBreakdown& after, std::size_t clients) {
    std::string out;
    for (std::size_t i = 0; i < before.kib.size(); ++i) {
        const double per =
            static_cast<double>(after.kib[i] - before.kib[i]) / static_cast<double>(clients);
        if (per > -0.05 && per < 0.05)
            continue;
        out += std::format("{}{}: {:.1f}", out.empty() ? "" : ", ", kHolderNames[i], per);
    }
    return out;
}

}  // namespace quorvelin::bench
