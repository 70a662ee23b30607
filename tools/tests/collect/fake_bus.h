// A bus of fixed meters for the collector's engine tests: one transport
// answering several slave addresses from their own registers, with meters
// that can be made silent, and a check that one request at a time is
// outstanding and that a single thread drives it.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "meter_fixture.h"

namespace collect_test {

class FakeBus : public hostlib::Transport {
public:
    // Slave `slave` with the registers of Profile(profile).
    void Add(int slave, int profile) { meters_.emplace(slave, FixedMeter(profile)); }
    // A silent slave answers nothing (as one that is not there).
    void SetSilent(int slave, bool silent)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (silent) {
            silent_.insert(slave);
        } else {
            silent_.erase(slave);
        }
    }

    // A slave that answers reads of more than two registers with exception 2,
    // as a meter without block reads does.
    void SetRefusesBlocks(int slave) { refusesBlocks_.insert(slave); }

    hostlib::Reply Execute(const hostlib::Request& request) override
    {
        if (inFlight_.fetch_add(1) != 0) {
            overlaps_.fetch_add(1);
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            threads_.insert(std::this_thread::get_id());
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        hostlib::Reply reply{hostlib::Outcome::Timeout, {}, "no reply within 500 ms"};
        const auto m = meters_.find(request.slave);
        if (m != meters_.end() && !Silent(request.slave)) {
            if (refusesBlocks_.count(request.slave) > 0 && request.kind == hostlib::RequestKind::Read &&
                request.count > 2) {
                reply = hostlib::Reply{hostlib::Outcome::Exception, {}, "exception 2: illegal data address"};
            } else {
                reply = m->second.Execute(request);
            }
        }
        inFlight_.fetch_sub(1);
        return reply;
    }

    unsigned long Overlaps() const { return overlaps_.load(); }
    std::size_t Threads() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return threads_.size();
    }

private:
    bool Silent(int slave)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return silent_.count(slave) > 0;
    }

    std::map<int, hostlib::SimulatedTransport> meters_;
    mutable std::mutex mutex_;
    std::set<int> silent_;
    std::set<int> refusesBlocks_; // set before the bus is polled
    std::set<std::thread::id> threads_;
    std::atomic<int> inFlight_{0};
    std::atomic<unsigned long> overlaps_{0};
};

} // namespace collect_test
