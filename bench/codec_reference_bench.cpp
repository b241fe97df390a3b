// The structured-value codecs against widely used libraries on the same documents, in the
// same run: canonical JSON writing against nlohmann::json's dump, JSON parsing against its
// parse, CBOR decoding and encoding against libcbor. Thread CPU time per document, the
// median of alternating rounds. Ratio = ours / reference (lower is better for us).
//
//     codec_reference_bench [rounds [only rows whose name contains this]]
#include <cbor.h>
#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "bench_arguments.hpp"
#include "quorvelin/core/budget/codec_allocation_budget.hpp"
#include "quorvelin/core/json/canonical_json.hpp"
#include "quorvelin/core/json/json_parser.hpp"
#include "quorvelin/value/cbor_codec.hpp"

namespace {

using namespace quorvelin;
using value::StructuredValue;

// Counts only the time the calling thread runs, so waiting for a CPU and work on other threads do
// not enter the rows.
double cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// A document of the shape services store: records with integers, fractions, names, flags,
// nulls, short arrays and a nested object, about 610 KB of JSON for 2,000 records.
std::string sample_json(int records) {
    std::string text = "{\"generated\":1734567890,\"source\":\"inventory\",\"records\":[";
    for (int i = 0; i < records; ++i) {
        const std::string n = std::to_string(i);
        text += i == 0 ? "" : ",";
        // Record 1 gets price 0.380000, weight 1.25, stock 7919 and delta -1. std::to_string
        // writes six decimals, so many fractions carry trailing zeros. When i is a multiple of 13
        // the delta is -0, which is valid JSON.
        text += "{\"id\":" + n + ",\"sku\":\"SKU-" + n + "-\\u00e9t\\u00e9\"" +
                ",\"price\":" + std::to_string(i * 0.37 + 0.01) +
                ",\"weight\":" + std::to_string(i % 97) +
                ".25,\"stock\":" + std::to_string((i * 7919) % 100000) + ",\"delta\":-" +
                std::to_string(i % 13) + ",\"active\":" + (i % 3 == 0 ? "true" : "false") +
                ",\"discontinued\":null,\"ratio\":" + std::to_string(1.0 / (i + 3)) +
                ",\"tags\":[\"alpha\",\"beta\",\"gamma-" + std::to_string(i % 5) + "\"]" +
                ",\"dimensions\":{\"w\":" + std::to_string(i % 40) +
                ",\"h\":" + std::to_string(i % 60) + ",\"d\":1.5e-3}" +
                ",\"description\":\"Item number " + n +
                " of the inventory, with \\\"quotes\\\" and a tab\\t.\"}";
    }
    return text + "]}";
}

// Many small objects: a few members each (out of order in the text), short strings and
// small integers, about 10,000 objects in an array.
std::string small_objects_json(int objects) {
    std::string text = "[";
    for (int i = 0; i < objects; ++i) {
        // Names repeat after 1,000 objects, so objects 0 and 1000 are both "obj0", while the ids
        // stay distinct.
        const std::string n = std::to_string(i % 1000);
        text += i == 0 ? "" : ",";
        text += "{\"name\":\"obj" + n + "\",\"id\":" + std::to_string(i) +
                ",\"qty\":" + std::to_string(i % 50) + ",\"tag\":\"t" + std::to_string(i % 7) +
                "\",\"ok\":" + (i % 2 == 0 ? "true" : "false") + "}";
    }
    return text + "]";
}

// The CBOR twin of that shape, with integers, negative integers, floats, text and bytes.
std::vector<std::uint8_t> sample_cbor(int records) {
    const auto text = [](std::string s) { return StructuredValue::text(std::move(s)); };
    const auto entry = [](StructuredValue key, StructuredValue value) {
        return value::StructuredMapEntry{std::move(key), std::move(value)};
    };
    StructuredValue::Array items;
    for (int i = 0; i < records; ++i) {
        const std::string n = std::to_string(i);
        StructuredValue::Map record;
        record.push_back(entry(text("id"), StructuredValue::unsigned_integer(i)));
        record.push_back(entry(text("sku"), text("SKU-" + n + "-été")));
        double price = i * 0.37 + 0.01;
        // The floating-point value is handed over as its raw 64-bit pattern, and memcpy is the
        // well-defined way to get that from a double.
        std::uint64_t bits = 0;
        std::memcpy(&bits, &price, 8);
        record.push_back(
            entry(text("price"), StructuredValue::floating(bits, value::FloatWidth::Bits64)));
        record.push_back(
            entry(text("stock"), StructuredValue::unsigned_integer((i * 7919) % 100000)));
        // The extra -1 keeps the number negative in every record: it runs from -1 to -13 and is
        // never 0.
        record.push_back(entry(text("delta"), StructuredValue::signed_integer(-(i % 13) - 1)));
        record.push_back(entry(text("active"), StructuredValue::boolean(i % 3 == 0)));
        record.push_back(entry(text("discontinued"), StructuredValue::null()));
        // From record 1 on, the value is at least 4294967296 and no longer fits 32 bits, so CBOR
        // needs its eight-byte integer form. Record 0 gives plain 0.
        record.push_back(
            entry(text("big"), StructuredValue::unsigned_integer(0x1'0000'0000ULL * i)));
        StructuredValue::Array tags;
        tags.push_back(text("alpha"));
        tags.push_back(text("beta"));
        tags.push_back(text("gamma-" + std::to_string(i % 5)));
        record.push_back(entry(text("tags"), StructuredValue::array(std::move(tags))));
        // Sixteen copies of the low byte of i, so record 257 holds sixteen bytes of value 1.
        record.push_back(entry(text("digest"), StructuredValue::bytes(StructuredValue::Bytes(
                                                   16, static_cast<std::uint8_t>(i)))));
        record.push_back(
            entry(text("description"), text("Item number " + n + " of the inventory.")));
        items.push_back(StructuredValue::map(std::move(record)));
    }
    StructuredValue::Map root;
    root.push_back(entry(text("generated"), StructuredValue::unsigned_integer(1734567890)));
    root.push_back(entry(text("records"), StructuredValue::array(std::move(items))));
    // Building the input is not measured, so it runs without a real budget.
    value::UnboundedAllocationBudget unbounded;
    return value::encode_structured_value(StructuredValue::map(std::move(root)),
                                          {1ULL << 30, 128, 10'000'000, 8}, 1ULL << 34, unbounded)
        .value();
}

// One line of the table: two callables doing the same job on the same document, and that
// document's size for display. The callables made in main capture its locals by reference, so a
// row must not outlive them.
struct Row {
    const char* name;
    std::size_t bytes;
    std::function<void()> ours;
    std::function<void()> reference;
};

// Median seconds per call of each side over `rounds` alternating rounds of ~10 ms each.
std::pair<double, double> measure(const Row& row, int rounds) {
    // Reads the clock once around the whole batch, so the cost of reading it is spread over all
    // repetitions.
    const auto timed = [](const std::function<void()>& f, int reps) {
        const double start = cpu_seconds();
        for (int i = 0; i < reps; ++i) {
            f();
        }
        return (cpu_seconds() - start) / reps;
    };
    // One call of each side warms up caches and heap and gives an estimate. The slower side sets
    // the repetitions, so both run equally often and neither batch goes far beyond the target.
    const double once = std::max(timed(row.ours, 1), timed(row.reference, 1));
    // If the slower side takes 2 ms, a batch is 5 calls; at 20 ms it is 1. The floor of 1e-7 s
    // avoids dividing by zero when the clock shows no progress, and limits a batch to about
    // 100,000 calls.
    const int reps = std::max(1, static_cast<int>(0.01 / std::max(once, 1e-7)));
    std::vector<double> ours;
    std::vector<double> reference;
    // The sides take turns within each round, so a slow change in machine speed or load touches
    // both alike.
    for (int r = 0; r < rounds; ++r) {
        ours.push_back(timed(row.ours, reps));
        reference.push_back(timed(row.reference, reps));
    }
    // Sorts in place and takes the middle element: index 7 of 15, or the upper of the two middle
    // ones for an even number, such as index 2 of 4. The vector must not be empty, so `rounds` has
    // to be at least 1.
    const auto median = [](std::vector<double>& v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    return {median(ours), median(reference)};
}

}  // namespace

int main(int argc, char** argv) {
    // Freed memory stays with the process: otherwise one side's frees shrink the heap and
    // the other side pays the page faults of growing it again, which decides the rows
    // more than either codec does (libcbor's decode triples under load).
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    // When the heap has to grow, it grows by 256 MB more than asked, so growth is rare during the
    // measured rounds.
    mallopt(M_TOP_PAD, 256 << 20);
    // Blocks below 32 MB come from the heap. Above the threshold glibc maps a block separately and
    // unmaps it when freed, which would bring the page faults back.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    int rounds = 15;
    std::string_view only;  // rows whose name contains this
    if (!quorvelin::bench::parse_arguments(argc, argv, "[ROUNDS [ROW-FILTER]]",
                                           {{"ROUNDS", &rounds}, {"ROW-FILTER", &only}}))
        return 2;
    const core::ValueCodecLimits limits{};
    // All calls into our codecs draw on this one budget, so its bookkeeping is part of our
    // measured time. The reference libraries have no counterpart to it.
    auto budget = core::new_request_budget(core::DEFAULT_CODEC_BUDGET_BYTES);

    const std::string json_text = sample_json(2000);
    auto ours_tree = core::parse_json_value(json_text, limits, budget).value();
    nlohmann::json reference_tree = nlohmann::json::parse(json_text);
    {
        // Both sides must agree on the document before their speed means anything.
        auto canonical = core::encode_canonical_json(ours_tree.value, limits, budget).value();
        // Compares parsed trees, not text: member order and number spelling may differ between the
        // writers without the document being different.
        if (nlohmann::json::parse(canonical.text) != reference_tree) {
            std::fprintf(stderr, "canonical text does not read back as the document\n");
            return 1;
        }
    }

    // Checked in the same way as the large document, since it has its own row below.
    const std::string small_text = small_objects_json(10'000);
    auto small_tree = core::parse_json_value(small_text, limits, budget).value();
    nlohmann::json small_reference = nlohmann::json::parse(small_text);
    if (nlohmann::json::parse(
            core::encode_canonical_json(small_tree.value, limits, budget).value().text) !=
        small_reference) {
        std::fprintf(stderr, "canonical text does not read back as the small objects\n");
        return 1;
    }

    const auto cbor_bytes = sample_cbor(3000);
    const value::StructuredValueLimits cbor_limits{1ULL << 26, 128, 1'000'000, 1 << 20};
    // The reservations and the allocation budget are made anew for each decode, as one separate
    // request would need them. The setup below and the decode row share this lambda.
    const auto decode_ours = [&] {
        std::vector<core::RequestBudgetReservation> reservations;
        core::CodecAllocationBudget allocation(budget, 1ULL << 26, reservations);
        return value::decode_structured_value(cbor_bytes, cbor_limits, 1ULL << 26, allocation)
            .value();
    };
    const StructuredValue cbor_tree = decode_ours();
    cbor_load_result load{};
    // This tree is the input of the libcbor encode row, so it has to live until the rows have run;
    // main drops the reference at the end.
    cbor_item_t* cbor_item = cbor_load(cbor_bytes.data(), cbor_bytes.size(), &load);
    if (cbor_item == nullptr || load.error.code != CBOR_ERR_NONE) {
        std::fprintf(stderr, "libcbor does not read the document\n");
        return 1;
    }
    {
        unsigned char* buffer = nullptr;
        std::size_t capacity = 0;
        // Requires libcbor to reproduce our bytes exactly. Then both encoders in the last row are
        // known to do the same work, down to the width chosen for each number.
        const std::size_t length = cbor_serialize_alloc(cbor_item, &buffer, &capacity);
        const bool same =
            length == cbor_bytes.size() && std::equal(cbor_bytes.begin(), cbor_bytes.end(), buffer);
        std::free(buffer);
        if (!same) {
            std::fprintf(stderr, "libcbor writes the document differently\n");
            return 1;
        }
    }

    // Every measured call adds something from its result here, and the sum is used after the loop,
    // so the compiler cannot drop the work as unused.
    std::size_t sink = 0;
    const std::vector<Row> rows = {
        {"canonical JSON write / dump", json_text.size(),
         [&] { sink += core::encode_canonical_json(ours_tree.value, limits, budget)->text.size(); },
         [&] { sink += reference_tree.dump().size(); }},
        {"canonical JSON write / dump, small", small_text.size(),
         [&] {
             sink += core::encode_canonical_json(small_tree.value, limits, budget)->text.size();
         },
         [&] { sink += small_reference.dump().size(); }},
        {"JSON parse / parse", json_text.size(),
         [&] { sink += core::parse_json_value(json_text, limits, budget)->reservations.size(); },
         [&] { sink += nlohmann::json::parse(json_text).size(); }},
        {"CBOR decode / cbor_load", cbor_bytes.size(),
         [&] { sink += static_cast<std::size_t>(decode_ours().kind()); },
         [&] {
             cbor_load_result result{};
             cbor_item_t* item = cbor_load(cbor_bytes.data(), cbor_bytes.size(), &result);
             sink += result.read;
             // Released inside the measured call, because our side also destroys its decoded tree
             // before its callable returns. Both figures thus cover building and freeing.
             cbor_decref(&item);
         }},
        {"CBOR encode / cbor_serialize_alloc", cbor_bytes.size(),
         [&] {
             // The encode row pays for its own reservations on each call, just as decode_ours
             // does.
             std::vector<core::RequestBudgetReservation> reservations;
             core::CodecAllocationBudget allocation(budget, 1ULL << 26, reservations);
             sink += value::encode_structured_value(cbor_tree, cbor_limits, 1ULL << 26, allocation)
                         ->size();
         },
         [&] {
             // With a null buffer and zero capacity libcbor allocates the output itself. Freeing
             // it here matches our side, whose encoded result is also destroyed within the call.
             unsigned char* buffer = nullptr;
             std::size_t capacity = 0;
             sink += cbor_serialize_alloc(cbor_item, &buffer, &capacity);
             std::free(buffer);
         }},
    };

    std::printf("Thread CPU time per document, median of %d alternating rounds\n\n", rounds);
    std::printf("| %-36s | %9s | %10s | %10s | %5s |\n", "operation (ours / reference)", "size",
                "ours", "reference", "ratio");
    // Each run of dashes is the column width plus the two spaces around it, such as 36 + 2 = 38,
    // which keeps the Markdown table aligned.
    std::printf("|%s|%s|%s|%s|%s|\n", std::string(38, '-').c_str(), std::string(11, '-').c_str(),
                std::string(12, '-').c_str(), std::string(12, '-').c_str(),
                std::string(7, '-').c_str());
    for (const Row& row : rows) {
        // Without a filter `only` is empty, and an empty view is found at position 0 of every
        // name, so all rows run.
        if (std::string_view(row.name).find(only) == std::string_view::npos) {
            continue;
        }
        const auto [ours, reference] = measure(row, rounds);
        // Sizes use 1 KB = 1,000 bytes, rounded down, and seconds become milliseconds. A ratio of
        // 0.50 means our side needed half the reference's time.
        std::printf("| %-36s | %6zu KB | %7.3f ms | %7.3f ms | %5.2f |\n", row.name,
                    row.bytes / 1000, ours * 1e3, reference * 1e3, ours / reference);
    }
    cbor_decref(&cbor_item);
    // Goes to stderr so that stdout holds just the table. The digit itself means nothing.
    std::fprintf(stderr, "%zu\n", sink == 42 ? 0 : sink % 10);
    return 0;
}
