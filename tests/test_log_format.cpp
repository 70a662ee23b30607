// The diagnostic lines come out the same whatever format state the host left
// on std::cout (number base, prefixes, case, float notation, width and fill,
// locale), and that state is left as the host set it.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <iomanip>
#include <iostream>
#include <locale>
#include <string>

#include <json/json.h>

#include "log_line.h"
#include "support/capture_stdout.h"
#include "support/mode_settings.h"
#include "support/parse_json.h"
#include "support/temp_work_dir.h"
#include "support/test_device.h"

namespace {

// Digits grouped by threes with a comma, as some locales do.
struct Grouping : std::numpunct<char> {
    // The two overrides make both kinds of leak visible: 4000000000 would print as 4,000,000,000
    // and 1234.5 as 1,234#5.
    char do_thousands_sep() const override { return ','; }
    // The string holds one char of value 3, not the digit '3'; the last group size repeats, so it
    // covers longer numbers too.
    std::string do_grouping() const override { return "\3"; }
    char do_decimal_point() const override { return '#'; }
};

// Every kind of line the device prints, with numbers that show a base, a
// sign, a grouping or a float format: data id 3054 (0xBEE).
std::string Scenario()
{
    TempWorkDir dir;
    return CaptureStdout([&] {
        TestDevice d;
        d.SetDataId(3054);
        // This call has to come before the ini file is written: the test expects its "b ini not
        // found" line.
        d.InitSetting(SettingsOfMode(1)); // no settings file yet
        dir.Write("ini/3054.ini", "[AI]\n电压=0110020010,电压\n[ALARM]\n电压=0110020011,过压\n");
        d.InitSetting(SettingsOfMode(1));

        // The map key matches the threshold key in the JSON below, which is how level 11 and value
        // 1234.5 reach the "quenda" line.
        d.alarmLevelMap_["voltage"] = 11;
        d.alarmValueMap_["voltage"] = 1234.5f;
        d.InitSetting(ParseJson(R"({"appSetting":{"b_mode":3},
            "thresholdSetting":{"voltage":{"SignalName":"电压","ID":"020"}}})"));
        d.InitSetting(SettingsOfMode(5));

        const uint16_t words[2] = {507, 2};
        int len = 0;
        d.DeviceIoControl(206, words, sizeof words, nullptr, 0, len);
        d.DeviceIoControl(-1234, nullptr, 0, nullptr, 0, len);

        // A round in mode 1 whose check callback tries a reload.
        d.SetMode(1);
        d.aiSignalMap_["电压"] = {"0110020010", "电压"};
        // The callback runs while the round is inside its checks, so the reload is turned away and
        // prints the "refused" line instead of changing the tables.
        d.sink.onCall = [&d](const HostCall& c) {
            if (c.op == "CheckThreshold") {
                d.InitSetting(SettingsOfMode(1));
            }
        };
        d.RuleValues().resize(12);
        d.RoundDone();

        // The list mixes argument types: a negative int, an unsigned above the int range, a size_t
        // that would read ff in hex, a double and a float. 0.5 and 1234.5 are exact in binary, so
        // rounding plays no part.
        unidata::LogLine("numbers ", -1234567, " ", 4000000000u, " ", static_cast<std::size_t>(255),
                         " ", 0.5, " ", 1234.5f);
    });
}

struct StreamState {
    const char* name;
    std::function<void(std::ostream&)> set;
};

TEST(LogFormat, LinesDoNotDependOnTheHostsStreamState)
{
    // This run under the stream's initial state is the reference for the later runs. The search
    // below proves that the reference really holds the lines, since two empty outputs would also
    // compare equal.
    const std::string plain = Scenario();
    for (const char* line : {"InitSetting 3054 b_mode_:1\n",
                             "data_id:3054 model:dds3366d b ini not found\n",
                             "AI 3054\n",
                             "quenda:voltage:;020;; level:11 value:1234.5\n",
                             "3054 NMAlarmID is missing\n",
                             "dds3366d::DeviceIoControl 206\n",
                             "dds3366d::DeviceIoControl -1234\n",
                             "InitSetting 3054 refused inside the round's checks\n",
                             "rvSize is 12\n",
                             "numbers -1234567 4000000000 255 0.5 1234.5\n"}) {
        EXPECT_NE(plain.find(line), std::string::npos) << line << "in\n" << plain;
    }

    // A locale takes ownership of a facet made with new, so the Grouping object needs no delete.
    const StreamState states[] = {
        {"hex", [](std::ostream& o) { o << std::hex; }},
        {"hex showbase uppercase",
         [](std::ostream& o) { o << std::hex << std::showbase << std::uppercase; }},
        {"oct showpos", [](std::ostream& o) { o << std::oct << std::showpos; }},
        {"fixed showpoint precision 2",
         [](std::ostream& o) { o << std::fixed << std::showpoint << std::setprecision(2); }},
        {"scientific uppercase", [](std::ostream& o) { o << std::scientific << std::uppercase; }},
        {"width fill left",
         [](std::ostream& o) {
             // Formatted output resets the width to 0, so a single plain << on std::cout would
             // both pad its text to 40 characters and lose the width that is compared afterwards.
             o.width(40);
             o.fill('*');
             o << std::left;
         }},
        {"grouping locale", [](std::ostream& o) { o.imbue(std::locale(o.getloc(), new Grouping)); }},
    };
    for (const StreamState& s : states) {
        SCOPED_TRACE(s.name);
        const std::ios_base::fmtflags flags = std::cout.flags();
        const std::streamsize precision = std::cout.precision();
        const char fill = std::cout.fill();
        const std::locale coutLocale = std::cout.getloc();
        // A default-constructed locale is a copy of the current global one, so this has to be
        // taken before the global locale is replaced.
        const std::locale globalLocale;

        s.set(std::cout);
        const std::locale set = std::cout.getloc();
        // Streams created from here on start with this locale, so a line built in a fresh string
        // stream would pick up the grouping as well.
        std::locale::global(set); // the host may set it globally, too
        const std::ios_base::fmtflags setFlags = std::cout.flags();
        const std::streamsize setWidth = std::cout.width();
        const std::streamsize setPrecision = std::cout.precision();
        const char setFill = std::cout.fill();

        const std::string out = Scenario();

        // The comparison is made before the restore and asserted after it. Asserting here would
        // send a failure report through the altered stream.
        const bool kept = std::cout.flags() == setFlags && std::cout.width() == setWidth &&
                          std::cout.precision() == setPrecision && std::cout.fill() == setFill &&
                          std::cout.getloc() == set;
        std::locale::global(globalLocale);
        std::cout.imbue(coutLocale);
        std::cout.flags(flags);
        std::cout.precision(precision);
        std::cout.fill(fill);
        // The width is set to 0 rather than restored; a leftover 40 would pad the next thing
        // printed.
        std::cout.width(0);

        EXPECT_EQ(out, plain);
        EXPECT_TRUE(kept) << "the host's stream state changed";
    }
}

} // namespace
