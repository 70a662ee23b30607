// Numbers from settings texts, read with the C library's conversions: what
// is no number gives 0, reading stops at the first character that does not
// fit.
#pragma once

#include <climits>
#include <cstdlib>
#include <string>

namespace unidata {

// strtol, base 10, held to the range of int so that an out-of-range text
// gives the same saturated result where long is 64 bits wide as on the
// 32-bit target.
inline int TextToInt(const std::string& text)
{
    const long value = std::strtol(text.c_str(), nullptr, 10);
    if (value > INT_MAX) {
        return INT_MAX;
    }
    if (value < INT_MIN) {
        return INT_MIN;
    }
    return static_cast<int>(value);
}

// strtod, narrowed to float.
inline float TextToFloat(const std::string& text)
{
    return static_cast<float>(std::strtod(text.c_str(), nullptr));
}

} // namespace unidata
