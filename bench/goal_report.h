// The console report of the suite, followed by the goals that the figures
// are held against (only for the benchmarks that ran).
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace bench {

class GoalReporter : public benchmark::ConsoleReporter {
public:
    explicit GoalReporter(OutputOptions options) : ConsoleReporter(options) {}

    void ReportRuns(const std::vector<Run>& runs) override;
    void Finalize() override;

private:
    struct Figure {
        double ns = 0;     // wall time per iteration
        int runs = 0;
        std::map<std::string, double> counters;
    };
    const Figure* Find(const std::string& name) const;
    void Goal(const std::string& what, double value, double limit, const char* unit);

    std::map<std::string, Figure> figures_;  // mean of the repetitions
    std::map<std::string, Figure> medians_;  // median aggregate, if reported
};

} // namespace bench
