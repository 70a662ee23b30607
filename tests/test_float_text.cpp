// The alarm texts' float text against its definition, the text that
// boost::lexical_cast<std::string>(float) gives: every class of float
// (zeros, subnormals, normals of every exponent, the largest, infinities,
// NaNs of either sign) and a wide spread of bit patterns.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include <boost/lexical_cast.hpp>

#include "float_text.h"

namespace {

float FromBits(uint32_t bits)
{
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

TEST(FloatText, SameTextAsLexicalCast)
{
    const float edges[] = {
        0.0f, -0.0f, std::numeric_limits<float>::denorm_min(), -std::numeric_limits<float>::denorm_min(),
        std::numeric_limits<float>::min(), std::numeric_limits<float>::max(), -std::numeric_limits<float>::max(),
        std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
        std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::quiet_NaN(),
        1e9f, -1e9f, 123456789.0f, 999999999.0f, 1e-5f, 0.0001f, 100000000.0f, 0.5f, 9.99999999e8f,
    };
    for (const float v : edges) {
        EXPECT_EQ(unidata::FloatText(v), boost::lexical_cast<std::string>(v)) << "value " << v;
    }
    // Every exponent with a few mantissas, both signs.
    for (uint32_t exponent = 0; exponent < 256; ++exponent) {
        for (const uint32_t mantissa : {0u, 1u, 0x400000u, 0x7FFFFFu, 0x2AAAAAu}) {
            for (const uint32_t sign : {0u, 0x80000000u}) {
                const float v = FromBits(sign | exponent << 23 | mantissa);
                ASSERT_EQ(unidata::FloatText(v), boost::lexical_cast<std::string>(v)) << "bits " << std::hex
                                                                                       << (sign | exponent << 23 | mantissa);
            }
        }
    }
    std::mt19937 random(20261218);
    for (int i = 0; i < 50000; ++i) {
        const uint32_t bits = random();
        const float v = FromBits(bits);
        ASSERT_EQ(unidata::FloatText(v), boost::lexical_cast<std::string>(v)) << "bits " << std::hex << bits;
    }
}

} // namespace
