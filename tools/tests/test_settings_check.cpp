// --check-settings: a table of settings files (JSON and the ./ini/ files
// beside them), each with the problems it must find and the plan lines it
// must show. Every case is also loaded by the real plug-in in the same
// working directory: the settings the check calls refused are exactly the
// ones InitSetting throws on, and in mode 1 the plug-in picks the file the
// check names.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <memory>

#include "device_sink.h"
#include "json_text.h"
#include "plugin_lines.h"
#include "plugin_loader.h"
#include "settings_check.h"
#include "smd_v_device.h"
#include "support/temp_work_dir.h"

#ifndef DDS_PLUGIN_PATH
#error "the plug-in's path is needed"
#endif

namespace {

namespace fs = std::filesystem;

// One row of the table: the input, what the check must report about it, and the mode it must
// arrive at. The plug-in's expected behaviour has no field of its own; the test derives it from
// the check's result.
struct Case {
    const char* name;
    const char* settings;
    // Path and content of each file, with paths relative to the case's own directory, which later
    // becomes the working directory.
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::string> problems; // one substring per problem, in the order found
    std::vector<std::string> plan;     // substrings of plan lines
    // The mode the check reports, which need not exist: "7" gives 7 and "five" gives 0. Settings
    // that give no usable b_mode are expected as mode 1.
    int mode;
};

// A complete model file: two signals under [AI] and one alarm under [ALARM]. Both sections matter,
// as a file without [ALARM] entries makes the plug-in refuse the settings.
const char* const kIni = "[AI]\n电压=010100100,Voltage\n电流=010100200,Current\n[ALARM]\n电压=010100100001\n";

// The smallest mode 5 settings without a problem. A group needs its value, its recovery value and
// its level; the key is spelled "UpReconverValue", and any other spelling leaves the group
// incomplete. The alarm id is the ID plus a suffix for the group: V01 gives V01001 for Up and
// V01003 for Low.
const char* const kMode5 = R"({"appSetting":{"b_mode":5},"thresholdSetting":{"voltage":{"SignalName":"电压","ID":"V01",
    "UpValue":"253","UpReconverValue":"250","UpAlarmLevel":"2"}}})";

