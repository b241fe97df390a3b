/*
 * Checks that reading a response frame takes no byte past the frame's end and charges the request
 * budget for the body alone. Hand-built wire bytes are fed through one of two fake sources: one
 * hands out only what is asked for, the other keeps a read-ahead the reader can parse in place.
 * The reader writes into slots the caller owns, and a shared helper runs it to completion and
 * checks that a failure left them empty. The tests then compare bytes consumed, budget reserved
 * and the error, for the waiting read and for the first step that never waits.
 */
#include "quorvelin/core/transport/response_reader.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <vector>

#include "core/core_test_support.hpp"
#include "quorvelin/protocol/vu128.hpp"
#include "quorvelin/runtime/readiness_runtime.hpp"
#include "quorvelin/runtime/timed.hpp"
#include "quorvelin/runtime/timer.hpp"

namespace quorvelin::core {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Writes the status byte, the request ID and the payload length as vu128, then the payload. ID 300
// takes two bytes, giving a 4-byte header, while ID 5 gives a 3-byte one. `announced` replaces
// only the length, so a frame can claim more than it carries without a payload of that size being
// built.
Bytes response(std::uint8_t status, std::uint64_t request_id, const Bytes& payload,
               std::optional<std::uint64_t> announced = std::nullopt) {
    Bytes out{status};
    for (const std::uint64_t value : {request_id, announced.value_or(payload.size())}) {
        const auto encoded = protocol::encode_vu128(value);
        out.insert(out.end(), encoded.view().begin(), encoded.view().end());
    }
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// Serves scripted bytes; each read stores at most `max_chunk` bytes and is logged.
class ScriptedSource final : public ResponseByteSource {
  public:
    explicit ScriptedSource(Bytes bytes, std::size_t max_chunk = 7)
        : bytes_(std::move(bytes)), max_chunk_(max_chunk) {}

    // Stores 0 bytes once the script is used up, which the reader has to treat as the end of the
    // stream. With the default cap of 7, a 12-byte body arrives in pieces of 7 and 5, so one read
    // is not enough to fill it.
    runtime::Task<std::expected<std::size_t, ClientError>> read(std::span<std::uint8_t> into,
                                                                Operation phase) override {
        // Logged before the size is cut down, so `asked` is what the reader wanted, not what it
        // got.
        reads.push_back({into.size(), phase});
        const std::size_t n = std::min({into.size(), max_chunk_, bytes_.size() - offset_});
        std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(offset_), n, into.begin());
        offset_ += n;
        co_return n;
    }

    struct Read {
        std::size_t asked;
        Operation phase;
    };
    std::vector<Read> reads;
    std::size_t consumed() const { return offset_; }

  private:
    Bytes bytes_;
    std::size_t max_chunk_;
    std::size_t offset_ = 0;
};

// As a TLS session serves its reader: a read takes up to `chunk` bytes, hands over what
// was asked and holds the rest, which take_ready, held and consume serve in place.
class HoldingSource final : public ResponseByteSource {
  public:
    HoldingSource(Bytes bytes, std::size_t chunk) : bytes_(std::move(bytes)), chunk_(chunk) {}

    runtime::Task<std::expected<std::size_t, ClientError>> read(std::span<std::uint8_t> into,
                                                                Operation /*phase*/) override {
        ++reads;
        const auto from = bytes_.begin() + static_cast<std::ptrdiff_t>(offset_);
        const std::size_t n = std::min(chunk_, bytes_.size() - offset_);
        // Replaces whatever was held, so the reader must drain the held bytes before it reads
        // again; otherwise they would be lost yet still counted as consumed.
        held_.assign(from, from + static_cast<std::ptrdiff_t>(n));
        begin_ = 0;
        offset_ += n;
        // An empty `into` still fills `held_` and returns 0, so here 0 means the end of the stream
        // only when something was asked for.
        co_return take_ready(into);
    }
    std::size_t take_ready(std::span<std::uint8_t> into) override {
        const std::size_t n = std::min(into.size(), held_.size() - begin_);
        std::copy_n(held_.begin() + static_cast<std::ptrdiff_t>(begin_), n, into.begin());
        begin_ += n;
        return n;
    }
    // The view points into `held_` and is valid only until the next read, which overwrites that
    // buffer.
    std::span<const std::uint8_t> held() const override { return std::span(held_).subspan(begin_); }
    // `count` must not exceed the size of held(), or `begin_` would pass the end of the buffer.
    // Only calls made here are counted, not take_ready, so a test can tell header bytes parsed in
    // place from bytes copied out.
    void consume(std::size_t count) override {
        ++consumes;
        begin_ += count;
    }

