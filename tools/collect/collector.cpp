#include "collector.h"

#include <chrono>
#include <thread>

#include "history_store.h"
#include "plugin_loader.h"

namespace collect {

Collector::Collector(const CollectorConfig& config, LineWriter* lines, TransportFactory open)
{
    plugin_ = std::make_unique<hostlib::Plugin>(config.plugin.empty() ? hostlib::DefaultPluginPath()
                                                                      : config.plugin);
    if (!config.history.empty()) {
        history_ = std::make_unique<hostlib::HistoryStore>(config.history);
    }
    HistoryAccess history;
    if (history_) {
        // The store takes its own lock: the buses share it.
        history.append = [this](std::time_t t, unsigned int dataId, const unsigned char* data, unsigned int n) {
            return history_->Append(t, dataId, data, n);
        };
        history.latest = [this](unsigned int dataId) { return history_->Latest(dataId); };
    }
    for (const auto& bus : config.buses) {
        auto master = std::make_unique<BusMaster>(bus.name, open(bus, stop_));
        for (const auto& meter : bus.meters) {
            master->Add(std::make_unique<MeterPoller>(*plugin_, meter, bus, master->Line(), history, lines, stop_));
        }
        buses_.push_back(std::move(master));
    }
}

Collector::~Collector()
{
    stop_.store(true);
    for (auto& b : buses_) {
        b->Join();
    }
    buses_.clear();
    history_.reset();
    plugin_.reset();
}

void Collector::Run(const std::atomic<bool>& stop, double durationS)
{
    for (auto& b : buses_) {
        for (auto& m : b->Meters()) {
            m->Restore();
        }
    }
    stop_.store(false);
    const auto start = std::chrono::steady_clock::now();
    const auto until = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                   std::chrono::duration<double>(durationS > 0 ? durationS : 0));
    for (auto& b : buses_) {
        b->Start(stop_);
    }
    while (!stop.load() && (durationS <= 0 || std::chrono::steady_clock::now() < until)) {
        const auto left = until - std::chrono::steady_clock::now();
        std::this_thread::sleep_for(durationS > 0 ? std::min<std::chrono::steady_clock::duration>(
                                                        left, std::chrono::milliseconds(50))
                                                  : std::chrono::milliseconds(50));
    }
    stop_.store(true);
    for (auto& b : buses_) {
        b->Join();
    }
}

std::vector<std::string> Collector::Summary() const
{
    std::vector<std::string> lines;
    for (const auto& b : buses_) {
        for (const auto& m : b->Meters()) {
            lines.push_back(m->Summary());
        }
    }
    return lines;
}

} // namespace collect