// Each row holds name, settings, files, problems, plan and mode. The problem list is complete and
// in order, the plan list only a selection. The word "refuses" in a problem has an effect: it
// means InitSetting must throw for that row, so use it for nothing else. Values that are no
// numbers are still read, and the plan shows the result: "253V" counts as 253 and "abc" as 0, so
// that alarm is raised at >= 253 and cleared at <= 0.
const Case kCases[] = {
    {"mode 5, one complete group", kMode5, {}, {},
     {"threshold 电压 (voltage, V), Up: alarm id \"V01001\", level 2, raised at >= 253, cleared at <= 250"}, 5},
    {"unknown key UpVlaue",
     R"({"appSetting":{"b_mode":5},"thresholdSetting":{"v":{"SignalName":"电压","ID":"V01",
        "UpVlaue":"253","UpReconverValue":"250","UpAlarmLevel":"2","LowValue":"1","LowReconverValue":"2","LowAlarmLevel":"1"}}})",
     {},
     {"unknown key \"UpVlaue\" (did you mean \"UpValue\"?): not read",
      "group Up is incomplete (no \"UpValue\"): the group is ignored"},
     {"Low: alarm id \"V01003\""}, 5},
    {"signal name that is not published",
     R"({"appSetting":{"b_mode":5},"thresholdSetting":{"v":{"SignalName":"电 压","ID":"V01",
        "UpValue":"253","UpReconverValue":"250","UpAlarmLevel":"2"}}})",
     {}, {"\"电 压\" is not a published signal (did you mean \"电压\"?)"}, {}, 5},
    {"English name where the published name belongs",
     R"({"appSetting":{"b_mode":5},"thresholdSetting":{"v":{"SignalName":"voltage","ID":"V01",
        "UpValue":"253","UpReconverValue":"250","UpAlarmLevel":"2"}}})",
     {}, {"\"voltage\" is the English name of \"电压\""}, {}, 5},
    {"text signal, never checked",
     R"({"appSetting":{"b_mode":5},"thresholdSetting":{"v":{"SignalName":"通信速率及校验位","ID":"B01",
        "UpValue":"1","UpReconverValue":"0","UpAlarmLevel":"1"}}})",
     {}, {"is a text signal: it is never checked"}, {}, 5},
    {"values that are not numbers",
     R"({"appSetting":{"b_mode":5},"thresholdSetting":{"v":{"SignalName":"电压","ID":"V01",
        "UpValue":"253V","UpReconverValue":"abc","UpAlarmLevel":"2.7","LowValue":"nan","LowReconverValue":"200",
        "LowAlarmLevel":"1"}}})",
     {},
     {"\"UpValue\" \"253V\" is no number: read as 253", "\"UpReconverValue\" \"abc\" is no number: read as 0",
      "\"UpAlarmLevel\" \"2.7\" is no whole number: read as 2",
      "\"LowValue\" \"nan\" is no number: read as nan, which never raises or clears an alarm"},
     {"Up: alarm id \"V01001\", level 2, raised at >= 253, cleared at <= 0"}, 5},
    {"numbers as JSON numbers are read as their text", R"({"appSetting":{"b_mode":5},"thresholdSetting":{"v":{
        "SignalName":"电压","ID":"V01","UpValue":245.5,"UpReconverValue":240,"UpAlarmLevel":2}}})",
     {}, {}, {"raised at >= 245.5, cleared at <= 240"}, 5},
    {"mode that does not exist", R"({"appSetting":{"b_mode":"7"}})", {},
     {"mode 7 does not exist (the modes are 1, 3, 5)"}, {"mode 7: nothing"}, 7},
    {"mode that is no number", R"({"appSetting":{"b_mode":"five"}})", {},
     {"\"b_mode\" \"five\" is no whole number: the device reads mode 0", "mode 0 does not exist"}, {}, 0},
    {"mode with trailing text", R"({"appSetting":{"b_mode":"5x"},"thresholdSetting":{}})", {},
     {"\"b_mode\" \"5x\" is no whole number: the device reads mode 5", "no complete threshold group"}, {}, 5},
    {"mode that is an object", R"({"appSetting":{"b_mode":{"v":5}}})", {},
     {"\"b_mode\" is an object or an array: the plug-in refuses the settings"}, {}, 1},
    {"appSetting that is no object", R"({"appSetting":5})", {}, {"\"appSetting\" is not an object"}, {}, 1},
    {"typo in appSetting", R"({"appSetting":{"b_mod":5}})", {},
     {"\"appSetting\": unknown key \"b_mod\" (did you mean \"b_mode\"?)"}, {}, 1},
    {"typo of a top-level key", R"({"appSetting":{"b_mode":5},"thresholdSettings":{}})", {},
     {"unknown key \"thresholdSettings\" (did you mean \"thresholdSetting\"?)",
      "mode 5 without \"thresholdSetting\""},
     {}, 5},
    {"settings that are no object", R"([1, 2])", {}, {"the settings are not a JSON object: the plug-in refuses them"},
     {}, 1},
    {"incomplete and empty threshold groups",
     R"({"appSetting":{"b_mode":5},"thresholdSetting":{"v":{"SignalName":"电压","ID":"V01",
        "UpValue":"253","UpAlarmLevel":"2","Up2Value":"","Up2ReconverValue":"1","Up2AlarmLevel":"1"}}})",
     {},
     {"group Up is incomplete (no \"UpReconverValue\")", "group Up2 is incomplete (empty \"Up2Value\")",
      "no complete threshold group: nothing is checked"},
     {}, 5},
    {"entry without ID",
     R"({"appSetting":{"b_mode":5},"thresholdSetting":{"v":{"SignalName":"电压",
        "UpValue":"253","UpReconverValue":"250","UpAlarmLevel":"2"}}})",
     {}, {"\"thresholdSetting\" \"v\": no \"ID\": the entry is skipped", "no complete threshold group"}, {}, 5},
    {"recovery value on the wrong side",
     R"({"appSetting":{"b_mode":5},"thresholdSetting":{"v":{"SignalName":"电压","ID":"V01",
        "UpValue":"250","UpReconverValue":"255","UpAlarmLevel":"2"}}})",
     {}, {"group Up: the recovery value 255 is above the threshold 250: a raised alarm clears at once"}, {}, 5},
    {"one group of one signal set twice",
     R"({"appSetting":{"b_mode":5},"thresholdSetting":{
        "a":{"SignalName":"电压","ID":"V01","UpValue":"250","UpReconverValue":"245","UpAlarmLevel":"2"},
        "b":{"SignalName":"电压","ID":"V02","UpValue":"260","UpReconverValue":"255","UpAlarmLevel":"3"}}})",
     {}, {"group Up of \"电压\" is also set by \"a\": only \"b\" counts (the later member)"}, {}, 5},
    {"an object where a value belongs",
     R"({"appSetting":{"b_mode":5},"thresholdSetting":{"v":{"SignalName":"电压","ID":"V01",
        "UpValue":{"x":1},"UpReconverValue":"250","UpAlarmLevel":"2"}}})",
     {}, {"\"UpValue\" is an object or an array: the plug-in refuses the settings", "no complete threshold group"},
     {}, 5},
    {"thresholds in mode 1", R"({"appSetting":{"b_mode":1},"thresholdSetting":{}})", {},
     {"\"thresholdSetting\" is not read in mode 1"}, {}, 1},
    {"mode 3 alarm ids", R"({"appSetting":{"b_mode":3},"thresholdSetting":{"v":{"SignalName":"电压",
        "NMAlarmID":"0101","ID":"V01"}}})",
     {}, {"\"thresholdSetting\" \"v\": no \"SignalNumber\": its part of the alarm id is empty"},
     {"alarm id \"v\": \"0101;V01;;\", signal 电压 (voltage, V)"}, 3},
    {"mode 3 thresholds as an array", R"({"appSetting":{"b_mode":3},"thresholdSetting":[1]})", {},
     {"in mode 3 the plug-in refuses the settings"}, {}, 3},
    {"mode 1 with the model's INI file", R"({})", {{"ini/dds3366d.ini", kIni}}, {},
     {"settings file ./ini/dds3366d.ini", "AI 电压 (voltage, V): signal id \"010100100\" (checked as \"010600101\")",
      "ALARM \"电压\": alarm id \"010100100001\""},
     1},
    {"only the last of the eight places", R"({})", {{"ini/tarvok/dds3366d.ini", kIni}}, {},
     {"settings file ./ini/tarvok/dds3366d.ini"}, 1},
    {"the data id's file before the model's", R"({})", {{"ini/1.ini", kIni}, {"ini/dds3366d.ini", "[AI]\n"}}, {},
     {"settings file ./ini/1.ini"}, 1},
    {"a yaml file hides the ini beside it", R"({})", {{"ini/1.yaml", "AI: {}\n"}, {"ini/1.ini", kIni}},
     {"./ini/1.yaml hides ./ini/1.ini: the device picks the .yaml file and reads nothing from it"},
     {"settings file ./ini/1.yaml: not read"}, 1},
    {"a yaml file alone", R"({})", {{"ini/tarvok/1.yaml", "AI: {}\n"}},
     {"./ini/tarvok/1.yaml: the device picks the .yaml file and reads nothing"}, {}, 1},
    {"INI without an ALARM section", R"({})", {{"ini/dds3366d.ini", "[AI]\n电压=010100100,Voltage\n"}},
     {"no section [ALARM] with entries: the plug-in refuses the settings"}, {}, 1},
    {"INI key twice", R"({})", {{"ini/dds3366d.ini", "[AI]\n电压=010100100,a\n电压=010100100,b\n[ALARM]\na=1\n"}},
     {"./ini/dds3366d.ini: duplicate key name (line 3): the plug-in refuses the settings"}, {}, 1},
    {"INI: unknown section, key outside the sections, unpublished signal, short id", R"({})",
     {{"ini/dds3366d.ini", "x=1\n[AII]\n电压=1\n[AI]\n电 压=010100100,V\n电流=12345,I\n[ALARM]\na=1\n"}},
     {"\"x\" outside the sections [AI] and [ALARM]: not read", "section [AII] (did you mean [AI]?) is not read",
      "[AI] \"电 压\": \"电 压\" is not a published signal",
      "[AI] \"电流\": signal id \"12345\" is shorter than 9 characters"},
     {}, 1},
    {"mode 5 does not read ./ini/", kMode5, {{"ini/dds3366d.ini", kIni}}, {}, {}, 5},
};

