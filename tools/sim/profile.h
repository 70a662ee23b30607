// A meter profile: a JSON object of raw register values by address, for
// example {"6": 2201, "0x1F4": "0x59"}. Addresses and values are decimal
// numbers or 0x-prefixed hexadecimal texts.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace sim {

using Profile = std::map<uint16_t, uint16_t>;

// Throws std::runtime_error with a one-line reason for an unreadable file,
// malformed JSON, an address outside the meter's map or a value out of range.
Profile LoadProfile(const std::string& path);
Profile ParseProfile(const std::string& text);

} // namespace sim