    // `offset_` counts bytes as soon as they enter the read-ahead, so those still held are
    // subtracted. With 9 wire bytes all held and 8 of them taken, this gives 9 - (9 - 8) = 8.
    std::size_t consumed() const { return offset_ - (held_.size() - begin_); }
    int reads = 0;
    int consumes = 0;

  private:
    Bytes bytes_;
    std::size_t chunk_;
    std::size_t offset_ = 0;
    Bytes held_;
    std::size_t begin_ = 0;
};

using test::run;

// What a read left in its slots.
struct Read {
    std::optional<protocol::IncomingFrame> frame;
    RequestBudgetReservation reservation;
    // The slots refer to this object's own members, so it must stay in place and outlive the read
    // that fills them.
    ResponseSlots slots() { return {frame, reservation}; }
};

// Runs the read to its end on fresh slots. On success the reservation moves out with the frame, so
// the budget stays charged until the caller drops or resets the result.
std::expected<Read, ClientError> read_all(
    ResponseByteSource& source, const std::shared_ptr<RequestBudget>& budget,
    std::uint64_t maximum = protocol::RESPONSE_FRAME_MAX,
    const ResponseFramingRules& rules = TLS_OVER_TCP_FRAMING) {
    Read read;
    auto done = run(read_response_frame(source, budget, maximum, rules, read.slots()));
    if (!done) {
        // A failed read leaves both slots as they were.
        EXPECT_FALSE(read.frame);
        EXPECT_EQ(read.reservation.bytes(), 0u);
        return std::unexpected(std::move(done.error()));
    }
    EXPECT_TRUE(read.frame);
    return read;
}

TEST(ReadResponseFrame, ReadsTheHeaderByteByByteAndTheBodyIntoAnExactBuffer) {
    auto budget = new_request_budget(1000);
    const Bytes payload{'P', 'O', 'N', 'G', 1, 2, 3, 4, 5, 6, 7, 8};
    Bytes wire = response(0x00, 300, payload);
    wire.push_back(0xEE);  // the next frame's first byte stays unread
    ScriptedSource source(wire);
    auto read = read_all(source, budget);
    ASSERT_TRUE(read) << fmt_client_error(read.error());
    EXPECT_EQ(read->reservation.bytes(), payload.size());
    EXPECT_EQ(budget->reserved(), payload.size());
    EXPECT_EQ(source.consumed(), wire.size() - 1);
    // Header: four single-byte reads (status, two-byte ID, length); then the body.
    ASSERT_GE(source.reads.size(), 5u);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(source.reads[i].asked, 1u);
        EXPECT_EQ(source.reads[i].phase, Operation::ResponseHeaderRead);
    }
    // The first body read asks for all 12 bytes although the source gives only 7: the buffer is
    // sized from the announced length.
    EXPECT_EQ(source.reads[4].asked, payload.size());
    EXPECT_EQ(source.reads[4].phase, Operation::ResponseBodyRead);

    auto frame = protocol::finish_response_frame(std::move(*read->frame));
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->request_id, 300u);
    EXPECT_EQ(frame->payload, payload);
    // The charge belongs to the reservation, not to the frame, so it is given back separately.
    read->reservation.reset();
    EXPECT_EQ(budget->reserved(), 0u);
}

