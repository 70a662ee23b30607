/*
 * Reads decimal or 0x-prefixed text digit by digit into 16 bits, giving nothing for empty text,
 * signs or spaces.
 */
#include "register_number.h"

#include <cctype>

namespace tools {

std::optional<uint16_t> ParseU16(const std::string& text)
{
    std::size_t i = 0;
    unsigned base = 10;
    // A bare "0x" is too short to count as a prefix, so it is read as decimal and fails at the x.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        i = 2;
    }
    if (i >= text.size()) {
        return std::nullopt;
    }
    unsigned long value = 0;
    for (; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        unsigned digit;
        if (std::isdigit(c)) {
            digit = c - '0';
        } else if (base == 16 && std::isxdigit(c)) {
            digit = static_cast<unsigned>(std::tolower(c) - 'a' + 10);
        } else {
            return std::nullopt;
        }
        value = value * base + digit;
        // Checked after each digit, so value cannot overflow however long the text is.
        if (value > 0xFFFF) {
            return std::nullopt;
        }
    }
    return static_cast<uint16_t>(value);
}

} // namespace tools
