/*
 * Builds the collector from a parsed configuration and runs it. The constructor loads the plug-in,
 * opens the history, prepares the exports, makes one BusMaster per bus with its pollers, and
 * starts the exports last. Run restores the meters, starts the bus threads, then sleeps in slices
 * until the caller's stop, the duration or a failed bus, and joins the threads. Transports and
 * pollers were given the member stop_ at construction, so Run and the destructor set that flag,
 * not the caller's, to end their waits.
 */
#include "collector.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <chrono>

#include "build_date.h"
#include "collector_exports.h"
#include "history_store.h"
#include "note.h"
#include "plugin_loader.h"
#include "reporting_transport.h"
#include "setup_error.h"

namespace collect {

// When this throws, ~Collector does not run: the members made so far are destroyed in reverse
// order of declaration, which is the same order the destructor uses.
Collector::Collector(const CollectorConfig& config, LineWriter* lines, TransportFactory open, BusRestart restart)
{
    try {
        plugin_ = std::make_unique<hostlib::Plugin>(config.plugin.empty() ? hostlib::DefaultPluginPath()
                                                                          : config.plugin);
    } catch (const hostlib::SetupError& e) {
        throw hostlib::SetupError(AtKey(config, "plugin", e.what()));
    }
    if (!config.history.empty()) {
        hostlib::HistoryOptions options = config.historyOptions;
        options.notBefore = DDS_BUILD_EPOCH;
        try {
            history_ = std::make_unique<hostlib::HistoryStore>(config.history, options);
        } catch (const hostlib::SetupError& e) {
            throw hostlib::SetupError(AtKey(config, "history", e.what()));
        }
    }
    HistoryAccess history;
    if (history_) {
        // The store takes its own lock: the buses share it.
        history.append = [this](std::time_t t, unsigned int dataId, const unsigned char* data, unsigned int n) {
            return history_->Append(t, dataId, data, n);
        };
        history.latest = [this](unsigned int dataId) { return history_->Latest(dataId); };
    }
    exports_ = std::make_unique<CollectorExports>(config);
    if (history_) {
        // The raw pointer stays valid because exports_ is destroyed before history_.
        exports_->CountHistoryFailures([store = history_.get()] { return store->Failures(); });
        exports_->AddHistory(*history_);
    }
    hostlib::ExportSink* exports = exports_->Sink();
    for (const auto& bus : config.buses) {
        // Each event of the line is logged once and counted; two devices at
        // one address also get a JSON line of the meter there. Events come
        // from the bus's own thread, once the buses are all made.
        std::unique_ptr<hostlib::Transport> line =
            open(bus, stop_, [this, exports, name = bus.name, at = buses_.size()](const hostlib::LineEvent& e) {
                Note("bus " + name + ": " + e.text);
                if (exports != nullptr) {
                    exports->LineEventSeen(name, e.kind);
                }
                // `at` is the index this bus will have in buses_, taken before its push_back. The
                // bound check drops an event that arrives while the bus is still being made.
                if (e.kind == hostlib::LineEventKind::TwoDevices && at < buses_.size()) {
                    for (const auto& m : buses_[at]->Meters()) {
                        if (m->Config().slave == e.slave) {
                            m->TwoDevices(e.text);
                        }
                    }
                }
            });
        if (exports != nullptr) {
            line = std::make_unique<hostlib::ReportingTransport>(std::move(line), bus.name, *exports);
        }
        auto master = std::make_unique<BusMaster>(bus.name, std::move(line), restart);
        for (const auto& meter : bus.meters) {
            master->Add(std::make_unique<MeterPoller>(*plugin_, meter, bus, master->Line(), history, lines, stop_,
                                                      exports));
        }
        buses_.push_back(std::move(master));
    }
    // The count is made even with strict_settings off, because the same loop hands each meter's
    // result to the exports.
    std::size_t problems = 0;
    for (const auto& b : buses_) {
        for (const auto& m : b->Meters()) {
            problems += m->SettingsChecked().problems.size();
            exports_->SettingsChecked(m->Config().name, m->SettingsChecked());
        }
    }
    if (config.strictSettings && problems > 0) {
        throw hostlib::SetupError(std::to_string(problems) + (problems == 1 ? " problem" : " problems") +
                                  " in the meters' settings (see the warnings), and strict_settings is on: "
                                  "not started");
    }
    // Started last, so a bus that cannot be opened or refused settings end the constructor before
    // the exports run.
    exports_->Start();
}

Collector::~Collector()
{
    stop_.store(true);
    for (auto& b : buses_) {
        // Run has joined the buses already if it was called, so Join has to accept a second call
        // as well as a bus that was never started.
        b->Join();
    }
    buses_.clear();
    exports_.reset();
    history_.reset();
    plugin_.reset();
}

bool Collector::Run(const std::atomic<bool>& stop, double durationS)
{
    using Clock = std::chrono::steady_clock;
    for (auto& b : buses_) {
        for (auto& m : b->Meters()) {
            m->Restore();
        }
    }
    // Cleared so that a second Run is not ended by the stop_ the first one left set.
    stop_.store(false);
    const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::duration<double>(durationS > 0 ? durationS : 0));
    // The bus threads block SIGINT and SIGTERM, so that the signals reach
    // this thread and cut its sleep short: it sleeps long, and a stop is
    // passed on at once.
    sigset_t stopSignals;
    sigset_t old;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // A new thread inherits the mask of the thread that creates it, so the signals are blocked
    // before the first Start and unblocked after the last.
    pthread_sigmask(SIG_BLOCK, &stopSignals, &old);
    for (auto& b : buses_) {
        b->Start(stop_);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    // A signal that lands just before nanosleep does not shorten it, so the slice bounds that
    // delay to 250 ms. With durationS 0.6 the sleeps are about 250, 250 and 100 ms.
    constexpr auto kSlice = std::chrono::milliseconds(250);
    bool failed = false;
    while (!stop.load() && !failed) {
        auto left = Clock::duration(kSlice);
        if (durationS > 0) {
            const auto now = Clock::now();
            if (now >= until) {
                break;
            }
            left = std::min<Clock::duration>(until - now, kSlice);
        }
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        nanosleep(&ts, nullptr); // ends early at a signal
        for (const auto& b : buses_) {
            failed = failed || b->Failed();
        }
    }
    // Also reached when one bus failed: the others are told to stop here, or the joins would wait
    // on them.
    stop_.store(true);
    for (auto& b : buses_) {
        b->Join();
    }
    return !failed;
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
