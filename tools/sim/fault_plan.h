// Fault injection of the simulator: which requests go unanswered and which
// get a spoiled reply, drawn from a seeded generator so that a run can be
// repeated.
#pragma once

#include <cstdint>
#include <random>

namespace sim {

enum class FaultAction { Reply, Drop, Corrupt };

struct FaultCounts {
    unsigned long requests = 0;
    unsigned long replies = 0;   // sent intact
    unsigned long dropped = 0;
    unsigned long corrupted = 0;
};

class FaultPlan {
public:
    // Probabilities from 0 to 1.
    FaultPlan(double drop, double corrupt, uint32_t seed);

    // Decides the fate of the next request and counts it.
    FaultAction Next();
    const FaultCounts& Counts() const { return counts_; }

private:
    double drop_;
    double corrupt_;
    std::mt19937 rng_;
    FaultCounts counts_;
};

} // namespace sim
