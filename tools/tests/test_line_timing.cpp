/*
 * Checks the time of a character, of the silence between frames and of a nine-byte frame at
 * several line settings, with one test run for each row of a table. Parity names and a baud rate
 * of zero follow.
 */
#include <gtest/gtest.h>

#include "line_timing.h"

namespace {

using tools::LineSettings;
using tools::Parity;

struct TimingCase {
    LineSettings line;
    long characterUs;
    long silenceUs;
    // Computed times are rounded up once from the exact bit time, not built from rounded
    // characters: 90 bits at 9600 baud are 9375 us, where 9 x 1042 would give 9378. At 115200 baud
    // 11 bits last 95.5 us and count as 96.
    long nineByteFrameUs;
};

class LineTiming : public testing::TestWithParam<TimingCase> {};

TEST_P(LineTiming, CharacterSilenceAndFrame)
{
    const auto& c = GetParam();
    EXPECT_EQ(tools::CharacterTime(c.line).count(), c.characterUs);
    EXPECT_EQ(tools::InterFrameSilence(c.line).count(), c.silenceUs);
    EXPECT_EQ(tools::FrameTime(c.line, 9).count(), c.nineByteFrameUs);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, LineTiming,
    testing::Values(
        // 8N1 at 9600: 10 bits, 1041.7 us per character, 3645.8 us of silence.
        TimingCase{{9600, Parity::None, 8, 1}, 1042, 3646, 9375},
        // A parity bit makes 11 bits.
        TimingCase{{9600, Parity::Even, 8, 1}, 1146, 4011, 10313},
        TimingCase{{9600, Parity::Odd, 8, 2}, 1250, 4375, 11250},
        TimingCase{{19200, Parity::None, 8, 1}, 521, 1823, 4688},
        // Above 19200 baud the silence is fixed at 1750 us.
        TimingCase{{38400, Parity::None, 8, 1}, 261, 1750, 2344},
        TimingCase{{115200, Parity::Even, 8, 1}, 96, 1750, 860}));

TEST(LineTimingText, Parity)
{
    EXPECT_EQ(tools::ParseParity("none"), Parity::None);
    EXPECT_EQ(tools::ParseParity("even"), Parity::Even);
    EXPECT_EQ(tools::ParseParity("odd"), Parity::Odd);
    EXPECT_THROW(tools::ParseParity("mark"), std::invalid_argument);
    EXPECT_EQ(tools::ParityLetter(Parity::Odd), 'O');
}

TEST(LineTimingText, ZeroBaudIsRefused)
{
    // A character's time is its bits divided by the baud rate, which has no result for 0.
    EXPECT_THROW(tools::CharacterTime({0, Parity::None, 8, 1}), std::invalid_argument);
}

} // namespace
