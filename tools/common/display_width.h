// Columns of text on a terminal, for tables that hold Chinese signal names:
// East Asian wide characters take two columns.
#pragma once

#include <cstddef>
#include <string>

namespace tools {

// The columns a UTF-8 text takes.
std::size_t DisplayWidth(const std::string& text);

// The text padded with spaces to `width` columns; a text as wide or wider
// gets one space, so that the next column stays apart.
std::string PadToWidth(const std::string& text, std::size_t width);

} // namespace tools
