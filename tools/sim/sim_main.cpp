// dds3366d-sim: a DDS3366D energy meter as a Modbus slave, for commissioning
// tests without a meter.
#include <atomic>
#include <iostream>

#include "meter_model.h"
#include "profile.h"
#include "sim_options.h"
#include "slave_server.h"
#include "stop_signal.h"

namespace {

uint16_t BaudParityCode(const tools::LineSettings& line)
{
    return line.parity == tools::Parity::Odd ? 0x0240 : 0x0140;
}

} // namespace

int main(int argc, char** argv)
{
    sim::SimOptions options;
    try {
        if (!sim::ParseSimOptions(argc, argv, options)) {
            return 0;
        }
    } catch (const std::exception& e) {
        std::cerr << "dds3366d-sim: " << e.what() << std::endl;
        return 2;
    }

    try {
        std::optional<sim::MeterModel> model;
        if (!options.profile.empty()) {
            model = sim::MeterModel::Fixed(sim::LoadProfile(options.profile));
        } else {
            sim::MeterModel::Defaults d;
            d.slave = static_cast<uint8_t>(options.slave);
            d.baudParityCode = BaudParityCode(options.line);
            d.seed = options.seedGiven ? options.seed : 1;
            model.emplace(d, sim::MeterModel::Clock::now());
        }
        std::atomic<bool>& stop = tools::InstallStopSignals();
        sim::SlaveServer server(options, std::move(*model));
        std::cerr << "dds3366d-sim: serving slave " << options.slave << " on " << server.Where() << std::endl;
        int status = 0;
        try {
            server.Run(stop);
        } catch (const std::exception& e) {
            std::cerr << "dds3366d-sim: " << e.what() << std::endl;
            status = 1;
        }
        const auto& c = server.Counts();
        std::cerr << "dds3366d-sim: requests " << c.requests << ", replies " << c.replies << ", dropped "
                  << c.dropped << ", corrupted " << c.corrupted << std::endl;
        return status;
    } catch (const std::exception& e) {
        std::cerr << "dds3366d-sim: " << e.what() << std::endl;
        return 2;
    }
}
