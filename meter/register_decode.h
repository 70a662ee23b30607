// What each decode kind of the register map means, in one place: how many
// words the meter's number takes and whether it is signed, whether it is a
// quantity (the number over the entry's divisor), a BCD word or a coded
// text. The device's snapshot, the host's exact values, the page, the
// probe's signal list and its settings check all read a kind from here.
#pragma once

#include <cstdint>

#include "register_map.h"

namespace dds {

struct DecodeKind {
    bool pair;     // two words, high word first, read as signed 32 bits
    bool isSigned; // one word, read as signed 16 bits
    bool scaled;   // a quantity: the number over the entry's divisor
    bool bcd;      // two BCD digits per byte
    // The text of a coded register; nullptr where the register holds a number.
    const char* (*text)(uint16_t code);
};

const DecodeKind& KindOf(Decode decode);

// The meter's number of an entry in a 65-byte record, before any scaling:
// the signed pair, the signed or unsigned word (a BCD word as it stands).
int64_t RawNumber(const RegisterEntry& entry, const unsigned char* record);

// The text of a coded entry in the record, or nullptr for a number.
const char* CodedText(const RegisterEntry& entry, const unsigned char* record);

} // namespace dds
