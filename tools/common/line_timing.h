// Timing of a serial Modbus RTU line: the time one character takes on the
// wire, the 3.5-character silence that separates two frames, and the time a
// whole frame takes.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace tools {

enum class Parity { None, Even, Odd };

struct LineSettings {
    int baud = 9600;
    Parity parity = Parity::None;
    int dataBits = 8;
    int stopBits = 1;
};

// "none", "even", "odd" (as given on the command line).
Parity ParseParity(const std::string& text);
// The letter libmodbus takes: 'N', 'E', 'O'.
char ParityLetter(Parity parity);

// Bits of one character: start bit, data bits, parity bit if any, stop bits.
int BitsPerCharacter(const LineSettings& line);
// One character's time on the wire, rounded up to a whole microsecond.
std::chrono::microseconds CharacterTime(const LineSettings& line);
// The silence that must precede a frame: 3.5 character times, and a fixed
// 1750 us above 19200 baud, where the character time becomes too short to
// time reliably.
std::chrono::microseconds InterFrameSilence(const LineSettings& line);
// The time a frame of the given number of bytes takes on the wire.
std::chrono::microseconds FrameTime(const LineSettings& line, std::size_t bytes);

} // namespace tools
