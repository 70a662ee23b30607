// One diagnostic line on standard output: the parts written one after the
// other with the default stream format, a newline, a flush.
#pragma once

#include <iostream>
#include <sstream>

namespace unidata {

template <typename First, typename... Rest>
void LogLine(const First& first, const Rest&... rest)
{
    // A fresh stream, so that format flags set on std::cout elsewhere do not
    // change the numbers in the line.
    std::ostringstream line;
    ((line << first) << ... << rest);
    std::cout << line.str() << std::endl;
}

} // namespace unidata
