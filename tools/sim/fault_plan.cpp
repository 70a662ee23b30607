#include "fault_plan.h"

namespace sim {

FaultPlan::FaultPlan(double drop, double corrupt, uint32_t seed) : FaultPlan(drop, corrupt, 0.0, seed) {}

FaultPlan::FaultPlan(double drop, double corrupt, double late, uint32_t seed)
    : drop_(drop), corrupt_(corrupt), late_(late), rng_(seed), lateRng_(seed ^ 0x6C617465u)
{
}

FaultAction FaultPlan::Next()
{
    ++counts_.requests;
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    // Every draw is always made, so a given seed decides the same requests
    // whatever the probabilities are.
    const double d = uniform(rng_);
    const double c = uniform(rng_);
    const double l = uniform(lateRng_);
    if (d < drop_) {
        ++counts_.dropped;
        return FaultAction::Drop;
    }
    if (c < corrupt_) {
        ++counts_.corrupted;
        return FaultAction::Corrupt;
    }
    ++counts_.replies;
    if (l < late_) {
        ++counts_.late;
        return FaultAction::Late;
    }
    return FaultAction::Reply;
}

} // namespace sim
