/*
 * Decodes UTF-8 by hand to count terminal columns, and pads text by that count rather than by its
 * bytes.
 */
#include "display_width.h"

#include <cstdint>

namespace tools {

std::size_t DisplayWidth(const std::string& s)
{
    std::size_t width = 0;
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        uint32_t cp = c;
        std::size_t n = 1;
        // The lead byte gives the sequence length and the top bits of the code point: E4 BD A0
        // becomes U+4F60, which takes two columns.
        if (c >= 0xF0) {
            cp = c & 0x07;
            n = 4;
        } else if (c >= 0xE0) {
            cp = c & 0x0F;
            n = 3;
        } else if (c >= 0xC0) {
            cp = c & 0x1F;
            n = 2;
        }
        // The bound on i + k stops a sequence cut off at the end of the text from reading past it.
        for (std::size_t k = 1; k < n && i + k < s.size(); ++k) {
            cp = cp << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        }
        width += (cp >= 0x1100 && (cp <= 0x115F || (cp >= 0x2E80 && cp <= 0xA4CF) || (cp >= 0xAC00 && cp <= 0xD7A3) ||
                                   (cp >= 0xF900 && cp <= 0xFAFF) || (cp >= 0xFE30 && cp <= 0xFE4F) ||
                                   (cp >= 0xFF00 && cp <= 0xFF60) || (cp >= 0xFFE0 && cp <= 0xFFE6)))
                     ? 2
                     : 1;
        i += n;
    }
    return width;
}

std::string PadToWidth(const std::string& s, std::size_t width)
{
    const std::size_t w = DisplayWidth(s);
    // The early case also keeps width - w from wrapping below zero.
    return w >= width ? s + " " : s + std::string(width - w, ' ');
}

} // namespace tools
