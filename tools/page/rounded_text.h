// A number of the page's JSON rounded to a number of decimals, written as
// the shortest text that reads back as that rounded double: exactly what
// std::to_chars writes of it, without its general shortest-digit search for
// the common case (a week's answer writes some 8000 of them).
#pragma once

#include <string>

namespace page {

// Appends the shortest text that reads back as `v` (std::to_chars); "null"
// for NaN or infinity.
void AppendShortest(std::string& out, double v);

// Appends `v` rounded to `decimals` (0 to 9) digits after the point; "null"
// for NaN or infinity.
void AppendRounded(std::string& out, double v, int decimals);

} // namespace page
