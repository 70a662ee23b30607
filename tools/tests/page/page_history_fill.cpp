// Fills a history file with a synthetic meter's records up to now, for the
// browser test and for measuring the page by hand (week_history.h); prints
// the number of records and the meter's last forward energy.
//
//   page_history_fill FILE DATA_ID SECONDS STEP_S    e.g. site.db 101 604800 5: a week of 5 s rounds
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>

#include "week_history.h"

int main(int argc, char** argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: page_history_fill FILE DATA_ID SECONDS STEP_S\n");
        return 2;
    }
    const long long span = std::atoll(argv[3]);
    const long long step = std::atoll(argv[4]);
    if (span < 0 || step < 1) {
        std::fprintf(stderr, "page_history_fill: SECONDS must be 0 or more and STEP_S 1 or more\n");
        return 2;
    }
    try {
        int64_t last = 0;
        const long n = page_test::FillHistory(argv[1], static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10)),
                                              static_cast<int64_t>(std::time(nullptr)), span, step, 1000.0, &last);
        std::printf("%ld records, forward energy at the end %lld hundredths of a kWh\n", n,
                    static_cast<long long>(last));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "page_history_fill: %s\n", e.what());
        return 1;
    }
    return 0;
}
