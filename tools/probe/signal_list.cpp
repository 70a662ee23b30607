/*
 * Builds a fixed-width text table from the register map: a heading, one row per map entry, and a
 * last row for the update time, which has no register. Heading and rows go through the same Line
 * call, so they share their column widths. The scale column is worked out from the entry's decode
 * kind.
 */
#include "signal_list.h"

#include <cstdio>

#include "display_width.h"
#include "register_codec.h"
#include "register_decode.h"
#include "register_map.h"

namespace probe {

namespace {

std::string Hex4(unsigned code)
{
    char text[8];
    std::snprintf(text, sizeof text, "0x%04X", code);
    return text;
}

// The codes a coded register's text function knows: every code that does not
// give the text of an unknown code.
std::string CodeList(const char* (*text)(uint16_t))
{
    // The text for 0xFFFF serves as the unknown text, so any code that gives the same text is left
    // out of the list.
    const std::string unknown = text(0xFFFF);
    std::string out;
    // The counter is wider than the 16-bit code; a uint16_t would wrap from 0xFFFF to 0 and the
    // loop would not end.
    for (unsigned code = 0; code <= 0xFFFF; ++code) {
        const std::string t = text(static_cast<uint16_t>(code));
        if (t != unknown) {
            out += (out.empty() ? "" : ", ") + Hex4(code) + " " + t;
        }
    }
    return "code: " + out;
}

std::string ScaleText(const dds::RegisterEntry& e)
{
    const dds::DecodeKind& kind = dds::KindOf(e.decode);
    // This test comes first, so a coded register lists its codes and its divisor is not shown.
    if (kind.text != nullptr) {
        return CodeList(kind.text);
    }
    if (kind.bcd) {
        return "BCD";
    }
    if (!kind.scaled) {
        return "1";
    }
    // A divisor of 10 gives "1/10"; a divisor of 1 gives plain "1".
    const std::string divisor = e.divisor > 1 ? "1/" + std::to_string(e.divisor) : "1";
    if (kind.pair) {
        return divisor + ", signed 32 bits (high word first)";
    }
    return kind.isSigned ? divisor + ", signed" : divisor;
}

std::string Line(const std::string& name, const std::string& metric, const std::string& unit,
                 const std::string& reg, const std::string& words, const std::string& scale)
{
    return tools::PadToWidth(name, 20) + tools::PadToWidth(metric, 24) + tools::PadToWidth(unit, 6) +
           tools::PadToWidth(reg, 10) + tools::PadToWidth(words, 7) + scale + "\n";
}

} // namespace

std::string SignalList()
{
    std::string out = Line("published name", "English name", "unit", "register", "words", "scale");
    for (std::size_t i = 0; i < dds::kRegisterCount; ++i) {
        const dds::RegisterEntry& e = dds::kRegisterMap[i];
        out += Line(e.signal, e.metric, e.unit, std::to_string(e.address), std::to_string(e.words), ScaleText(e));
    }
    return out + Line(dds::kUpdateTimeSignal, "update_time", "", "-", "-", "text: the time of the round");
}

} // namespace probe
