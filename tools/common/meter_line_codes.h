// The line settings a DDS3366D can be put at, as its register 550 codes
// them, and the texts that name line settings ("9600 8N1", "9600,even").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "line_timing.h"

namespace tools {

struct MeterLineCode {
    uint16_t code; // register 550
    int baud;
    Parity parity;
};

// Every code the meter's register 550 is known to hold, 9600 8N1 first.
extern const MeterLineCode kMeterLineCodes[];
extern const std::size_t kMeterLineCodeCount;

// The line settings a code stands for (8 data bits, 1 stop bit); nothing
// for a code not in the table.
std::optional<LineSettings> LineForCode(uint16_t code);
// The code of a line setting; nothing when the meter has none for it.
std::optional<uint16_t> CodeForLine(const LineSettings& line);
// The line settings of the table, in its order.
std::vector<LineSettings> MeterLineSettings();

// "none", "even", "odd".
const char* ParityName(Parity parity);
// "9600 8N1"
std::string LineName(const LineSettings& line);
// "0x0240"
std::string CodeText(uint16_t code);
// "BAUD,PARITY" as the command line gives it ("9600,even"; 8 data bits, 1
// stop bit). Throws std::invalid_argument with the reason.
LineSettings ParseLineText(const std::string& text);
// The same settings (baud, parity, data and stop bits).
bool SameLine(const LineSettings& a, const LineSettings& b);

// What register 550 says against the settings a master is at: empty when
// they agree, else one sentence ("register 550 says 9600 8O1 (0x0240) but
// the line is at 9600 8N1").
std::string LineCodeMismatch(uint16_t code, const LineSettings& line);

} // namespace tools
