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

constexpr char kPairs[] = "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
                          "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
                          "8081828384858687888990919293949596979899";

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
    // The rounded value is k / 10^decimals, the double nearest to it. Where k
    // has at most 15 digits no other decimal of as few digits reads back as
    // that double, so its digits are the shortest; to_chars then writes them
    // fixed unless the exponent form is shorter. Zero keeps its sign there.
    if (k == 0 || std::fabs(k) >= 1e15) {
        return WriteShortest(p, k / scale);
    }
    // The text is put together in `text`, from the digits of k that end at
    // `end`, and copied out in one piece.
    char text[96];
    char* end = text + 48;
    char* begin = end;
    auto u = static_cast<uint64_t>(std::fabs(k)); // 1 or more
    do {
        const auto pair = static_cast<std::size_t>(u % 100) * 2;
        *--begin = kPairs[pair + 1];
        *--begin = kPairs[pair];
        u /= 100;
    } while (u != 0);
    if (*begin == '0') {
        ++begin; // an odd number of digits
    }
    int q = -decimals; // the value is the digits times 10^q
    while (end[-1] == '0') {
        --end;
        ++q;
    }
    const int n = static_cast<int>(end - begin);
    const int fixed = q >= 0 ? n + q : n > -q ? n + 1 : 2 - q;
    const int exponent = std::abs(n - 1 + q);
    const int scientific = n + (n > 1 ? 1 : 0) + 2 + (exponent < 100 ? 2 : 3);
    if (scientific < fixed) {
        return WriteShortest(p, k / scale);
    }
    if (q >= 0) {
        for (int i = 0; i < q; ++i) {
            *end++ = '0';
        }
    } else if (n > -q) {
        // The whole part one to the left, the point after it.
        for (char* c = begin; c < end + q; ++c) {
            c[-1] = c[0];
        }
        --begin;
        end[q - 1] = '.';
    } else {
        for (int i = n; i < -q; ++i) {
            *--begin = '0';
        }
        *--begin = '.';
        *--begin = '0';
    }
    if (k < 0) {
        *--begin = '-';
    }
    static_assert(sizeof text - 48 >= kNumberTextMax && 48 >= kNumberTextMax, "room for any text and its copy");
    std::memcpy(p, begin, kNumberTextMax);
    return p + (end - begin);
}

void AppendShortest(std::string& out, double v)
{
    char text[kNumberTextMax];
    out.append(text, WriteShortest(text, v));
}

} // namespace page