// The wire is a 4-byte header, 4 payload bytes and one extra. With chunks of 64, one read brings
// everything and the last 3 header bytes are consumed together. With chunks of 2, the second read
// brings the end of the ID and the length; the length is then consumed from what is held, and two
// more reads bring the body. With chunks of 1 nothing is ever left over, so there are 8 reads and
// no consume.
TEST(ReadResponseFrame, AHeaderTheSourceHoldsIsTakenWithoutAReadPerByte) {
    const Bytes payload{'P', 'O', 'N', 'G'};
    Bytes wire = response(0x00, 300, payload);
    wire.push_back(0xEE);  // the next frame's first byte stays where it is
    struct Case {
        std::size_t chunk;
        int reads;
        int taken_at_once;  // rests of the header taken in one go
    };
    // All of it at once, the header split across reads, one byte a read.
    for (const Case& c : {Case{64, 1, 1}, Case{2, 4, 1}, Case{1, 8, 0}}) {
        auto budget = new_request_budget(100);
        HoldingSource source(wire, c.chunk);
        auto read = read_all(source, budget);
        ASSERT_TRUE(read) << c.chunk << ": " << fmt_client_error(read.error());
        EXPECT_EQ(source.reads, c.reads) << c.chunk;
        EXPECT_EQ(source.consumes, c.taken_at_once) << c.chunk;
        EXPECT_EQ(source.consumed(), wire.size() - 1) << c.chunk;
        EXPECT_EQ(read->reservation.bytes(), payload.size());
        auto frame = protocol::finish_response_frame(std::move(*read->frame));
        ASSERT_TRUE(frame) << c.chunk;
        EXPECT_EQ(frame->request_id, 300u);
        EXPECT_EQ(frame->payload, payload);
    }
}

TEST(ReadResponseFrame, EmptyPayloadReservesNothingAndReadsNoBody) {
    auto budget = new_request_budget(1);
    auto full = try_reserve_request_budget(budget, 1);  // even a full budget grants 0 bytes
    ScriptedSource source(response(0x01, 0, {}));
    auto read = read_all(source, budget);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->reservation.bytes(), 0u);
    // One read each for the status, the ID and the length, and no fourth for the empty body.
    EXPECT_EQ(source.reads.size(), 3u);
    EXPECT_TRUE(read->frame->body().empty());
}

TEST(ReadResponseFrame, FailuresAndHowEachTransportWordsThem) {
    const Bytes hello{'h', 'e', 'l', 'l', 'o'};
    const Bytes whole = response(0x00, 5, hello);
    struct Case {
        const char* name;
        Bytes wire;
        std::uint64_t maximum;
        ClientError tls;
        ClientError quic;
    };
    // A frame's size includes its header: 3 bytes plus the 5 of "hello" make 8, so a maximum of 7
    // is one too small. The 64 MiB limit applies to the announced payload length itself, 67108864
    // at most.
    const Case cases[] = {
        {"eof in header", Bytes(whole.begin(), whole.begin() + 2), 100,
         client_errors::Connection{"early eof"}, client_errors::Connection{"early eof"}},
        {"eof in body", Bytes(whole.begin(), whole.end() - 1), 100,
         client_errors::Connection{"early eof"}, client_errors::Connection{"early eof"}},
        {"unknown status", response(0x07, 0, {}), 100,
         client_errors::Connection{"unknown status 0x07"},
         client_errors::Protocol{"unknown status 0x07"}},
        {"payload above 64 MiB", response(0x00, 0, {}, 67'108'865), protocol::RESPONSE_FRAME_MAX,
         client_errors::Connection{"value is too large: 67108865 bytes exceeds 67108864"},
         client_errors::Protocol{"value is too large: 67108865 bytes exceeds 67108864"}},
        {"frame above the maximum", whole, 1,
         client_errors::Connection{"response frame is 8 bytes, maximum is 1"},
         client_errors::ResponseTooLarge{1}},
        {"frame one above the maximum", whole, 7,
         client_errors::Connection{"response frame is 8 bytes, maximum is 7"},
         client_errors::ResponseTooLarge{7}},
    };
    for (const Case& c : cases) {
        for (const bool quic : {false, true}) {
            // Read byte by byte, or parsed from what the source holds: the same failure.
            for (const bool holding : {false, true}) {
                auto budget = new_request_budget(100);
                ScriptedSource scripted(c.wire);
                HoldingSource held(c.wire, 64);
                // The two sources are siblings, so one side is cast to the base to give the
                // conditional a common type; the result still refers to the original object.
                ResponseByteSource& source =
                    holding ? static_cast<ResponseByteSource&>(held) : scripted;
                auto read =
                    read_all(source, budget, c.maximum, quic ? QUIC_FRAMING : TLS_OVER_TCP_FRAMING);
                ASSERT_FALSE(read) << c.name;
                EXPECT_EQ(read.error(), quic ? c.quic : c.tls)
                    << c.name << (holding ? " (held)" : "") << ": "
                    << fmt_client_error(read.error());
                // Covers the body cut short as well: whatever was reserved for its 5 bytes must be
                // returned.
                EXPECT_EQ(budget->reserved(), 0u) << c.name;
            }
        }
    }
    // A frame of exactly the maximum is accepted.
    auto budget = new_request_budget(100);
    ScriptedSource exact(whole);
    EXPECT_TRUE(read_all(exact, budget, whole.size(), QUIC_FRAMING));
}

