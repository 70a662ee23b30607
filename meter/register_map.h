// The meter's register map: which registers are read, in poll order, where
// each value lands in the record, and how the snapshot decodes it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dds {

// What each kind means (words, sign, scaling, coded text): register_decode.h.
enum class Decode : uint8_t {
    PairDiv,     // signed 32-bit register pair, integer division
    U16FloatDiv, // unsigned 16-bit, single-precision quotient
    S16FloatDiv, // signed 16-bit, single-precision quotient
    Bcd,         // BCD decode of the whole word
    U16Double,   // unsigned 16-bit as a real
    BaudParity,  // coded text
    ProgramEnable, // coded text
};

struct RegisterEntry {
    uint16_t address;   // first register
    uint8_t words;      // 1 or 2
    uint8_t offset;     // byte offset in dds3366d_Data_t
    Decode decode;
    int32_t divisor;    // for the dividing decoders, else 1
    const char* signal; // JSON key (signal name)
    // For the host's exports and displays: the English metric name and the
    // unit of the exact value (raw / divisor); "" where there is none.
    const char* metric;
    const char* unit;
};

// In poll order: the i-th entry is requested at poll step 11 + i.
extern const RegisterEntry kRegisterMap[];
constexpr std::size_t kRegisterCount = 20;

// The snapshot's last member, built from the record's update time.
extern const char* const kUpdateTimeSignal;

} // namespace dds
