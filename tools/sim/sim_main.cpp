// dds3366d-sim: DDS3366D energy meters as Modbus slaves on one line, for
// commissioning and collector tests without meters.
#include <atomic>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "meter_bus.h"
#include "meter_line_codes.h"
#include "sim_state.h"
#include "sim_options.h"
#include "slave_server.h"
#include "stop_signal.h"

namespace {

std::string Slaves(const sim::MeterBus& bus)
{
    std::ostringstream s;
    s << (bus.Meters().size() == 1 ? "slave " : "slaves ");
    for (std::size_t i = 0; i < bus.Meters().size(); ++i) {
        // The cast prints the address as a number even if its type is a character-sized integer.
        s << (i > 0 ? ", " : "") << static_cast<int>(bus.Meters()[i].address);
    }
    return s.str();
}

std::string CountsText(const sim::FaultCounts& c)
{
    std::ostringstream s;
    s << "requests " << c.requests << ", replies " << c.replies << ", dropped " << c.dropped << ", corrupted "
      << c.corrupted;
    return s.str();
}

// Writes the closing statistics to stderr. With a single meter the lines per slave are left out,
// as the total would repeat them, and the line on absent slaves, broadcasts and discarded bytes
// appears only if one of those counts is above 0. Anything new must be printed before the total.
void PrintCounts(const sim::SlaveServer& server)
{
    const sim::MeterBus& bus = server.Bus();
    if (bus.Meters().size() > 1) {
        for (const auto& m : bus.Meters()) {
            // The line is headed by the meter's first address, which still identifies it if it now
            // answers at another one.
            std::cerr << "dds3366d-sim: slave " << static_cast<int>(m.firstAddress);
            if (m.address != m.firstAddress) {
                std::cerr << " (now " << static_cast<int>(m.address) << ")";
            }
            std::cerr << ": " << CountsText(m.faults.Counts()) << ", late " << m.faults.Counts().late << std::endl;
        }
    }
    if (server.Unheard() > 0) {
        std::cerr << "dds3366d-sim: requests not heard (a meter at other line settings) " << server.Unheard()
                  << std::endl;
    }
    const auto& b = bus.Counts();
    if (bus.Meters().size() > 1 || b.absent + b.broadcasts + server.Discarded() > 0) {
        std::cerr << "dds3366d-sim: frames for absent slaves " << b.absent << ", broadcasts " << b.broadcasts
                  << ", bytes discarded " << server.Discarded() << std::endl;
    }
    // The total comes last: scripts read the last line.
    std::cerr << "dds3366d-sim: " << CountsText(bus.Total()) << std::endl;
}

void RestoreState(const std::string& path, sim::MeterBus& bus)
{
    // A missing file is no error: the first run with a new path starts here, and main saves the
    // state there at the end.
    const auto state = sim::LoadSimState(path);
    if (!state) {
        std::cerr << "dds3366d-sim: state file " << path << " not found: starting afresh (it is written at exit)"
                  << std::endl;
        return;
    }
    std::vector<int> absent;
    try {
        absent = sim::ApplySimState(bus, *state, sim::MeterModel::Clock::now());
    } catch (const std::invalid_argument& e) {
        // The reason alone would not say which file is meant, so the path is put in front. main
        // reports the new exception and exits with 2.
        throw std::runtime_error("state file " + path + ": " + e.what());
    }
    // State for slaves that are not on the bus is reported and left out; it does not stop the
    // start.
    for (int slave : absent) {
        std::cerr << "dds3366d-sim: state file " << path << ": slave " << slave << " is not on the bus; left out"
                  << std::endl;
    }
    for (const auto& m : bus.Meters()) {
        if (m.address != m.firstAddress) {
            std::cerr << "dds3366d-sim: slave " << static_cast<int>(m.firstAddress) << " is at "
                      << static_cast<int>(m.address) << " (state file)" << std::endl;
        }
    }
}

} // namespace

// Exit status: 0 after a normal run or when ParseSimOptions asks to stop, 2 when the options or
// the set-up fail, 1 when serving or saving the state fails. All messages written here go to
// stderr.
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
        // Any number, 0 included, can be a chosen seed, so a separate flag tells whether one was
        // given.
        const std::optional<uint32_t> seed = options.seedGiven ? std::optional<uint32_t>(options.seed) : std::nullopt;
        sim::MeterBus bus = sim::BuildMeterBus(options.meters, options.line, seed, sim::MeterModel::Clock::now());
        // The saved state goes in before the bus is handed to the server, so the first request
        // already meets the restored addresses and registers.
        if (!options.state.empty()) {
            RestoreState(options.state, bus);
        }
        std::atomic<bool>& stop = tools::InstallStopSignals();
        // The bus is moved into the server; from here on it must be reached through server.Bus(),
        // not through `bus`.
        sim::SlaveServer server(options, std::move(bus));
        std::cerr << "dds3366d-sim: serving " << Slaves(server.Bus()) << " on " << server.Where() << std::endl;
        for (const auto& m : server.Bus().Meters()) {
            if (!tools::SameLine(m.line, options.line)) {
                std::cerr << "dds3366d-sim: slave " << static_cast<int>(m.address) << " is at "
                          << tools::LineName(m.line) << std::endl;
            }
        }
        int status = 0;
        // An inner try, so that a failure while serving still leads on to saving the state and
        // printing the counts.
        try {
            server.Run(stop);
        } catch (const std::exception& e) {
            std::cerr << "dds3366d-sim: " << e.what() << std::endl;
            status = 1;
        }
        if (!options.state.empty()) {
            // A failed save is caught here for the same reason: the counts still follow, and the
            // status becomes 1 even after a normal run.
            try {
                sim::SaveSimState(options.state, server.Bus());
                std::cerr << "dds3366d-sim: state saved to " << options.state << std::endl;
            } catch (const std::exception& e) {
                std::cerr << "dds3366d-sim: " << e.what() << std::endl;
                status = 1;
            }
        }
        PrintCounts(server);
        return status;
    } catch (const std::exception& e) {
        std::cerr << "dds3366d-sim: " << e.what() << std::endl;
        return 2;
    }
}
