// The one master of a bus: a thread that polls the bus's meters one round at
// a time, in the order the schedule gives (bus_schedule.h), over the bus's
// one transport, which keeps one request outstanding, the silence between
// frames and the guard time after a fault. A round, once started, completes
// or fails on the line before the next starts; one that completed is
// published once the next round has watched the window past its last reply
// for a second device (rtu_transport.h).
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bus_schedule.h"
#include "meter_poller.h"
#include "transport.h"

namespace collect {

// A bus thread that fails (an exception out of a round) is started again
// after `first`, doubling up to `max`; after `attempts` restarts in a row
// without a completed round it stops for good and Failed() says so.
struct BusRestart {
    int attempts = 5;
    std::chrono::milliseconds first{1000};
    std::chrono::milliseconds max{60000};
};

class BusMaster {
public:
    BusMaster(std::string name, std::unique_ptr<hostlib::Transport> line, BusRestart restart = {});
    ~BusMaster();
    BusMaster(const BusMaster&) = delete;
    BusMaster& operator=(const BusMaster&) = delete;

    hostlib::Transport& Line() { return *line_; }
    void Add(std::unique_ptr<MeterPoller> meter);

    // Polls until `stop` is set: on a thread of its own (Start, Join) or on
    // the caller's (Run).
    void Run(const std::atomic<bool>& stop);
    void Start(const std::atomic<bool>& stop);
    void Join();

    const std::string& Name() const { return name_; }
    // It failed and could not be started again: the process should end.
    bool Failed() const { return failed_.load(); }
    const std::vector<std::unique_ptr<MeterPoller>>& Meters() const { return meters_; }

private:
    std::string name_;
    std::unique_ptr<hostlib::Transport> line_;
    std::vector<std::unique_ptr<MeterPoller>> meters_;
    std::thread thread_;
    BusRestart restart_;
    std::atomic<bool> failed_{false};

    // Polls until stopped; throws what a round let out. `completed` is set
    // at each completed round.
    void Poll(const std::atomic<bool>& stop, bool& completed);
};

} // namespace collect
