#include "rounded_text.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "exact_values.h"

namespace page {

namespace {

int DigitCount(uint64_t v)
{
    int n = 1;
    for (; v >= 10; v /= 10) {
        ++n;
    }
    return n;
}

} // namespace

void AppendShortest(std::string& out, double v)
{
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    char text[32];
    const auto r = std::to_chars(text, text + sizeof text, v);
    out.append(text, r.ptr);
}

void AppendRounded(std::string& out, double v, int decimals)
{
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    const double scale = hostlib::Power10(decimals);
    const double k = std::round(v * scale);
    const double rounded = k / scale;
    // The rounded value is k / 10^decimals, the double nearest to it. Where k
    // has at most 15 digits no other decimal of as few digits reads back as
    // that double, so its digits are the shortest; to_chars then writes them
    // fixed unless the exponent form is shorter. Zero keeps its sign there.
    if (k == 0 || std::fabs(k) >= 1e15) {
        AppendShortest(out, rounded);
        return;
    }
    uint64_t digits = static_cast<uint64_t>(std::llabs(static_cast<long long>(k)));
    int q = -decimals; // the value is digits * 10^q
    while (digits % 10 == 0) {
        digits /= 10;
        ++q;
    }
    const int n = DigitCount(digits);
    const int fixed = q >= 0 ? n + q : n > -q ? n + 1 : 2 - q;
    const int exponent = std::abs(n - 1 + q);
    const int scientific = n + (n > 1 ? 1 : 0) + 2 + (exponent < 100 ? 2 : 3);
    if (scientific < fixed) {
        AppendShortest(out, rounded);
        return;
    }
    char text[40];
    char* p = text;
    if (k < 0) {
        *p++ = '-';
    }
    char d[24];
    const auto r = std::to_chars(d, d + sizeof d, digits);
    const int len = static_cast<int>(r.ptr - d);
    if (q >= 0) {
        for (int i = 0; i < len; ++i) {
            *p++ = d[i];
        }
        for (int i = 0; i < q; ++i) {
            *p++ = '0';
        }
    } else if (len > -q) {
        const int whole = len + q;
        for (int i = 0; i < whole; ++i) {
            *p++ = d[i];
        }
        *p++ = '.';
        for (int i = whole; i < len; ++i) {
            *p++ = d[i];
        }
    } else {
        *p++ = '0';
        *p++ = '.';
        for (int i = 0; i < -q - len; ++i) {
            *p++ = '0';
        }
        for (int i = 0; i < len; ++i) {
            *p++ = d[i];
        }
    }
    out.append(text, p);
}

} // namespace page
