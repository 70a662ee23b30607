// Values no DDS3366D measures: a record that holds one was put together from
// replies that were not its own (a late reply taken for another request's, a
// second device at the address) and is neither published nor stored.
#pragma once

#include <string>
#include <vector>

namespace hostlib {

// Why `record` (65 bytes) cannot be a meter's: "voltage 500.1 V is above
// 460.0 V". Empty when every checked value is one a meter can measure (or
// the record is not 65 bytes).
std::string ImplausibleValue(const std::vector<unsigned char>& record);

} // namespace hostlib
