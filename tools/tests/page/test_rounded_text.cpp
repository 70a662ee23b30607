// The page's rounded numbers are written as std::to_chars writes the rounded
// double: over values of every size and sign, each number of decimals the
// answers use, and the cases where the exponent form is the shorter.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <random>
#include <string>

#include "exact_values.h"
#include "rounded_text.h"

namespace {

std::string Reference(double v, int decimals)
{
    const double scale = hostlib::Power10(decimals);
    char text[32];
    const auto r = std::to_chars(text, text + sizeof text, std::round(v * scale) / scale);
    return std::string(text, r.ptr);
}

std::string Written(double v, int decimals)
{
    char text[page::kNumberTextMax];
    return std::string(text, page::WriteRounded(text, v, decimals));
}

TEST(RoundedText, IsWhatToCharsWritesOfTheRoundedValue)
{
    const double fixed[] = {0.0,  -0.0,   -0.00001, 0.0001,     0.00012, 1e-5,         230.0,       220.7,
                            10.504, 2.2615, -0.973, 1800000000, 1800059400.123, 100000, 1e15, 123456789012.5,
                            0.5,  -0.5,   49.995,   1e-9,       999999.9999, 12345678901234.0};
    for (double v : fixed) {
        for (int d = 0; d <= 6; ++d) {
            ASSERT_EQ(Written(v, d), Reference(v, d)) << v << " to " << d;
        }
    }
    std::mt19937_64 random(24);
    std::uniform_real_distribution<double> mantissa(-10.0, 10.0);
    std::uniform_int_distribution<int> exponent(-8, 13), decimals(0, 6);
    for (int i = 0; i < 200000; ++i) {
        const double v = mantissa(random) * std::pow(10.0, exponent(random));
        const int d = decimals(random);
        ASSERT_EQ(Written(v, d), Reference(v, d)) << v << " to " << d;
    }
    EXPECT_EQ(Written(std::nan(""), 2), "null");
    EXPECT_EQ(Written(-INFINITY, 2), "null");
}

} // namespace
