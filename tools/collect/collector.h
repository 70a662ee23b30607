// The site collector: the plug-in loaded once, every meter of every bus its
// own device from it, one master thread per bus, one shared history and one
// stream of JSON lines.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bus_master.h"
#include "collector_config.h"
#include "line_event.h"
#include "line_writer.h"
#include "transport.h"

namespace hostlib {
class HistoryStore;
class Plugin;
}

namespace collect {

class CollectorExports;

// Opens a bus's transport; `stop` ends its waits; the line's events go to
// the last argument.
using TransportFactory = std::function<std::unique_ptr<hostlib::Transport>(
    const BusConfig&, const std::atomic<bool>& stop, hostlib::LineEventNote)>;

class Collector {
public:
    // Loads the plug-in, opens the history and every bus, and creates and
    // configures every meter's device. Throws hostlib::SetupError. `lines`
    // may be null (no JSON output).
    Collector(const CollectorConfig& config, LineWriter* lines, TransportFactory open, BusRestart restart = {});
    ~Collector();
    Collector(const Collector&) = delete;
    Collector& operator=(const Collector&) = delete;

    // Restores each meter's latest stored record, then polls every bus on its
    // own thread until `stop` is set or, if `durationS` > 0, that many
    // seconds have passed. The round under way on each bus is completed or
    // abandoned before it returns. The bus threads block SIGINT and SIGTERM:
    // they reach the calling thread. False when a bus failed and could not
    // be started again (the others are stopped then too): the process
    // should end with a failure, so that its supervisor starts it again.
    bool Run(const std::atomic<bool>& stop, double durationS = 0);

    // One line per meter, in the order of the configuration.
    std::vector<std::string> Summary() const;
    const std::vector<std::unique_ptr<BusMaster>>& Buses() const { return buses_; }

private:
    std::atomic<bool> stop_{false};           // the buses' own stop: outlives them
    std::unique_ptr<hostlib::Plugin> plugin_; // outlives every device
    std::unique_ptr<hostlib::HistoryStore> history_;
    std::unique_ptr<CollectorExports> exports_; // outlives the buses that call it
    std::vector<std::unique_ptr<BusMaster>> buses_;
};

} // namespace collect
