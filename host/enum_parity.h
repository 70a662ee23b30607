// Parity of a serial frame sent with SendParityData.
#pragma once

enum EnumParity {
    PARITY_NONE = 0,
    PARITY_ODD = 1,
    PARITY_EVEN = 2,
};
