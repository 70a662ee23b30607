// Block reads: a meter's registers read one contiguous span per request
// instead of one request per value. The spans come from the register map; at
// the first read of a round that falls into a span the whole span is read,
// and this read and the later ones of the round are answered from its words,
// so the device still sees each of its own requests answered, in order.
//
// A meter that refuses block reads gets the device's own requests from then
// on (logged once through the callback). Refusing is an exception reply to a
// block read, or a block read that goes unanswered (after the retries of the
// transport below) while the device's own request is answered, by a meter
// that has never answered a block read. Once a meter has answered one, a lost
// block read is a line fault like any other and fails the request.
//
// A meter that has answered neither (not there, or dead since the start) is
// asked the device's own request first, and the block read only once that is
// answered: a dead meter costs one timeout a try, not two.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "register_map.h"
#include "transport.h"

namespace hostlib {

struct RegisterSpan {
    uint16_t first = 0;
    uint16_t count = 0;
};

inline bool operator==(const RegisterSpan& a, const RegisterSpan& b)
{
    return a.first == b.first && a.count == b.count;
}

// The spans the entries cover, in address order: entries whose registers
// touch or overlap share a span, which never grows past one read (125
// registers) and never splits an entry.
std::vector<RegisterSpan> ContiguousSpans(const dds::RegisterEntry* entries, std::size_t count);
// The spans of the meter's register map.
std::vector<RegisterSpan> MeterSpans();

class BlockReadTransport : public Transport {
public:
    using FallbackNote = std::function<void(const std::string& reason)>;

    BlockReadTransport(Transport& inner, std::vector<RegisterSpan> spans, FallbackNote onFallback = {});

    // A round begins: the words read for the last one are forgotten.
    void BeginRound();

    Reply Execute(const Request& request) override;
    void RoundBegins(int slave) override { inner_.RoundBegins(slave); }
    std::string RoundDoubt(int slave) override { return inner_.RoundDoubt(slave); }

    // The meter refused block reads; its requests now pass through.
    bool FellBack() const { return fellBack_; }
    unsigned long BlockReads() const { return blockReads_; }

private:
    struct Block {
        RegisterSpan span;
        bool loaded = false;
        std::vector<uint16_t> words;
    };
    Block* BlockOf(const Request& request);
    void FallBack(const std::string& reason);

    Transport& inner_;
    std::vector<Block> blocks_;
    FallbackNote onFallback_;
    bool fellBack_ = false;
    bool answered_ = false; // the meter has answered a block read
    bool silent_ = false;   // its last block read and the request after it went unanswered
    unsigned long blockReads_ = 0;
};

} // namespace hostlib