class CheckSettingsTable : public testing::TestWithParam<Case> {};

// Runs in two halves. The first compares the check's mode, problems, plan and report with the row.
// The second loads the same settings into the plug-in and compares its behaviour with the check's
// result, so the two cannot drift apart unnoticed.
TEST_P(CheckSettingsTable, FindsWhatThePlugInWouldIgnoreOrMisread)
{
    const Case& c = GetParam();
    // A directory for each case, so a file such as ini/1.ini from one row cannot be found by
    // another.
    TempDir dir("check");
    for (const auto& [path, content] : c.files) {
        dir.Write(path, content);
    }
    Json::Value settings;
    std::string error;
    // Only the JSON syntax is tested here. A row such as [1, 2] passes and is judged by the check;
    // a slip in the table's own text stops the case at once.
    ASSERT_TRUE(hostlib::ParseJsonText(c.settings, settings, error)) << error;

    // The 1 is the data id, which names files such as ini/1.ini. It must equal the id given to the
    // device below, or the two would look for different files.
    const hostlib::SettingsCheck check = hostlib::CheckSettings(settings, 1, dir.Path());
    const std::string report = hostlib::CheckReport(check);
    EXPECT_EQ(check.mode, c.mode) << report;
    // Equal sizes make a surplus problem fail as well as a missing one. It has to be an ASSERT,
    // since the loop indexes check.problems by the row's positions.
    ASSERT_EQ(check.problems.size(), c.problems.size()) << report;
    for (std::size_t i = 0; i < c.problems.size(); ++i) {
        EXPECT_NE(check.problems[i].find(c.problems[i]), std::string::npos)
            << "problem " << i << ": " << check.problems[i] << "\nwanted: " << c.problems[i];
    }
    // A wanted text may stand in any plan line, and further plan lines are allowed, so a row names
    // only what it is about.
    for (const auto& line : c.plan) {
        bool found = false;
        for (const auto& p : check.plan) {
            found = found || p.find(line) != std::string::npos;
        }
        EXPECT_TRUE(found) << "plan lacks: " << line << "\n" << report;
    }
    // The report's summary must agree with the row: one sentence when nothing was found, the other
    // when there is at least one problem.
    EXPECT_NE(report.find(c.problems.empty() ? "no problems found" : "the plug-in would ignore or misread"),
              std::string::npos)
        << report;

    // The same settings through the plug-in, in the same working directory.
    bool refusedByCheck = false;
    for (const auto& p : check.problems) {
        // The verdict is taken from the wording, so changing "refuses" in the check's messages
        // would make the comparison with the plug-in fail.
        refusedByCheck = refusedByCheck || p.find("refuses") != std::string::npos;
    }
    std::vector<std::string> lines;
    bool threw = false;
    // The plug-in looks for ./ini/ below the working directory, which belongs to the whole
    // process. Do not put an ASSERT between here and the line that restores it: it would return
    // early and leave the later tests in this case's directory.
    const fs::path before = fs::current_path();
    fs::current_path(dir.Path());
    {
        // The order of these locals matters, as they are destroyed in reverse. The device goes
        // first, while its sink and the library holding its code still exist, and the capture goes
        // last, so it also sees lines written while the plug-in shuts down.
        hostlib::PluginLines capture([&lines](const std::string& l) { lines.push_back(l); });
        hostlib::Plugin plugin(DDS_PLUGIN_PATH);
        hostlib::DeviceSink sink;
        std::unique_ptr<SMDVDevice> device = plugin.CreateDevice();
        device->SetHostSink(&sink);
        device->SetDataId(1);
        try {
            device->InitSetting(settings);
        } catch (const std::exception&) {
            // A refusal is an expected result here, so it is only noted. Catching it also makes
            // sure that the working directory is restored.
            threw = true;
        }
    }
    fs::current_path(before);
    // Works both ways: it fails when the plug-in throws without a warning from the check, and when
    // the check announces a refusal that does not happen.
    EXPECT_EQ(threw, refusedByCheck) << report;
    const std::string picked = "parse ini/yaml filename:";
    bool searched = false;
    for (const auto& l : lines) {
        // rfind with position 0 can match only at the start of the line, so this is a test for the
        // prefix.
        if (l.rfind(picked, 0) == 0) {
            searched = true;
            // What follows the prefix must equal the check's file name exactly, including the
            // leading ./ini/.
            EXPECT_EQ(l.substr(picked.size()), check.iniFile);
        }
    }
    // Without this, a plug-in that printed no such line would pass, as the loop would have
    // compared nothing. A refused case is left out, because the exception may come before the
    // search.
    if (check.mode == 1 && !threw) {
        EXPECT_TRUE(searched) << report;
    }
    // The other modes must not search at all. The last row proves it with an INI file that is
    // present and yet unused.
    if (check.mode != 1) {
        EXPECT_FALSE(searched) << report;
    }
}

