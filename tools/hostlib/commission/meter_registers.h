// The registers commissioning reads and writes.
#pragma once

#include <cstdint>

namespace hostlib {

constexpr int kEnergyRegister = 0;           // combined active energy, a pair (0.01 kWh)
constexpr int kAddressRegister = 507;        // the comm address
constexpr int kLineCodeRegister = 550;       // the line settings' code
constexpr int kProgramEnableRegister = 40960; // writes of 507 and 550 need it at kProgramEnabled
constexpr uint16_t kProgramEnabled = 0x5AA5;

} // namespace hostlib
