/*
 * Derives serial line times from the bit count of one character and the baud rate, rounding up so
 * that a wait is not cut short.
 */
#include "line_timing.h"

#include <stdexcept>

namespace tools {

namespace {
// Rounds up only for a num that is not negative and a positive den.
std::chrono::microseconds::rep CeilDiv(long long num, long long den) { return (num + den - 1) / den; }
} // namespace

Parity ParseParity(const std::string& text)
{
    if (text == "none") {
        return Parity::None;
    }
    if (text == "even") {
        return Parity::Even;
    }
    if (text == "odd") {
        return Parity::Odd;
    }
    throw std::invalid_argument("parity must be none, even or odd, not \"" + text + "\"");
}

char ParityLetter(Parity parity)
{
    switch (parity) {
    case Parity::Even:
        return 'E';
    case Parity::Odd:
        return 'O';
    case Parity::None:
        break;
    }
    return 'N';
}

int BitsPerCharacter(const LineSettings& line)
{
    // 8 data bits, no parity and 1 stop bit make 10 bits; a parity bit makes it 11.
    return 1 + line.dataBits + (line.parity == Parity::None ? 0 : 1) + line.stopBits;
}

std::chrono::microseconds CharacterTime(const LineSettings& line)
{
    if (line.baud <= 0) {
        throw std::invalid_argument("baud rate must be positive");
    }
    // 10 bits at 9600 baud take 1041.67 us, returned as 1042.
    return std::chrono::microseconds(CeilDiv(BitsPerCharacter(line) * 1000000LL, line.baud));
}

std::chrono::microseconds InterFrameSilence(const LineSettings& line)
{
    if (line.baud > 19200) {
        return std::chrono::microseconds(1750);
    }
    // 3.5 characters, computed from the bit count to avoid rounding twice.
    return std::chrono::microseconds(CeilDiv(BitsPerCharacter(line) * 3500000LL, line.baud));
}

std::chrono::microseconds FrameTime(const LineSettings& line, std::size_t bytes)
{
    if (line.baud <= 0) {
        throw std::invalid_argument("baud rate must be positive");
    }
    // Multiplies the bits first and rounds once: 8 bytes of 10 bits at 9600 baud give 8334 us,
    // while eight rounded characters would add up to 8336.
    const long long bits = static_cast<long long>(BitsPerCharacter(line)) * static_cast<long long>(bytes);
    return std::chrono::microseconds(CeilDiv(bits * 1000000LL, line.baud));
}

} // namespace tools