// googletest accepts only letters, digits and underscores in these names, so every other character
// becomes an underscore: "mode 5, one complete group" turns into "mode_5__one_complete_group".
// Names must stay unique after that, so two rows may not differ in punctuation alone.
std::string CaseName(const testing::TestParamInfo<Case>& info)
{
    std::string name;
    for (const char* p = info.param.name; *p != '\0'; ++p) {
        const char ch = *p;
        // The cast is needed because isalnum is undefined for negative values, which a plain char
        // can hold.
        name += (std::isalnum(static_cast<unsigned char>(ch)) != 0) ? ch : '_';
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(Settings, CheckSettingsTable, testing::ValuesIn(kCases), CaseName);

// The thresholds the device keeps in mode 5, as the page draws them: each
// (group, signal) once, the later member's; incomplete groups and text
// signals left out.
TEST(CheckSettingsThresholds, AsTheDeviceKeepsThem)
{
    Json::Value settings;
    std::string error;
    // Members a and b both set Up of the same signal, and only a sets Low. Member c has no
    // Up2AlarmLevel, and d names a text signal.
    ASSERT_TRUE(hostlib::ParseJsonText(R"({"appSetting":{"b_mode":5},"thresholdSetting":{
        "a":{"SignalName":"电压","ID":"A","UpValue":"250","UpReconverValue":"245","UpAlarmLevel":"2",
             "LowValue":"190.5","LowReconverValue":"195","LowAlarmLevel":"1"},
        "b":{"SignalName":"电压","ID":"B","UpValue":"260","UpReconverValue":"255","UpAlarmLevel":"3"},
        "c":{"SignalName":"频率","ID":"F","Up2Value":"50.5","Up2ReconverValue":"50.2"},
        "d":{"SignalName":"写编程允许","ID":"P","UpValue":"1","UpReconverValue":"0","UpAlarmLevel":"1"}}})",
                                       settings, error))
        << error;
    const hostlib::SettingsCheck check = hostlib::CheckSettings(settings, 1, ".");
    std::vector<std::string> seen;
    for (const auto& t : check.thresholds) {
        // Each threshold is flattened into one line of text, so a mismatch prints readably and a
        // single comparison covers all fields.
        seen.push_back(t.metric + " " + t.group + " " + t.alarmId + " " + (t.upper ? ">=" : "<=") + t.threshold +
                       " clear " + t.recovery + " level " + std::to_string(t.level));
    }
    // Replacement works per group, not per member: b's Up displaces a's, while a's Low stays. The
    // alarm ids show the origin, B001 from b and A003 from a. Comparing whole vectors also proves
    // that c and d left nothing behind.
    EXPECT_EQ(seen, (std::vector<std::string>{"voltage Up B001 >=260 clear 255 level 3",
                                              "voltage Low A003 <=190.5 clear 195 level 1"}));
}

} // namespace
