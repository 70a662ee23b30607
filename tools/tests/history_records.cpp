// Prints the raw records of a history file as lower-case hex, one a line, by
// time (scripts/test-faults.sh compares them with the published ones).
//
//   history_records FILE
#include <cstdio>
#include <exception>
#include <optional>

#include "history_reader.h"
#include "json_text.h"

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: history_records FILE\n");
        return 2;
    }
    try {
        hostlib::HistoryReader(argv[1]).ForEach(std::nullopt, std::nullopt, [](const hostlib::HistoryRow& r) {
            std::printf("%s\n", hostlib::Hex(r.record).c_str());
        });
    } catch (const std::exception& e) {
        std::fprintf(stderr, "history_records: %s\n", e.what());
        return 1;
    }
    return 0;
}
