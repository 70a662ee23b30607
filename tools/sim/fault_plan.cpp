#include "fault_plan.h"

namespace sim {

FaultPlan::FaultPlan(double drop, double corrupt, uint32_t seed)
    : drop_(drop), corrupt_(corrupt), rng_(seed)
{
}

FaultAction FaultPlan::Next()
{
    ++counts_.requests;
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    // Both draws are always made, so a given seed decides the same requests
    // whatever the probabilities are.
    const double d = uniform(rng_);
    const double c = uniform(rng_);
    if (d < drop_) {
        ++counts_.dropped;
        return FaultAction::Drop;
    }
    if (c < corrupt_) {
        ++counts_.corrupted;
        return FaultAction::Corrupt;
    }
    ++counts_.replies;
    return FaultAction::Reply;
}

} // namespace sim
