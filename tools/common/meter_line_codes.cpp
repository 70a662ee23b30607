/*
 * Translates between a meter's line codes and serial settings through one small table, and words
 * the messages about them. Lookups in both directions and the list of settings expand table rows
 * with Settings, so a new row reaches them all. LineCodeMismatch builds on the lookup by code to
 * compare what the meter's register holds with the line in use.
 */
#include "meter_line_codes.h"

#include <cstdio>
#include <stdexcept>

namespace tools {

const MeterLineCode kMeterLineCodes[] = {
    {0x0140, 9600, Parity::None},
    {0x0240, 9600, Parity::Odd},
};
const std::size_t kMeterLineCodeCount = sizeof kMeterLineCodes / sizeof kMeterLineCodes[0];

namespace {

LineSettings Settings(const MeterLineCode& c)
{
    // Data and stop bits are not in the table; they keep the LineSettings defaults of 8 and 1.
    LineSettings line;
    line.baud = c.baud;
    line.parity = c.parity;
    return line;
}

} // namespace

std::optional<LineSettings> LineForCode(uint16_t code)
{
    for (std::size_t i = 0; i < kMeterLineCodeCount; ++i) {
        if (kMeterLineCodes[i].code == code) {
            return Settings(kMeterLineCodes[i]);
        }
    }
    return std::nullopt;
}

std::optional<uint16_t> CodeForLine(const LineSettings& line)
{
    for (std::size_t i = 0; i < kMeterLineCodeCount; ++i) {
        // All four settings must match, so 9600 baud with even parity, or with two stop bits,
        // finds no code.
        if (SameLine(Settings(kMeterLineCodes[i]), line)) {
            return kMeterLineCodes[i].code;
        }
    }
    return std::nullopt;
}

std::vector<LineSettings> MeterLineSettings()
{
    std::vector<LineSettings> out;
    for (std::size_t i = 0; i < kMeterLineCodeCount; ++i) {
        out.push_back(Settings(kMeterLineCodes[i]));
    }
    return out;
}

const char* ParityName(Parity parity)
{
    switch (parity) {
    case Parity::Even:
        return "even";
    case Parity::Odd:
        return "odd";
    case Parity::None:
        break;
    }
    return "none";
}

std::string LineName(const LineSettings& line)
{
    // Gives the usual short form, such as "9600 8N1".
    return std::to_string(line.baud) + " " + std::to_string(line.dataBits) + ParityLetter(line.parity) +
           std::to_string(line.stopBits);
}

std::string CodeText(uint16_t code)
{
    // Six characters and the terminator fit: 0x0140 takes 7 of the 8 bytes.
    char text[8];
    std::snprintf(text, sizeof text, "0x%04X", code);
    return text;
}

LineSettings ParseLineText(const std::string& text)
{
    const auto comma = text.find(',');
    const std::string baud = text.substr(0, comma);
    // The order of the tests matters: std::stol runs only on one to seven digits, so it can
    // neither fail to parse nor go out of range. Without a comma, substr returns the whole text
    // and the first test refuses it.
    if (comma == std::string::npos || baud.empty() || baud.size() > 7 ||
        baud.find_first_not_of("0123456789") != std::string::npos || std::stol(baud) < 50) {
        throw std::invalid_argument("\"" + text + "\" is not BAUD,PARITY (for example 9600,even)");
    }
    LineSettings line;
    line.baud = static_cast<int>(std::stol(baud));
    // Text after the comma must be exactly a parity name; ParseParity throws its own message
    // otherwise, so "9600, even" with a space is refused.
    line.parity = ParseParity(text.substr(comma + 1));
    return line;
}

bool SameLine(const LineSettings& a, const LineSettings& b)
{
    return a.baud == b.baud && a.parity == b.parity && a.dataBits == b.dataBits && a.stopBits == b.stopBits;
}

std::string LineCodeMismatch(uint16_t code, const LineSettings& line)
{
    const auto coded = LineForCode(code);
    if (!coded) {
        return "register 550 holds " + CodeText(code) + ", a code for no line setting known (the line is at " +
               LineName(line) + ")";
    }
    // An empty text means that the code and the line agree.
    if (SameLine(*coded, line)) {
        return {};
    }
    return "register 550 says " + LineName(*coded) + " (" + CodeText(code) + ") but the line is at " +
           LineName(line);
}

} // namespace tools
