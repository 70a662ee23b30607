/*
 * Maps line event kinds to fixed label strings; a value outside the enum also yields
 * "two-devices".
 */
#include "line_event.h"

namespace hostlib {

const char* LineEventName(LineEventKind kind)
{
    switch (kind) {
    case LineEventKind::PortLost:
        return "port-lost";
    case LineEventKind::PortBack:
        return "port-back";
    case LineEventKind::TwoDevices:
        break;
    }
    return "two-devices";
}

} // namespace hostlib
