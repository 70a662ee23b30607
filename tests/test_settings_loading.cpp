// InitSetting: the data id into the record, the mode rules, the search for
// the mode 1 settings file, its log lines, and the host step at the end.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <boost/property_tree/ini_parser.hpp>
#include <json/json.h>

#include "support/capture_stdout.h"
#include "support/temp_work_dir.h"
#include "support/parse_json.h"
#include "support/test_device.h"

namespace {

// A device with data id 7, run in a fresh working directory without ./ini/.
class InitSettingTest : public testing::Test {
protected:
    InitSettingTest() { dev.SetDataId(7); }

    // Runs InitSetting and returns what it printed.
    std::string Init(const Json::Value& setting, int* result = nullptr)
    {
        // The return code leaves through the pointer because CaptureStdout hands back the printed
        // text. If InitSetting throws, the assignment is skipped and *result keeps its old value.
        return CaptureStdout([&] {
            const int rc = dev.InitSetting(setting);
            if (result != nullptr) {
                *result = rc;
            }
        });
    }

    // Must stay declared before dev: members are built in this order and destroyed in reverse, so
    // the directory is there for the device's whole life.
    TempWorkDir dir;
    TestDevice dev;
};

TEST_F(InitSettingTest, DataIdGoesIntoTheRecord)
{
    dev.SetDataId(0x01020304u);
    // Mode 0 keeps the settings file search out of this test, so nothing but the id can reach the
    // record.
    dev.b_mode_ = 0;
    Init(Json::Value(Json::objectValue));
    uint32_t stored = 0;
    std::memcpy(&stored, dev.RecordBytes(), sizeof stored);
    EXPECT_EQ(stored, 0x01020304u);
    // Low byte first. The integer comparison above would pass on a host of either byte order; this
    // one fixes the layout as little-endian.
    const unsigned char expected[] = {0x04, 0x03, 0x02, 0x01};
    EXPECT_EQ(std::memcmp(dev.RecordBytes(), expected, 4), 0);
    // The rest of the record is untouched.
    for (int i = 4; i < 65; ++i) {
        EXPECT_EQ(dev.RecordBytes()[i], 0) << i;
    }
}

// The mode changes when appSetting is an object with a non-null b_mode. Otherwise the old value
// stays and no mode line is printed. Setting the value it already has still prints the line, as
// the 4 over 4 row shows.
TEST_F(InitSettingTest, ModeRules)
{
    struct Case {
        const char* setting;
        int before;
        int after;
        const char* line; // the mode line, or nullptr when none is written
    };
    // The results fit a value that is turned into text and then read as a leading integer: 5.9
    // stops at the point and gives 5, "5x" gives 5, and true becomes a word without digits, so it
    // gives 0 and not 1. "4294967301" is 2^32 + 5: plain truncation to 32 bits would give 5, but
    // the expected result is INT_MAX.
    const Case cases[] = {
        {R"({})", 4, 4, nullptr},
        {R"({"appSetting":"b_mode=5"})", 4, 4, nullptr},
        {R"({"appSetting":[5]})", 4, 4, nullptr},
        {R"({"appSetting":{}})", 4, 4, nullptr},
        {R"({"appSetting":{"b_mode":null}})", 4, 4, nullptr},
        {R"({"appSetting":{"mode":5}})", 4, 4, nullptr},
        {R"({"appSetting":{"b_mode":"5"}})", 4, 5, "InitSetting 7 b_mode_:5\n"},
        {R"({"appSetting":{"b_mode":"05"}})", 4, 5, "InitSetting 7 b_mode_:5\n"},
        {R"({"appSetting":{"b_mode":5}})", 4, 5, "InitSetting 7 b_mode_:5\n"},
        {R"({"appSetting":{"b_mode":5.0}})", 4, 5, "InitSetting 7 b_mode_:5\n"},
        {R"({"appSetting":{"b_mode":5.9}})", 4, 5, "InitSetting 7 b_mode_:5\n"},
        {R"({"appSetting":{"b_mode":" 3"}})", 4, 3, "InitSetting 7 b_mode_:3\n"},
        {R"({"appSetting":{"b_mode":"5x"}})", 4, 5, "InitSetting 7 b_mode_:5\n"},
        {R"({"appSetting":{"b_mode":"five"}})", 4, 0, "InitSetting 7 b_mode_:0\n"},
        {R"({"appSetting":{"b_mode":""}})", 4, 0, "InitSetting 7 b_mode_:0\n"},
        {R"({"appSetting":{"b_mode":true}})", 4, 0, "InitSetting 7 b_mode_:0\n"},
        {R"({"appSetting":{"b_mode":-2}})", 4, -2, "InitSetting 7 b_mode_:-2\n"},
        {R"({"appSetting":{"b_mode":4}})", 4, 4, "InitSetting 7 b_mode_:4\n"},
        // Out of the range of int: held at the limit, as on the 32-bit target.
        {R"({"appSetting":{"b_mode":"99999999999"}})", 4, INT_MAX,
         "InitSetting 7 b_mode_:2147483647\n"},
        {R"({"appSetting":{"b_mode":"-99999999999"}})", 4, INT_MIN,
         "InitSetting 7 b_mode_:-2147483648\n"},
        {R"({"appSetting":{"b_mode":"4294967301"}})", 4, INT_MAX,
         "InitSetting 7 b_mode_:2147483647\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting);
        // A new device per row, so neither the mode nor the recorded calls of one row can satisfy
        // the checks of the next.
        TestDevice d;
        d.SetDataId(7);
        d.b_mode_ = c.before;
        const std::string out = CaptureStdout([&] { d.InitSetting(ParseJson(c.setting)); });
        EXPECT_EQ(d.b_mode_, c.after);
        if (c.line != nullptr) {
            // rfind with position 0 matches at the start only, so the mode line has to be the
            // first output; later lines are not judged here.
            EXPECT_EQ(out.rfind(c.line, 0), 0u) << out;
        } else {
            EXPECT_EQ(out.find("InitSetting"), std::string::npos) << out;
        }
        EXPECT_EQ(d.sink.Ops().back(), "InitSetting");
    }
}

TEST_F(InitSettingTest, FreshDeviceWithoutModeRunsModeOne)
{
    // appSetting is a string, so no mode is taken and the device keeps the one it was built with.
    // The two search lines in the output prove that this mode is 1.
    const std::string out = Init(ParseJson(R"({"appSetting":"x"})"));
    EXPECT_EQ(dev.b_mode_, 1);
    EXPECT_EQ(out, "data_id:7 model:dds3366d b ini not found\nparse ini/yaml filename:\n");
}

TEST_F(InitSettingTest, ModeThatCannotBeTextIsTheJsonError)
{
    // JsonCpp cannot convert an object or an array to a string and throws. The conversion comes
    // before the assignment, so the mode stays 4, and the host step is never reached.
    for (const char* text : {R"({"appSetting":{"b_mode":{}}})", R"({"appSetting":{"b_mode":[5]}})"}) {
        SCOPED_TRACE(text);
        dev.sink.Clear();
        dev.b_mode_ = 4;
        EXPECT_THROW(Init(ParseJson(text)), Json::LogicError);
        EXPECT_EQ(dev.b_mode_, 4);
        EXPECT_TRUE(dev.sink.Of("InitSetting").empty());
    }
}

TEST_F(InitSettingTest, HostStepRunsLastWithTheSameObjectAndGivesTheResult)
{
    const char* settings[] = {
        R"({"appSetting":{"b_mode":1}})",
        R"({"appSetting":{"b_mode":3},"thresholdSetting":{"a":{"ID":"1"}}})",
        R"({"appSetting":{"b_mode":5},"thresholdSetting":{}})",
        R"({"appSetting":{"b_mode":0}})",
        R"({"appSetting":{"b_mode":17}})",
    };
    // An arbitrary value that InitSetting has to pass through unchanged in every mode listed
    // above.
    dev.sink.initSettingResult = 42;
    for (const char* text : settings) {
        SCOPED_TRACE(text);
        dev.sink.Clear();
        const Json::Value setting = ParseJson(text);
        int rc = 0;
        Init(setting, &rc);
        EXPECT_EQ(rc, 42);
        // Comparing the whole list shows that the host step ran once and that no other call was
        // recorded. It is an ASSERT because calls[0] is read next.
        ASSERT_EQ(dev.sink.Ops(), std::vector<std::string>{"InitSetting"});
        EXPECT_EQ(dev.sink.calls[0].args["setting"], setting);
    }
}

TEST_F(InitSettingTest, OnlyModeOneSearchesForAFile)
{
    // Mode 1 would find and load this file. Without it, a missing log line or an empty table could
    // not be told from a search that found nothing.
    dir.Write("ini/7.ini", "[AI]\nk=1,n\n[ALARM]\na=1\n");
    for (int mode : {3, 5, 0, 2}) {
        SCOPED_TRACE(mode);
        Json::Value setting;
        setting["appSetting"]["b_mode"] = mode;
        const std::string out = Init(setting);
        EXPECT_EQ(out.find("parse ini/yaml filename:"), std::string::npos) << out;
        EXPECT_EQ(out.find("b ini not found"), std::string::npos) << out;
    }
    EXPECT_TRUE(dev.aiSignalMap_.empty());
}

// Which candidate file the search picks. Candidates in search order:
const char* const kCandidate[8] = {
    "ini/7.yaml",        "ini/7.ini",        "ini/dds3366d.yaml",        "ini/dds3366d.ini",
    "ini/tarvok/7.yaml", "ini/tarvok/7.ini", "ini/tarvok/dds3366d.yaml", "ini/tarvok/dds3366d.ini",
};

// The order has three levels: ini/ before ini/tarvok/, then the data id before the model, then
// yaml before ini. So in the row {2, 3, 4} the id's ini file wins over the model's yaml file.
TEST(SettingsFileSearch, ChoosesTheFirstExistingCandidate)
{
    struct Case {
        std::vector<int> present; // candidate numbers 1..8
        int chosen;               // 0: none
    };
    const Case cases[] = {
        {{}, 0},          {{1}, 1},       {{2}, 2},    {{1, 2}, 1},  {{2, 3, 4}, 2},
        {{3, 4}, 3},      {{4}, 4},       {{4, 8}, 4}, {{5, 6, 7, 8}, 5},
        {{6, 8}, 6},      {{7, 8}, 7},    {{8}, 8},    {{1, 2, 3, 4, 5, 6, 7, 8}, 1},
    };
    for (const auto& c : cases) {
        std::string label;
        for (int n : c.present) {
            label += std::to_string(n) + " ";
        }
        SCOPED_TRACE("present: " + label);
        TempWorkDir dir;
        for (int n : c.present) {
            // Each file names itself, so the table shows which one was read.
            dir.Write(kCandidate[n - 1], std::string("[AI]\nfrom=") + std::to_string(n) +
                                             ",file " + std::to_string(n) + "\n[ALARM]\na=1\n");
        }
        TestDevice d;
        d.SetDataId(7);
        // Seeded to show that loading adds to the table: this entry must survive whether an ini
        // file, a yaml file or nothing is chosen.
        d.aiSignalMap_["before"] = {"0", "kept"};
        // A null setting carries no mode, so the fresh device stays in mode 1 and searches.
        const std::string out = CaptureStdout([&] { d.InitSetting(Json::Value()); });

        const std::string path = c.chosen == 0 ? "" : std::string("./") + kCandidate[c.chosen - 1];
        // The newline closes the match. Without it, the empty path of the "none" row would match
        // the line for any path.
        EXPECT_NE(out.find("parse ini/yaml filename:" + path + "\n"), std::string::npos) << out;
        // Even candidates are the ini files, and 0 has to be excluded because it is even too. A
        // yaml choice is logged but leaves the table alone, so there the log line is the proof of
        // the choice.
        const bool readsIni = c.chosen % 2 == 0 && c.chosen != 0;
        if (readsIni) {
            // Has to stop the test when the key is missing, since operator[] below would insert an
            // empty entry.
            ASSERT_EQ(d.aiSignalMap_.count("from"), 1u);
            EXPECT_EQ(d.aiSignalMap_["from"].first, std::to_string(c.chosen));
        } else {
            EXPECT_EQ(d.aiSignalMap_.count("from"), 0u);
        }
        EXPECT_EQ(d.aiSignalMap_.count("before"), 1u);
        EXPECT_EQ(d.sink.Ops().back(), "InitSetting");
    }
}

TEST(SettingsFileSearch, ExistenceIsEnoughEvenForADirectory)
{
    // Only existence is tested: a directory under a candidate name is chosen,
    // and reading it is the reader's error.
    TempWorkDir dir;
    dir.Write("ini/7.ini/placeholder", "");
    // A readable file further down the order. The error expected below shows that the search does
    // not fall back to it once 7.ini is chosen.
    dir.Write("ini/dds3366d.ini", "[AI]\nk=1,n\n[ALARM]\na=1\n");
    TestDevice d;
    d.SetDataId(7);
    std::string out;
    EXPECT_THROW(out = CaptureStdout([&] { d.InitSetting(Json::Value()); }),
                 boost::property_tree::ini_parser_error);
    EXPECT_TRUE(d.aiSignalMap_.empty());
    EXPECT_TRUE(d.sink.Of("InitSetting").empty());
}

TEST(SettingsFileSearch, UsesTheCurrentDataIdAndModel)
{
    TempWorkDir dir;
    // Empty files are enough, because FindSettingsFile is called directly and their content is not
    // read. The id is the largest 32-bit value and must be written unsigned; as a signed number it
    // would be -1.
    dir.Write("ini/4294967295.ini", "");
    dir.Write("ini/tarvok/other.yaml", "");
    TestDevice d;
    d.SetDataId(4294967295u);
    std::string found;
    CaptureStdout([&] { found = d.FindSettingsFile(); });
    EXPECT_EQ(found, "./ini/4294967295.ini");

    TestDevice e;
    // Neither file present is named after id 1 or the model, so the result is an empty string and
    // the not-found line is printed.
    e.SetDataId(1);
    e.sink.Clear();
    std::string out = CaptureStdout([&] { found = e.FindSettingsFile(); });
    EXPECT_EQ(found, "");
    EXPECT_EQ(out, "data_id:1 model:dds3366d b ini not found\n");
}

TEST_F(InitSettingTest, LogOfAnIniFile)
{
    dir.Write("ini/7.ini", "[AI]\n电压=0110010001,电压值\n频率=0110020001,频率值\n"
                           "[ALARM]\nA1=0101,ignored\nA2=0102\n");
    const std::string out = Init(ParseJson(R"({"appSetting":{"b_mode":1}})"));
    // The alarm lines come before the AI lines although [AI] stands first in the file. An AI value
    // is split at the comma into number and name; for an alarm the part after the comma is
    // dropped, so A1 shows 0101.
    EXPECT_EQ(out, "InitSetting 7 b_mode_:1\n"
                   "parse ini/yaml filename:./ini/7.ini\n"
                   "alarmSignalIdMap_ A1 : 0101\n"
                   "alarmSignalIdMap_ A2 : 0102\n"
                   "AI 7\n"
                   "first:电压 second:0110010001 name:电压值\n"
                   "first:频率 second:0110020001 name:频率值\n");
    EXPECT_EQ(dev.sink.Ops().back(), "InitSetting");
}

TEST_F(InitSettingTest, LogOfAYamlFileShowsTheTableAsItWas)
{
    dir.Write("ini/7.yaml", "AI:\n  k: 1,n\n");
    // The yaml file comes first in the order and hides this one. Key k is in both files, so a
    // table still holding just the old entry shows that neither was loaded.
    dir.Write("ini/7.ini", "[AI]\nk=1,n\n[ALARM]\na=1\n");
    dev.aiSignalMap_["old"] = {"0110010001", "旧"};
    const std::string out = Init(Json::Value(Json::objectValue));
    EXPECT_EQ(out, "parse ini/yaml filename:./ini/7.yaml\n"
                   "AI 7\n"
                   "first:old second:0110010001 name:旧\n");
    EXPECT_EQ(dev.aiSignalMap_.size(), 1u);
    EXPECT_TRUE(dev.alarmSignalIdMap_.empty());
}

TEST_F(InitSettingTest, LogWhenNoFileExists)
{
    // Named for id 8, so it is no candidate for this device.
    dir.Write("ini/8.ini", "[AI]\nk=1,n\n[ALARM]\na=1\n");
    dev.aiSignalMap_["old"] = {"1", "n"};
    const std::string out = Init(ParseJson(R"({"appSetting":{"b_mode":"1"}})"));
    // The file name line is printed even when the name is empty, but the AI listing is skipped
    // although the table holds an entry.
    EXPECT_EQ(out, "InitSetting 7 b_mode_:1\n"
                   "data_id:7 model:dds3366d b ini not found\n"
                   "parse ini/yaml filename:\n");
    EXPECT_EQ(dev.aiSignalMap_.size(), 1u);
    EXPECT_EQ(dev.sink.Ops(), std::vector<std::string>{"InitSetting"});
}

TEST_F(InitSettingTest, ReaderErrorEndsTheCallAndKeepsTheTables)
{
    dir.Write("ini/7.ini", "[AI]\nk=1,n\nk=2,m\n[ALARM]\na=1\n");
    dev.aiSignalMap_["old"] = {"1", "n"};
    dev.alarmSignalIdMap_["olda"] = "9";
    std::string out;
    try {
        out = Init(ParseJson(R"({"appSetting":{"b_mode":1}})"));
        FAIL() << "no error";
    } catch (const boost::property_tree::ini_parser_error& e) {
        EXPECT_EQ(e.filename(), "./ini/7.ini");
        EXPECT_EQ(e.line(), 3u);
        EXPECT_NE(std::string(e.what()).find("duplicate key name"), std::string::npos);
    }
    EXPECT_EQ(dev.b_mode_, 1);
    EXPECT_EQ(dev.aiSignalMap_.size(), 1u);
    EXPECT_EQ(dev.alarmSignalIdMap_.size(), 1u);
    EXPECT_TRUE(dev.sink.calls.empty());
}

TEST_F(InitSettingTest, RepeatedCallsRepeatTheWholeAlgorithm)
{
    dir.Write("ini/7.ini", "[AI]\nk=1,n\n[ALARM]\na=1\n");
    // The second call searches, reads and logs again. Key k is already in the table by then and
    // must not be listed twice, or the two outputs would differ.
    const std::string first = Init(Json::Value());
    const std::string second = Init(Json::Value());
    EXPECT_EQ(first, second);
    EXPECT_EQ(dev.sink.Ops(), (std::vector<std::string>{"InitSetting", "InitSetting"}));
}

} // namespace
