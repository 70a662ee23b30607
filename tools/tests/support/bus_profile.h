// The registers of meter `n` of the test buses: fixed, with its own energy,
// voltage and comm address, so that a record of one meter cannot pass for
// another's, nor a register of one request for another's.
#pragma once

#include <map>

namespace e2e {

inline std::map<int, int> BusProfile(int n)
{
    return {
        {0, 0x0001},  {1, 0x86A0 + n}, {2, 0},      {3, 12345},  {4, 0xFFFF},  {5, 0xCFC7}, {6, 2200 + n},
        {7, 0},       {8, 5000},       {9, 0x0001}, {10, 0xE240}, {11, 985},   {12, 5001}, {13, 0xFFFF},
        {14, 0xFF9C}, {15, 0},         {16, 20000}, {500, 0x59}, {501, 0x30}, {502, 0x23}, {503, 0x05},
        {504, 0x31},  {505, 0x12},     {506, 0x24}, {507, n},    {550, 0x0140}, {40960, 0},
    };
}

} // namespace e2e
