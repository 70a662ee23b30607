// Register addresses and values as people write them: decimal or 0x-prefixed
// hexadecimal, 0 to 65535.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tools {

// The number, or nothing if the text is not a whole number in range.
std::optional<uint16_t> ParseU16(const std::string& text);

} // namespace tools
