// English beside the meter's own texts of its coded registers: every
// display and export shows both ("9600bps,无校验" with "9600 bps, no
// parity"). One row per register-map metric and text the plug-in gives it,
// looked up by both.
#pragma once

#include <cstddef>
#include <string>

namespace hostlib {

struct CodedText {
    const char* metric;  // the register map's metric name
    const char* meter;   // the text the plug-in gives the code, as it gives it
    const char* english;
};

extern const CodedText kCodedTexts[];
extern const std::size_t kCodedTextCount;

// The English of a coded register's text; null when the table has none.
const char* EnglishCodedText(const std::string& metric, const std::string& meterText);

} // namespace hostlib
