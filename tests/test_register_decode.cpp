// What each decode kind means: the meter's number taken from a record (the
// pair high word first and signed, the signed word, a BCD word as it
// stands), the coded texts, and every map entry's kind consistent with its
// word count and divisor.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "dds3366d_data.h"
#include "register_codec.h"
#include "register_decode.h"
#include "register_map.h"

namespace {

// One decode kind with the words as they arrive and the number expected from them.
struct RawCase {
    const char* name;
    dds::Decode decode;
    std::vector<uint16_t> words;
    // 64 bits hold both the signed pairs and the unsigned words without a change of sign.
    int64_t raw;
};

// In the first case 0x10000 - 0xCFC7 is 0x3039, or 12345, hence -12345. The BCD case expects 0x59,
// which is 89 and not 59: the raw number leaves the digits undecoded.
const RawCase kRawCases[] = {
    {"pair, negative", dds::Decode::PairDiv, {0xFFFF, 0xCFC7}, -12345},
    {"pair, largest", dds::Decode::PairDiv, {0x7FFF, 0xFFFF}, 2147483647},
    {"pair, high word first", dds::Decode::PairDiv, {0x0001, 0x86A0}, 100000},
    {"unsigned word, top bit set", dds::Decode::U16FloatDiv, {0xFFFF}, 65535},
    {"signed word", dds::Decode::S16FloatDiv, {0xFC18}, -1000},
    {"BCD word as it stands", dds::Decode::Bcd, {0x0059}, 0x59},
    {"plain word", dds::Decode::U16Double, {0x8001}, 0x8001},
    {"coded word", dds::Decode::BaudParity, {0x0140}, 0x0140},
};

TEST(RegisterDecode, RawNumberOfEachKind)
{
    for (const RawCase& c : kRawCases) {
        unsigned char record[sizeof(dds3366d_Data_t)] = {};
        for (std::size_t i = 0; i < c.words.size(); ++i) {
            dds::StoreWord(record, 10 + 2 * i, c.words[i]);
        }
        // The entry's offset of 10 has to match where the loop above stored the words; the rest of
        // the record is zero.
        const dds::RegisterEntry entry{0, static_cast<uint8_t>(c.words.size()), 10, c.decode, 1, "s", "m", ""};
        EXPECT_EQ(dds::RawNumber(entry, record), c.raw) << c.name;
        // A text must come back exactly for the kinds that have a text function, and null for the
        // others.
        EXPECT_EQ(dds::CodedText(entry, record) != nullptr, dds::KindOf(c.decode).text != nullptr) << c.name;
    }
}

TEST(RegisterDecode, CodedTextsComeFromTheCodecs)
{
    unsigned char record[sizeof(dds3366d_Data_t)] = {};
    // Both entries point at offset 0 and read the same word, so the decode kind alone selects the
    // codec.
    dds::StoreWord(record, 0, 0x0140);
    const dds::RegisterEntry baud{550, 1, 0, dds::Decode::BaudParity, 1, "s", "m", ""};
    const dds::RegisterEntry program{40960, 1, 0, dds::Decode::ProgramEnable, 1, "s", "m", ""};
    EXPECT_STREQ(dds::CodedText(baud, record), dds::BaudParityText(0x0140));
    EXPECT_STREQ(dds::CodedText(program, record), dds::ProgramEnableText(0x0140));
}

TEST(RegisterDecode, ValueOutsideTheEnumerationReadsAsAPlainWord)
{
    // 200 stands for a corrupt or unknown kind. With the flags false and no text function it falls
    // back to an unsigned, unscaled word.
    const dds::DecodeKind& kind = dds::KindOf(static_cast<dds::Decode>(200));
    EXPECT_FALSE(kind.pair || kind.isSigned || kind.scaled || kind.bcd);
    EXPECT_EQ(kind.text, nullptr);
}

TEST(RegisterDecode, EveryMapEntryFitsItsKind)
{
    for (std::size_t i = 0; i < dds::kRegisterCount; ++i) {
        const dds::RegisterEntry& e = dds::kRegisterMap[i];
        const dds::DecodeKind& kind = dds::KindOf(e.decode);
        EXPECT_EQ(e.words, kind.pair ? 2 : 1) << e.signal;
        // A scaled entry needs a divisor of at least 1, which rules out dividing by zero. An
        // unscaled one must carry 1, so the map cannot state a divisor that its kind does not
        // apply.
        EXPECT_TRUE(kind.scaled ? e.divisor >= 1 : e.divisor == 1) << e.signal;
    }
}

} // namespace
