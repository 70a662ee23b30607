// The in-process simulated meter: the simulator's register model answering
// the device's requests without a serial line.
#pragma once

#include "meter_model.h"
#include "transport.h"

namespace hostlib {

class SimulatedTransport : public Transport {
public:
    explicit SimulatedTransport(sim::MeterModel model);
    Reply Execute(const Request& request) override;

private:
    sim::MeterModel model_;
};

} // namespace hostlib
