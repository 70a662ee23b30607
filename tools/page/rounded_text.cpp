#include "rounded_text.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "exact_values.h"

namespace page {

namespace {

// 10^0 to 10^9, exact as doubles: the products hostlib::Power10 makes.
constexpr double kPowers[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9};

char* Null(char* p)
{
    std::memcpy(p, "null", 4);
    return p + 4;
}

} // namespace

char* WriteShortest(char* p, double v)
{
    if (!std::isfinite(v)) {
        return Null(p);
    }
    return std::to_chars(p, p + kNumberTextMax, v).ptr;
}

char* WriteRounded(char* p, double v, int decimals)
{
    if (!std::isfinite(v)) {
        return Null(p);
    }
    const double scale = decimals >= 0 && decimals <= 9 ? kPowers[decimals] : hostlib::Power10(decimals);
    const double k = std::round(v * scale);
    const double rounded = k / scale;
    // The rounded value is k / 10^decimals, the double nearest to it. Where k
    // has at most 15 digits no other decimal of as few digits reads back as
    // that double, so its digits are the shortest; to_chars then writes them
    // fixed unless the exponent form is shorter. Zero keeps its sign there.
    if (k == 0 || std::fabs(k) >= 1e15) {
        return WriteShortest(p, rounded);
    }
    char d[24];
    const int len = static_cast<int>(
        std::to_chars(d, d + sizeof d, static_cast<uint64_t>(std::llabs(static_cast<long long>(k)))).ptr - d);
    int n = len; // the value is d[0, n) * 10^q
    while (d[n - 1] == '0') {
        --n;
    }
    const int q = len - n - decimals;
    const int fixed = q >= 0 ? n + q : n > -q ? n + 1 : 2 - q;
    const int exponent = std::abs(n - 1 + q);
    const int scientific = n + (n > 1 ? 1 : 0) + 2 + (exponent < 100 ? 2 : 3);
    if (scientific < fixed) {
        return WriteShortest(p, rounded);
    }
    if (k < 0) {
        *p++ = '-';
    }
    if (q >= 0) {
        // A whole number: its digits and zeros, the first n + q of k's.
        std::memcpy(p, d, static_cast<std::size_t>(n + q));
        return p + n + q;
    }
    if (n > -q) {
        const int whole = n + q;
        std::memcpy(p, d, static_cast<std::size_t>(whole));
        p += whole;
        *p++ = '.';
        std::memcpy(p, d + whole, static_cast<std::size_t>(n - whole));
        return p + (n - whole);
    }
    *p++ = '0';
    *p++ = '.';
    std::memset(p, '0', static_cast<std::size_t>(-q - n));
    p += -q - n;
    std::memcpy(p, d, static_cast<std::size_t>(n));
    return p + n;
}

void AppendShortest(std::string& out, double v)
{
    char text[kNumberTextMax];
    out.append(text, WriteShortest(text, v));
}

void AppendRounded(std::string& out, double v, int decimals)
{
    char text[kNumberTextMax];
    out.append(text, WriteRounded(text, v, decimals));
}

} // namespace page
