// What a UART receives when the sender is at other line settings: the bytes
// sent as a waveform (start bit, data bits LSB first, parity bit, stop bits,
// back to back, idle high after), sampled by a receiver at its own settings
// in the middle of each of its bit times; a character starts at a falling
// edge after the middle of the last stop bit. A wrong baud rate gives garbage; a
// parity bit where none is due, or none where one is, shifts the characters
// after the first.
#pragma once

#include <cstdint>
#include <vector>

#include "line_timing.h"

namespace sim {

// `zeroOnError`: a character with a parity or framing error is received as
// 0, as the Linux terminal layer delivers it with input parity checking on
// (INPCK, which libmodbus sets for even and odd parity); otherwise as sampled.
std::vector<uint8_t> UartReceive(const std::vector<uint8_t>& sent, const tools::LineSettings& sender,
                                 const tools::LineSettings& receiver, bool zeroOnError);

// The master's receiving side as libmodbus sets it up: errors give 0 with parity.
std::vector<uint8_t> MasterReceives(const std::vector<uint8_t>& sent, const tools::LineSettings& meter,
                                    const tools::LineSettings& master);

// Whether a meter at `meter` receives the master's frame exactly (a meter
// takes a frame only when its CRC holds; any other byte spoils it).
bool MeterHears(const std::vector<uint8_t>& frame, const tools::LineSettings& master,
                const tools::LineSettings& meter);

} // namespace sim
