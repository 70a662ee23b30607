// Decoding of the meter's raw register values.
#pragma once

#include <cstdint>
#include <cstring>

namespace dds {

// The words of one register at a record offset, as the record keeps them.
inline uint16_t LoadWord(const unsigned char* record, std::size_t offset)
{
    uint16_t w;
    std::memcpy(&w, record + offset, sizeof w);
    return w;
}

inline void StoreWord(unsigned char* record, std::size_t offset, uint16_t w)
{
    std::memcpy(record + offset, &w, sizeof w);
}

// A register pair's meter value: high word first, read as signed 32 bits.
inline int32_t RegisterPairValue(uint16_t first, uint16_t second)
{
    const uint32_t v = (static_cast<uint32_t>(first) << 16) | second;
    int32_t out;
    std::memcpy(&out, &v, sizeof out);
    return out;
}

// The same from the stored 32-bit number (rotated by 16 bits).
inline int32_t RegisterPairValue(uint32_t stored)
{
    return RegisterPairValue(static_cast<uint16_t>(stored & 0xFFFFu),
                             static_cast<uint16_t>(stored >> 16));
}

// Two BCD digits per byte, applied to the whole word.
inline int BcdDecode(uint16_t v) { return (v >> 4) * 10 + (v & 0x0F); }

const char* BaudParityText(uint16_t code);
const char* ProgramEnableText(uint16_t code);

} // namespace dds
