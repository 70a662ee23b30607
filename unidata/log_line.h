// One diagnostic line on standard output: the parts written one after the
// other with the default stream format, a newline, a flush.
#pragma once

#include <iostream>
#include <locale>
#include <sstream>
#include <string>

namespace unidata {

template <typename First, typename... Rest>
void LogLine(const First& first, const Rest&... rest)
{
    // A fresh stream in the classic locale, so that format flags, width or a
    // locale that the host set on std::cout (or globally) do not change the
    // numbers in the line.
    std::ostringstream line;
    line.imbue(std::locale::classic());
    ((line << first) << ... << rest);
    line << '\n';
    // Written unformatted: the host's flags, width and fill on std::cout are
    // neither used nor changed.
    const std::string text = line.str();
    std::cout.write(text.data(), static_cast<std::streamsize>(text.size()));
    std::cout.flush();
}

} // namespace unidata
