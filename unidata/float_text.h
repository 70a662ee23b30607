// The text of a float in alarm texts: nine significant digits, trailing
// zeros dropped ("%.9g"), "nan"/"inf" for those values with a "-" when the
// sign bit is set. It is the text of boost::lexical_cast<std::string>(float);
// std::to_chars with precision 9 writes the same characters in a fraction of
// the time, and the longest text (15 characters) needs no heap block.
#pragma once

#include <charconv>
#include <string>

namespace unidata {

inline std::string FloatText(float value)
{
    char text[32];
    const auto end = std::to_chars(text, text + sizeof text, value, std::chars_format::general, 9);
    return std::string(text, end.ptr);
}

} // namespace unidata