// The first step answers what needs no wait, as the whole read would; anything else is
// left untouched for the rest of the read.
TEST(TakeResponseFrame, AnswersWhatNeedsNoWaitAsTheReadWouldAndLeavesTheRestUntouched) {
    const Bytes hello{'h', 'e', 'l', 'l', 'o'};
    const Bytes whole = response(0x00, 5, hello);
    Bytes followed = whole;
    followed.push_back(0xEE);  // the next frame's first byte stays where it is
    // Mirrors the nested result: an empty optional is NotYet, an error inside it is Failed, and a
    // value inside it is Taken.
    enum class Answer { Taken, NotYet, Failed };
    struct Case {
        const char* name;
        Bytes wire;
        std::uint64_t maximum;
        std::uint64_t budget_limit;
        std::uint64_t reserved_elsewhere;
        Answer answer;
    };
    // A full budget and a body too large for it differ. With limit 8 and 4 reserved, 5 more do not
    // fit now but could later, so the answer is NotYet; with limit 4, 5 can never fit and the step
    // fails. An unknown status is also left for the full read to report.
    const Case cases[] = {
        {"whole", followed, 100, 100, 0, Answer::Taken},
        {"header cut", Bytes(whole.begin(), whole.begin() + 2), 100, 100, 0, Answer::NotYet},
        {"body cut", Bytes(whole.begin(), whole.end() - 1), 100, 100, 0, Answer::NotYet},
        {"unknown status", response(0x07, 0, {}), 100, 100, 0, Answer::NotYet},
        {"budget full", whole, 100, 8, 4, Answer::NotYet},
        {"frame above the maximum", whole, 7, 100, 0, Answer::Failed},
        {"zero maximum", whole, 0, 100, 0, Answer::Failed},
        {"body above the budget limit", whole, 100, 4, 0, Answer::Failed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto budget = new_request_budget(c.budget_limit);
        auto elsewhere = try_reserve_request_budget(budget, c.reserved_elsewhere);
        HoldingSource source(c.wire, 64);
        // Asking for zero bytes loads the whole wire into the read-ahead while consuming none of
        // it, which is the state the first step works from.
        ASSERT_EQ(run(source.read({}, Operation::ResponseHeaderRead)), 0u);
        Read slots;
        auto taken =
            take_response_frame(source, budget, c.maximum, TLS_OVER_TCP_FRAMING, slots.slots());
        switch (c.answer) {
            case Answer::NotYet:
                EXPECT_FALSE(taken);
                EXPECT_FALSE(slots.frame);
                EXPECT_EQ(source.consumed(), 0u);
                EXPECT_EQ(budget->reserved(), c.reserved_elsewhere);
                break;
            case Answer::Failed: {
                // The same failure, with as much taken, as a read byte by byte.
                ASSERT_TRUE(taken && !*taken);
                // The byte-by-byte read serves as the reference, so the expected error and
                // consumed count are not written out here. Its budget is fresh, which matches
                // because the failing cases reserve nothing elsewhere.
                ScriptedSource scripted(c.wire);
                auto read = read_all(scripted, new_request_budget(c.budget_limit), c.maximum);
                ASSERT_FALSE(read);
                EXPECT_EQ(taken->error(), read.error()) << fmt_client_error(taken->error());
                EXPECT_FALSE(slots.frame);
                EXPECT_EQ(source.consumed(), scripted.consumed());
                EXPECT_EQ(budget->reserved(), c.reserved_elsewhere);
                break;
            }
            case Answer::Taken: {
                ASSERT_TRUE(taken && *taken);
                EXPECT_EQ(source.consumed(), whole.size());
                EXPECT_EQ(slots.reservation.bytes(), hello.size());
                ASSERT_TRUE(slots.frame);
                auto frame = protocol::finish_response_frame(std::move(*slots.frame));
                ASSERT_TRUE(frame);
                EXPECT_EQ(frame->request_id, 5u);
                EXPECT_EQ(frame->payload, hello);
                break;
            }
        }
    }
}

TEST(ReadResponseFrame, ZeroMaximumIsRefusedBeforeAnythingIsRead) {
    auto budget = new_request_budget(100);
    ScriptedSource source(response(0x00, 0, {}));
    auto read = read_all(source, budget, 0);
    ASSERT_FALSE(read);
    EXPECT_EQ(fmt_client_error(read.error()),
              "invalid response maximum: must be greater than zero");
    EXPECT_TRUE(source.reads.empty());
}

TEST(ReadResponseFrame, BodyAboveTheBudgetLimitFailsAtOnce) {
    auto budget = new_request_budget(4);
    ScriptedSource source(response(0x00, 0, Bytes(5, 'x')));
    auto read = read_all(source, budget);
    ASSERT_FALSE(read);
    // The error carries the size wanted, then the limit.
    EXPECT_EQ(read.error(), ClientError(client_errors::ResourceLimit{5, 4}));

    // Exactly the limit is granted when nothing else is reserved.
    ScriptedSource fits(response(0x00, 0, Bytes(4, 'x')));
    // Uses the same budget, so this also needs the failed read to have left nothing reserved.
    EXPECT_TRUE(read_all(fits, budget));
}

TEST(ReadResponseFrame, WaitsForBudgetRoomAndLeavesNothingWhenAbandoned) {
    auto budget = new_request_budget(10);
    const Bytes wire = response(0x00, 1, Bytes(8, 'x'));

    // Abandoned by its deadline while waiting: no reservation, no waiter left.
    {
        // 5 held plus 8 wanted exceeds the limit of 10, so the read waits; 8 alone is within it,
        // so it does not fail at once.
        auto held = try_reserve_request_budget(budget, 5).value();
        ScriptedSource source(wire);
        Read slots;
        auto outcome = run(
            runtime::with_timeout(std::chrono::milliseconds(20),
                                  read_response_frame(source, budget, protocol::RESPONSE_FRAME_MAX,
                                                      TLS_OVER_TCP_FRAMING, slots.slots())));
        EXPECT_FALSE(outcome);
        EXPECT_FALSE(slots.frame);
        // Only the share held here remains; the abandoned read must not have added its 8.
        EXPECT_EQ(budget->reserved(), 5u);
        EXPECT_EQ(budget->waiter_count(), 0u);
    }
    EXPECT_EQ(budget->reserved(), 0u);

    // Granted once another task releases its share.
    auto held =
        std::make_shared<RequestBudgetReservation>(try_reserve_request_budget(budget, 5).value());
    ScriptedSource source(wire);
    Read slots;
    auto body = [&]() -> runtime::Task<std::expected<void, ClientError>> {
        // The coroutine reaches `held` through this closure, which must therefore last until the
        // reset. It does, because body cannot finish before the read gets its room, and that comes
        // only from the reset.
        auto releaser = [held]() -> runtime::Task<void> {
            co_await runtime::sleep_for(std::chrono::milliseconds(10));
            held->reset();
        };
        // Spawned before the read is awaited, since body is suspended from then on and could not
        // release the share itself.
        runtime::current_scheduler().spawn(releaser());
        co_return co_await read_response_frame(source, budget, protocol::RESPONSE_FRAME_MAX,
                                               TLS_OVER_TCP_FRAMING, slots.slots());
    };
    auto read = run(body());
    ASSERT_TRUE(read);
    EXPECT_EQ(slots.reservation.bytes(), 8u);
    // The 5 are gone and the 8 granted, so the two shares were never held together.
    EXPECT_EQ(budget->reserved(), 8u);
}

}  // namespace
}  // namespace quorvelin::core
