// The meter's line codes and the texts of line settings; what a UART at one
// setting receives from a sender at another (the simulator's emulation).
#include <gtest/gtest.h>

#include <stdexcept>

#include "meter_line_codes.h"
#include "uart_emulation.h"

namespace {

using tools::LineSettings;
using tools::Parity;

LineSettings At(int baud, Parity parity)
{
    LineSettings l;
    l.baud = baud;
    l.parity = parity;
    return l;
}

// A read of 507 at slave 1, as the master sends it.
const std::vector<uint8_t> kRequest = {0x01, 0x03, 0x01, 0xFB, 0x00, 0x01, 0xF4, 0x07};

TEST(MeterLineCodes, CodesAndSettingsBothWays)
{
    EXPECT_EQ(tools::CodeForLine(At(9600, Parity::None)), 0x0140);
    EXPECT_EQ(tools::CodeForLine(At(9600, Parity::Odd)), 0x0240);
    EXPECT_FALSE(tools::CodeForLine(At(9600, Parity::Even)));
    EXPECT_FALSE(tools::CodeForLine(At(4800, Parity::None)));
    for (const auto& line : tools::MeterLineSettings()) {
        const auto code = tools::CodeForLine(line);
        ASSERT_TRUE(code);
        EXPECT_TRUE(tools::SameLine(*tools::LineForCode(*code), line));
    }
    EXPECT_FALSE(tools::LineForCode(0x0040));
    EXPECT_EQ(tools::LineName(tools::MeterLineSettings().front()), "9600 8N1");
}

TEST(MeterLineCodes, LineTexts)
{
    EXPECT_TRUE(tools::SameLine(tools::ParseLineText("9600,even"), At(9600, Parity::Even)));
    EXPECT_TRUE(tools::SameLine(tools::ParseLineText("19200,none"), At(19200, Parity::None)));
    for (const char* bad : {"9600", "9600,", ",none", "fast,none", "9600,mark", "-9600,odd", "12345678,none", "10,odd"}) {
        EXPECT_THROW(tools::ParseLineText(bad), std::invalid_argument) << bad;
    }
}

TEST(MeterLineCodes, MismatchAgainstTheLine)
{
    EXPECT_EQ(tools::LineCodeMismatch(0x0140, At(9600, Parity::None)), "");
    EXPECT_EQ(tools::LineCodeMismatch(0x0240, At(9600, Parity::None)),
              "register 550 says 9600 8O1 (0x0240) but the line is at 9600 8N1");
    EXPECT_EQ(tools::LineCodeMismatch(0x0040, At(9600, Parity::Odd)),
              "register 550 holds 0x0040, a code for no line setting known (the line is at 9600 8O1)");
}

struct UartCase {
    const char* name;
    LineSettings sender;
    LineSettings receiver;
    bool same; // the receiver gets exactly the bytes sent
};

TEST(UartEmulation, WhatAReceiverAtOtherSettingsGets)
{
    const UartCase cases[] = {
        {"same settings", At(9600, Parity::None), At(9600, Parity::None), true},
        {"same, with parity", At(9600, Parity::Odd), At(9600, Parity::Odd), true},
        // The parity bit is taken for the stop bit, the real stop bit for idle.
        {"a parity bit the receiver does not expect", At(9600, Parity::Even), At(9600, Parity::None), true},
        // The next start bit is taken for the stop bit: the characters slip.
        {"a parity bit the receiver misses", At(9600, Parity::None), At(9600, Parity::Even), false},
        {"the other parity", At(9600, Parity::Odd), At(9600, Parity::Even), true},
        {"twice the baud rate", At(9600, Parity::None), At(19200, Parity::None), false},
        {"half the baud rate", At(9600, Parity::None), At(4800, Parity::None), false},
    };
    for (const auto& c : cases) {
        const auto got = sim::UartReceive(kRequest, c.sender, c.receiver, false);
        EXPECT_EQ(got == kRequest, c.same) << c.name;
        EXPECT_EQ(sim::MeterHears(kRequest, c.sender, c.receiver), c.same) << c.name;
    }
}

TEST(UartEmulation, AMasterCheckingParityGetsZerosForBadCharacters)
{
    // The other parity: every parity bit is wrong, every character a zero.
    EXPECT_EQ(sim::MasterReceives(kRequest, At(9600, Parity::Odd), At(9600, Parity::Even)),
              std::vector<uint8_t>(kRequest.size(), 0));
    // A meter at 8N1 to a master at 8E1: the characters slip, and fail.
    const auto slipped = sim::MasterReceives(kRequest, At(9600, Parity::None), At(9600, Parity::Even));
    EXPECT_NE(slipped, kRequest);
    // The same settings: untouched.
    EXPECT_EQ(sim::MasterReceives(kRequest, At(9600, Parity::Even), At(9600, Parity::Even)), kRequest);
}

} // namespace
