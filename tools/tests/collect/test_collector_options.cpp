// The collector's command line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "collector_options.h"

namespace {

// Runs the collector's command-line parser over a table of argument lists. A row carries the
// arguments and either a piece of the expected error or the expected options, and the single test
// body takes one path or the other by whether the error is null. In an error row the remaining
// fields are not looked at.
struct OptionsCase {
    const char* name;
    std::vector<std::string> args;
    const char* error; // part of the UsageError, or null
    const char* config;
    const char* json;  // null: no override
    double duration;
};

class CollectOptionsTable : public testing::TestWithParam<OptionsCase> {};

TEST_P(CollectOptionsTable, ParsesOrRefusesInOneLine)
{
    const OptionsCase& c = GetParam();
    std::vector<std::string> args = {"dds3366d-collect"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::vector<char*> argv;
    // The pointers lead into the strings of args, so args must not change from here on.
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    collect::CollectOptions o;
    if (c.error != nullptr) {
        try {
            collect::ParseCollectOptions(static_cast<int>(argv.size()), argv.data(), o);
            FAIL() << "accepted";
        } catch (const tools::UsageError& e) {
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
            EXPECT_EQ(std::string(e.what()).find('\n'), std::string::npos) << e.what();
        }
        return;
    }
    ASSERT_TRUE(collect::ParseCollectOptions(static_cast<int>(argv.size()), argv.data(), o));
    EXPECT_EQ(o.config, c.config);
    // Compares presence first, so an override that appears without being asked for fails too.
    EXPECT_EQ(o.json.has_value(), c.json != nullptr);
    if (c.json != nullptr && o.json) {
        EXPECT_EQ(*o.json, c.json);
    }
    EXPECT_EQ(o.durationS, c.duration);
}

// The name of each row becomes part of the test's name, so it has to be unique and made of letters
// and digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, CollectOptionsTable,
    testing::Values(OptionsCase{"Config", {"--config", "site.toml"}, nullptr, "site.toml", nullptr, 0},
                    OptionsCase{"Positional", {"site.toml"}, nullptr, "site.toml", nullptr, 0},
                    OptionsCase{"JsonAndDuration", {"--config", "s.toml", "--json", "-", "--duration", "2.5"},
                                nullptr, "s.toml", "-", 2.5},
                    OptionsCase{"JsonFile", {"s.toml", "--json", "out.jsonl"}, nullptr, "s.toml", "out.jsonl", 0},
                    OptionsCase{"NoConfig", {}, "--config FILE", "", nullptr, 0},
                    OptionsCase{"Both", {"--config", "a.toml", "b.toml"}, "excludes", "", nullptr, 0},
                    OptionsCase{"EmptyJson", {"s.toml", "--json", ""}, "--json needs", "", nullptr, 0},
                    OptionsCase{"NegativeDuration", {"s.toml", "--duration", "-1"}, "--duration", "", nullptr, 0},
                    OptionsCase{"Unknown", {"s.toml", "--bogus"}, "--bogus", "", nullptr, 0}),
    [](const testing::TestParamInfo<OptionsCase>& info) { return std::string(info.param.name); });

} // namespace
