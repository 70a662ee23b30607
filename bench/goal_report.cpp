/*
 * Records the time and counters of each finished benchmark while the console report is printed,
 * then holds them against fixed limits once the suite ends. ReportRuns files the figures under the
 * run name, and Finalize looks them up by the same names through Find. A benchmark that was
 * filtered out or skipped leaves no figure, so its goals are left out instead of failing. A missed
 * goal shows up in the text only; main returns 0 either way.
 */
#include "goal_report.h"

#include <cstdio>
#include <ostream>

namespace bench {

void GoalReporter::ReportRuns(const std::vector<Run>& runs)
{
    for (const Run& run : runs) {
        // Skipped here only: the full vector still goes to the base reporter below, which prints
        // the error. Zero iterations would divide by zero.
        if (run.error_occurred || run.iterations == 0) {
            continue;
        }
        if (run.run_type == Run::RT_Aggregate) {
            // With repetitions the median stands for the benchmark.
            if (run.aggregate_name == "median") {
                // run_name lacks the aggregate suffix, so the median gets the same key as its
                // repetitions.
                Figure& f = medians_[run.run_name.str()];
                f.ns = run.real_accumulated_time / static_cast<double>(run.iterations) * 1e9;
                for (const auto& c : run.counters) {
                    f.counters[c.first] = c.second.value;
                }
                f.runs = 1;
            }
            continue;
        }
        Figure& f = figures_[run.run_name.str()];
        const double ns = run.real_accumulated_time / static_cast<double>(run.iterations) * 1e9;
        // Running mean over repetitions: 400 ns after one run, then 500 ns, gives (400 * 1 + 500)
        // / 2 = 450. The counters use the same old count, so runs is raised only after them.
        f.ns = (f.ns * f.runs + ns) / (f.runs + 1);
        for (const auto& c : run.counters) {
            double& v = f.counters[c.first];
            v = (v * f.runs + c.second.value) / (f.runs + 1);
        }
        ++f.runs;
    }
    ConsoleReporter::ReportRuns(runs);
}

const GoalReporter::Figure* GoalReporter::Find(const std::string& name) const
{
    auto median = medians_.find(name);
    if (median != medians_.end()) {
        return &median->second;
    }
    auto it = figures_.find(name);
    return it == figures_.end() ? nullptr : &it->second;
}

void GoalReporter::Goal(const std::string& what, double value, double limit, const char* unit)
{
    char line[256];
    // A value equal to the limit meets the goal.
    std::snprintf(line, sizeof line, "%-58s %10.2f %-6s (goal <= %g) %s\n", what.c_str(), value, unit,
                  limit, value <= limit ? "met" : "NOT MET");
    GetOutputStream() << line;
}

void GoalReporter::Finalize()
{
    std::ostream& out = GetOutputStream();
    out << "\nGoals\n";

    // Round cost: the empty-table round, and the cost of each checked entry.
    struct Slope {
        const char* empty;
        const char* full;
        const char* label;
    };
    const Slope slopes[] = {
        {"BM_Round/mode1_empty", "BM_Round/mode1_ai18_ao", "mode 1, per AI entry (with AO report check)"},
        {"BM_Round/mode5_empty", "BM_Round/mode5_quiet72", "mode 5, per threshold entry, no alarm"},
        {"BM_Round/mode5_empty", "BM_Round/mode5_standing72", "mode 5, per threshold entry, alarm standing"},
    };
    for (const char* name : {"BM_Round/mode1_empty", "BM_Round/mode5_empty"}) {
        if (const Figure* f = Find(name)) {
            Goal(std::string("round, no table entries: ") + name, f->ns, 5000, "ns");
        }
    }
    for (const Slope& s : slopes) {
        const Figure* e = Find(s.empty);
        const Figure* f = Find(s.full);
        if (e == nullptr || f == nullptr) {
            continue;
        }
        const double entries = f->counters.count("entries") ? f->counters.at("entries") : 0;
        if (entries > 0) {
            // Subtracting the empty round leaves the cost of the entries alone: (17400 - 3000) /
            // 72 = 200 ns, just met.
            Goal(std::string("round, ") + s.label, (f->ns - e->ns) / entries, 200, "ns");
        }
    }
    for (const char* name : {"BM_Round/mode1_ai18_ao", "BM_Round/mode5_quiet72", "BM_Round/mode5_standing72"}) {
        if (const Figure* f = Find(name)) {
            // at() throws when the counter is absent, so these benchmarks must keep reporting
            // allocs.
            Goal(std::string("steady-state allocations per round: ") + name, f->counters.at("allocs"), 8,
                 "allocs");
        }
    }
    for (int mode : {1, 5}) {
        // Must match the name built from ArgNames, as in BM_RoundPerDevice/mode:5/devices:100;
        // after a rename the goal silently disappears.
        const std::string stem = "BM_RoundPerDevice/mode:" + std::to_string(mode) + "/devices:";
        const Figure* one = Find(stem + "1");
        const Figure* many = Find(stem + "10000");
        if (one != nullptr && many != nullptr && one->ns > 0) {
            Goal("round per device, 10000 devices / 1 device, mode " + std::to_string(mode),
                 many->ns / one->ns, 1.5, "x");
        }
    }
    if (const Figure* f = Find("BM_DeviceHeap/mode5_full")) {
        Goal("heap of a configured mode-5 device, every signal x 4 tables", f->counters.at("heap_total"),
             16384, "bytes");
    }
    out.flush();
    ConsoleReporter::Finalize();
}

} // namespace bench
