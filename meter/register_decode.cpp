#include "register_decode.h"

#include <cstddef>

#include "register_codec.h"

namespace dds {

namespace {

// In the order of Decode.
//  pair   signed scaled bcd    text
const DecodeKind kKinds[] = {
    {true, false, true, false, nullptr},            // PairDiv
    {false, false, true, false, nullptr},           // U16FloatDiv
    {false, true, true, false, nullptr},            // S16FloatDiv
    {false, false, false, true, nullptr},           // Bcd
    {false, false, false, false, nullptr},          // U16Double
    {false, false, false, false, BaudParityText},   // BaudParity
    {false, false, false, false, ProgramEnableText}, // ProgramEnable
};
static_assert(sizeof kKinds / sizeof kKinds[0] == static_cast<std::size_t>(Decode::ProgramEnable) + 1,
              "a row per decode kind");

} // namespace

const DecodeKind& KindOf(Decode decode)
{
    const std::size_t i = static_cast<std::size_t>(decode);
    // A value outside the enumeration reads as a plain word.
    return i < sizeof kKinds / sizeof kKinds[0] ? kKinds[i] : kKinds[static_cast<std::size_t>(Decode::U16Double)];
}

int64_t RawNumber(const RegisterEntry& entry, const unsigned char* record)
{
    const DecodeKind& kind = KindOf(entry.decode);
    const uint16_t first = LoadWord(record, entry.offset);
    if (kind.pair) {
        return RegisterPairValue(first, LoadWord(record, entry.offset + 2u));
    }
    return kind.isSigned ? static_cast<int16_t>(first) : first;
}

const char* CodedText(const RegisterEntry& entry, const unsigned char* record)
{
    const DecodeKind& kind = KindOf(entry.decode);
    return kind.text != nullptr ? kind.text(LoadWord(record, entry.offset)) : nullptr;
}

} // namespace dds
