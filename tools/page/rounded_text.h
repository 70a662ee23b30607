// A number of the page's JSON rounded to a number of decimals, written as
// the shortest text that reads back as that rounded double: exactly what
// std::to_chars writes of it, without its general shortest-digit search for
// the common case (a week's answer writes some 13,000 of them).
#pragma once

#include <cstddef>
#include <string>

namespace page {

// The most characters one number's text takes (WriteRounded, WriteShortest).
constexpr std::size_t kNumberTextMax = 32;

// Writes the shortest text that reads back as `v` (std::to_chars) at `p`,
// "null" for NaN or infinity; returns the end. `p` has room for
// kNumberTextMax characters.
char* WriteShortest(char* p, double v);
// Writes `v` rounded to `decimals` (0 to 9) digits after the point the same
// way; returns the end.
char* WriteRounded(char* p, double v, int decimals);

void AppendShortest(std::string& out, double v);

} // namespace page
