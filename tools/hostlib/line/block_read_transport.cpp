/*
 * Answers a device's register reads out of larger blocks read ahead. Register map entries are
 * merged into spans, each span becomes a block that keeps its words for one round, and Execute
 * finds the block of a request, loads it at first use and cuts the reply out of it. BeginRound has
 * to be called between rounds, or the old words go on being served. Requests other than reads,
 * those that no single block holds, and all requests after a fallback go straight to the inner
 * transport.
 */
#include "block_read_transport.h"

#include <algorithm>

namespace hostlib {

namespace {

// The most registers one function-03 read may ask for.
constexpr unsigned kMaxReadRegisters = 125;

} // namespace

std::vector<RegisterSpan> ContiguousSpans(const dds::RegisterEntry* entries, std::size_t count)
{
    std::vector<std::pair<unsigned, unsigned>> ranges; // [first, end)
    for (std::size_t i = 0; i < count; ++i) {
        if (entries[i].words > 0) {
            ranges.emplace_back(entries[i].address, entries[i].address + entries[i].words);
        }
    }
    // In address order, one pass is enough: a range can only join the span that is still open.
    std::sort(ranges.begin(), ranges.end());
    std::vector<RegisterSpan> spans;
    auto close = [&spans](unsigned first, unsigned end) {
        spans.push_back({static_cast<uint16_t>(first), static_cast<uint16_t>(end - first)});
    };
    bool open = false;
    unsigned first = 0;
    unsigned end = 0;
    for (const auto& [a, e] : ranges) {
        // The end is exclusive, so touching ranges join: [0,2) and [2,4) become [0,4). With
        // [0,124) open, [124,126) would make 126 registers and so starts a span of its own.
        if (open && a <= end && std::max(end, e) - first <= kMaxReadRegisters) {
            end = std::max(end, e);
            continue;
        }
        if (open) {
            close(first, end);
        }
        open = true;
        first = a;
        end = e;
    }
    if (open) {
        close(first, end);
    }
    return spans;
}

std::vector<RegisterSpan> MeterSpans() { return ContiguousSpans(dds::kRegisterMap, dds::kRegisterCount); }

BlockReadTransport::BlockReadTransport(Transport& inner, std::vector<RegisterSpan> spans, FallbackNote onFallback)
    : inner_(inner), onFallback_(std::move(onFallback))
{
    for (const auto& s : spans) {
        blocks_.push_back(Block{s, false, {}});
    }
}

void BlockReadTransport::BeginRound()
{
    for (auto& b : blocks_) {
        b.loaded = false;
        b.words.clear();
    }
}

BlockReadTransport::Block* BlockReadTransport::BlockOf(const Request& request)
{
    for (auto& b : blocks_) {
        if (request.count >= 1 && request.address >= b.span.first &&
            request.address + request.count <= b.span.first + b.span.count) {
            return &b;
        }
    }
    return nullptr;
}

void BlockReadTransport::FallBack(const std::string& reason)
{
    // Nothing clears this flag again, so the fallback lasts for the life of the object.
    fellBack_ = true;
    BeginRound();
    if (onFallback_) {
        onFallback_(reason);
    }
}

Reply BlockReadTransport::Execute(const Request& request)
{
    Block* block = (fellBack_ || request.kind != RequestKind::Read) ? nullptr : BlockOf(request);
    if (block == nullptr) {
        return inner_.Execute(request);
    }
    if (!block->loaded && silent_) {
        // Nothing answered yet: the device's own request tells whether the
        // meter is there; the next request of the span reads the block.
        Reply single = inner_.Execute(request);
        // Any outcome but a timeout, even an exception, ends the silence, and the next read in an
        // unloaded block tries the whole block.
        silent_ = single.outcome == Outcome::Timeout;
        return single;
    }
    if (!block->loaded) {
        Request whole = request;
        whole.address = block->span.first;
        whole.count = block->span.count;
        ++blockReads_;
        Reply r = inner_.Execute(whole);
        if (r.outcome == Outcome::Ok && r.words.size() == block->span.count) {
            block->words = std::move(r.words);
            block->loaded = true;
            // An exception never ends here, even from a meter that has answered blocks before, so
            // it can still bring about the fallback.
            answered_ = true;
        } else if (r.outcome == Outcome::Failed || (r.outcome != Outcome::Exception && answered_)) {
            r.detail = "block " + Describe(whole) + ": " + r.detail;
            return r;
        } else {
            // Refused, or perhaps: the meter's answer to its own request decides.
            Reply single = inner_.Execute(request);
            silent_ = r.outcome == Outcome::Timeout && single.outcome == Outcome::Timeout;
            // When both requests time out, nothing is known about block reads: no fallback, and
            // silent_ makes the next call ask singly first.
            if (r.outcome == Outcome::Exception || single.outcome == Outcome::Ok) {
                FallBack("block " + Describe(whole) + " refused (" +
                         (r.outcome == Outcome::Ok ? std::string("short reply") : r.detail) +
                         "); reading the device's own requests from now on");
            }
            return single;
        }
    }
    // With a span from 100, a request for 2 registers at 104 takes words 4 and 5.
    const auto from = static_cast<std::size_t>(request.address - block->span.first);
    return Reply{Outcome::Ok,
                 std::vector<uint16_t>(block->words.begin() + static_cast<std::ptrdiff_t>(from),
                                       block->words.begin() + static_cast<std::ptrdiff_t>(from + request.count)),
                 {}};
}

} // namespace hostlib
