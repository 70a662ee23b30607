// Fault injection of the simulator: which requests go unanswered, which get
// a spoiled reply and which get their reply late, drawn from seeded
// generators so that a run can be repeated.
#pragma once

#include <cstdint>
#include <random>

namespace sim {

enum class FaultAction { Reply, Drop, Corrupt, Late };

struct FaultCounts {
    unsigned long requests = 0;
    unsigned long replies = 0;   // sent intact, late ones included
    unsigned long dropped = 0;
    unsigned long corrupted = 0;
    unsigned long late = 0;      // of the replies, held back

    FaultCounts& operator+=(const FaultCounts& o)
    {
        requests += o.requests;
        replies += o.replies;
        dropped += o.dropped;
        corrupted += o.corrupted;
        late += o.late;
        return *this;
    }
};

class FaultPlan {
public:
    // Probabilities from 0 to 1. A drop wins over a corruption, which wins
    // over a late reply.
    FaultPlan(double drop, double corrupt, uint32_t seed);
    FaultPlan(double drop, double corrupt, double late, uint32_t seed);

    // Decides the fate of the next request and counts it.
    FaultAction Next();
    const FaultCounts& Counts() const { return counts_; }

private:
    double drop_;
    double corrupt_;
    double late_;
    std::mt19937 rng_;
    // Late replies draw from their own generator, so that a given seed drops
    // and spoils the same requests whether or not late replies are asked for.
    std::mt19937 lateRng_;
    FaultCounts counts_;
};

} // namespace sim
