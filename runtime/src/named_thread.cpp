#include "quorvelin/runtime/named_thread.hpp"

#include <utility>

namespace quorvelin::runtime {

struct NamedThread::State {
    std::string name;
    std::move_only_function<void()> body;
    pthread_t thread{};
    bool faulted = false;
};

namespace {

void* thread_entry(void* argument) {
    auto* state = static_cast<NamedThread::State*>(argument);
    pthread_setname_np(pthread_self(), state->name.c_str());
    try {
        state->body();
    } catch (...) {
        state->faulted = true;
    }
    state->body = nullptr;
    return nullptr;
}

}  // namespace

std::string NamedThread::fit_name(std::string_view name) {
    if (name.size() <= kMaxNameBytes)
        return std::string(name);
    std::size_t cut = kMaxNameBytes;
    // Do not split a UTF-8 sequence: back up over continuation bytes.
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80)
        --cut;
    return std::string(name.substr(0, cut));
}

std::expected<NamedThread, std::error_code> NamedThread::start(
    std::string_view name, std::move_only_function<void()> body) {
    auto state = std::make_unique<State>();
    state->name = fit_name(name);
    state->body = std::move(body);
    const int result = pthread_create(&state->thread, nullptr, &thread_entry, state.get());
    if (result != 0)
        return std::unexpected(std::error_code(result, std::system_category()));
    // Named here too, so that whoever looks once start has returned finds the name; the
    // thread's own call covers a platform that refuses to name another thread.
    pthread_setname_np(state->thread, state->name.c_str());
    NamedThread thread;
    thread.state_ = std::move(state);
    return thread;
}

NamedThread::NamedThread(NamedThread&& other) noexcept = default;

NamedThread& NamedThread::operator=(NamedThread&& other) noexcept {
    if (this != &other) {
        join();
        state_ = std::move(other.state_);
    }
    return *this;
}

NamedThread::~NamedThread() {
    join();
}

bool NamedThread::join() noexcept {
    if (!state_)
        return true;
    pthread_join(state_->thread, nullptr);
    const bool clean = !state_->faulted;
    state_.reset();
    return clean;
}

}  // namespace quorvelin::runtime
