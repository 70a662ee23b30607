// Fills a history file with a synthetic meter's records up to now (or up to
// --end), for the browser test, for the page API tests' shared week (ctest's
// tools.page.FillWeekHistory) and for measuring the page by hand
// (week_history.h); prints the number of records and the meter's last
// forward energy.
//
//   page_history_fill [--end T] [--replace] FILE DATA_ID SECONDS STEP_S
//     e.g. site.db 101 604800 5: a week of 5 s rounds up to now
//     --end T      up to T (seconds since the epoch) instead of now
//     --replace    a new file in FILE's place (written beside it, then renamed),
//                  instead of adding to the one there
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <filesystem>
#include <string>

#include "week_history.h"

namespace {

int Usage()
{
    std::fprintf(stderr, "usage: page_history_fill [--end T] [--replace] FILE DATA_ID SECONDS STEP_S\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    auto end = static_cast<int64_t>(std::time(nullptr));
    bool replace = false;
    int i = 1;
    for (; i < argc && std::strncmp(argv[i], "--", 2) == 0; ++i) {
        if (std::strcmp(argv[i], "--replace") == 0) {
            replace = true;
        } else if (std::strcmp(argv[i], "--end") == 0 && i + 1 < argc) {
            char* rest = nullptr;
            end = std::strtoll(argv[++i], &rest, 10);
            if (*argv[i] == '\0' || *rest != '\0' || end < 0) {
                std::fprintf(stderr, "page_history_fill: --end takes seconds since the epoch, not \"%s\"\n", argv[i]);
                return 2;
            }
        } else {
            return Usage();
        }
    }
    if (argc - i != 4) {
        return Usage();
    }
    const std::string file = argv[i];
    const long long span = std::atoll(argv[i + 2]);
    const long long step = std::atoll(argv[i + 3]);
    if (span < 0 || step < 1) {
        std::fprintf(stderr, "page_history_fill: SECONDS must be 0 or more and STEP_S 1 or more\n");
        return 2;
    }
    try {
        // A replacement is written whole before it takes FILE's place: a run
        // that stops half-way leaves no short history under FILE's name.
        const std::string target = replace ? file + ".part" : file;
        if (replace) {
            for (const char* part : {"", "-wal", "-shm"}) {
                std::filesystem::remove(target + part);
            }
        }
        int64_t last = 0;
        const long n = page_test::FillHistory(target, static_cast<uint32_t>(std::strtoul(argv[i + 1], nullptr, 10)),
                                              end, span, step, 1000.0, &last);
        if (replace) {
            // The old file's log, if a run left one, belongs to the old file.
            std::filesystem::remove(file + "-wal");
            std::filesystem::remove(file + "-shm");
            std::filesystem::rename(target, file);
        }
        std::printf("%ld records, forward energy at the end %lld hundredths of a kWh\n", n,
                    static_cast<long long>(last));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "page_history_fill: %s\n", e.what());
        return 1;
    }
    return 0;
}
