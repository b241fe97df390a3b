// The benchmarks' command lines, read strictly: an argument a program does not take, a value
// that does not parse or one positional too many prints the usage and fails, rather than
// measuring something other than what was asked (a count of 0 prints "inf" and passes).
#pragma once

#include <charconv>
#include <cstddef>
#include <initializer_list>
#include <print>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace quorvelin::bench {

// One argument a program takes. A name starting with "--" is an option: a flag when its
// target is a bool, else followed by its value ("--rounds 5"). Any other name is a
// positional argument (its name only shows in the usage), filled in the order listed.
// Counts are positive decimal integers.
struct Argument {
    std::string_view name;
    std::variant<bool*, int*, std::string_view*> target;
};

namespace detail {

inline bool is_option(std::string_view name) {
    return name.starts_with("--");
}

// Stores `text` into a count or text target; false when it does not parse.
inline bool store_value(const Argument& argument, std::string_view text) {
    if (auto* const* target = std::get_if<std::string_view*>(&argument.target)) {
        **target = text;
        return true;
    }
    int count = 0;
    const char* end = text.data() + text.size();
    const auto [stop, failure] = std::from_chars(text.data(), end, count);
    if (failure != std::errc() || stop != end || count <= 0)
        return false;
    *std::get<int*>(argument.target) = count;
    return true;
}

}  // namespace detail

// Fills the targets of `arguments` from the command line, or prints
// "usage: PROGRAM USAGE" and what was wrong to stderr and returns false; the caller then
// exits with status 2. Targets keep their defaults for arguments not given; texts point into
// argv.
inline bool parse_arguments(int argc, char** argv, std::string_view usage,
                            std::initializer_list<Argument> arguments) {
    const std::span<char*> words(argv, static_cast<std::size_t>(argc));
    const auto refuse = [&](std::string_view why, std::string_view word) {
        std::println(stderr, "{}: {}", why, word);
        std::println(stderr, "usage: {} {}", words.empty() ? "benchmark" : words[0], usage);
        return false;
    };
    auto positional = arguments.begin();
    for (std::size_t i = 1; i < words.size(); ++i) {
        const std::string_view word = words[i];
        const Argument* match = nullptr;
        if (detail::is_option(word)) {
            for (const Argument& argument : arguments)
                if (argument.name == word)
                    match = &argument;
        } else {
            while (positional != arguments.end() && detail::is_option(positional->name))
                ++positional;
            if (positional != arguments.end())
                match = positional++;
        }
        if (match == nullptr)
            return refuse("unknown argument", word);
        if (auto* const* flag = std::get_if<bool*>(&match->target)) {
            **flag = true;
            continue;
        }
        if (!detail::is_option(match->name)) {
            if (!detail::store_value(*match, word))
                return refuse("malformed " + std::string(match->name), word);
            continue;
        }
        if (i + 1 == words.size())
            return refuse("missing the value of", word);
        if (!detail::store_value(*match, words[++i]))
            return refuse("malformed value of " + std::string(word), words[i]);
    }
    return true;
}

}  // namespace quorvelin::bench
