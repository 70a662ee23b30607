// The signal and threshold tables: the mode 1 settings file (sections "AI"
// and "ALARM"), the mode 3 alarm ids and the mode 5 threshold groups.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include <boost/property_tree/exceptions.hpp>
#include <boost/property_tree/ini_parser.hpp>
#include <json/json.h>

#include "support/capture_stdout.h"
#include "support/temp_work_dir.h"
#include "support/parse_json.h"
#include "support/test_device.h"

namespace {

using AiTable = std::map<std::string, std::pair<std::string, std::string>>;
using Entry = TestDevice::ThresholdEntry;

// Gives each test its own work directory and a device with data id 7. InitSetting derives the file
// name from that id, so ./ini/7.ini is the file it opens as well as the one Load passes by hand.
class SettingsFileTest : public testing::Test {
protected:
    SettingsFileTest() { dev.SetDataId(7); }

    // Writes ./ini/7.ini and loads it; returns the output.
    std::string Load(const std::string& text)
    {
        // Written under the temporary directory but loaded by a relative path, so this works only
        // while that directory is the current one.
        dir.Write("ini/7.ini", text);
        return CaptureStdout([&] { dev.LoadSettingsFile("./ini/7.ini"); });
    }

    // Declared before the device, so it is constructed first and destroyed last, and the directory
    // exists for the device's whole life.
    TempWorkDir dir;
    TestDevice dev;
};

// An "AI" value splits at its first comma into id and name: "id1,name,more" gives "id1" and
// "name,more". Without a comma the whole value serves as both. An "ALARM" value keeps only what
// stands before the first comma, so "0101,second,third" gives "0101".
TEST_F(SettingsFileTest, AiAndAlarmValues)
{
    struct Case {
        const char* file;
        AiTable ai;
        std::map<std::string, std::string> alarm;
        // The complete output of the load. Only "ALARM" entries are logged; "AI" entries leave no
        // line here.
        const char* log;
    };
    const Case cases[] = {
        {"[AI]\nk=id1,name,more\n[ALARM]\na=0101\n",
         {{"k", {"id1", "name,more"}}},
         {{"a", "0101"}},
         "alarmSignalIdMap_ a : 0101\n"},
        {"[AI]\nk=whole\n[ALARM]\na=0101,second,third\n",
         {{"k", {"whole", "whole"}}},
         {{"a", "0101"}},
         "alarmSignalIdMap_ a : 0101\n"},
        {"[AI]\nk=,name\n[ALARM]\na=,x\n", {{"k", {"", "name"}}}, {{"a", ""}},
         "alarmSignalIdMap_ a : \n"},
        {"[AI]\nk=\n[ALARM]\na=\n", {{"k", {"", ""}}}, {{"a", ""}}, "alarmSignalIdMap_ a : \n"},
        // Key and value are trimmed at their ends only; the value splits at
        // the first "=".
        {"  [AI]  \n  k  =  id , na=me  \n[ALARM]\n a = x \n",
         {{"k", {"id ", " na=me"}}},
         {{"a", "x"}},
         "alarmSignalIdMap_ a : x\n"},
        // Comments, other sections and keys before any section are ignored.
        {"top=1\n; note\n# note\n[other]\nk=9,9\n[AI]\nk=1,n\n[ALARM]\n\na=2\n[more]\nz=1\n",
         {{"k", {"1", "n"}}},
         {{"a", "2"}},
         "alarmSignalIdMap_ a : 2\n"},
        // Sections in either order; entries logged in file order.
        {"[ALARM]\nz=26\nb=2\n[AI]\nb=2,n\na=1,m\n",
         {{"a", {"1", "m"}}, {"b", {"2", "n"}}},
         {{"b", "2"}, {"z", "26"}},
         "alarmSignalIdMap_ z : 26\nalarmSignalIdMap_ b : 2\n"},
        {"[AI]\n电压=0110010001,电压值\n[ALARM]\n电压=0101\n",
         {{"电压", {"0110010001", "电压值"}}},
         {{"电压", "0101"}},
         "alarmSignalIdMap_ 电压 : 0101\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        // A fresh device for each case, because a load merges into the tables and keys of the
        // previous case would otherwise remain.
        TestDevice d;
        dir.Write("ini/7.ini", c.file);
        const std::string out = CaptureStdout([&] { d.LoadSettingsFile("./ini/7.ini"); });
        EXPECT_EQ(d.aiSignalMap_, c.ai);
        EXPECT_EQ(d.alarmSignalIdMap_, c.alarm);
        EXPECT_EQ(out, c.log);
    }
}

// The file is parsed as a whole before either table is touched. Most of the files hold a good
// k=1,n ahead of the fault, so a loader that stored entries while reading would leave "k" behind
// and fail the comparison.
TEST_F(SettingsFileTest, InvalidFilesChangeNothing)
{
    struct Case {
        const char* file; // nullptr: no file at all
        const char* message;
    };
    const Case cases[] = {
        {"[AI]\nk=1,n\nk=2,m\n[ALARM]\na=1\n", "duplicate key name"},
        {"[AI]\nk=1,n\n[ALARM]\na=1\n[AI]\nj=2,m\n", "duplicate section name"},
        {"[AI]\nk=1,n\njust text\n[ALARM]\na=1\n", "'=' character not found in line"},
        {"[AI]\nk=1,n\n=1\n[ALARM]\na=1\n", "key expected"},
        {"[AI\nk=1,n\n[ALARM]\na=1\n", "unmatched '['"},
        {nullptr, "cannot open file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // The case without a file comes after cases that wrote one, so the old file has to go
        // first or that case would load it.
        dir.Remove("ini/7.ini");
        if (c.file != nullptr) {
            dir.Write("ini/7.ini", c.file);
        }
        TestDevice d;
        // Seeded entries make both kinds of change visible: a table emptied before the error and a
        // table added to before it.
        d.aiSignalMap_["old"] = {"1", "n"};
        d.alarmSignalIdMap_["olda"] = "9";
        const AiTable aiBefore = d.aiSignalMap_;
        try {
            CaptureStdout([&] { d.LoadSettingsFile("./ini/7.ini"); });
            ADD_FAILURE() << "no error";
        } catch (const boost::property_tree::ini_parser_error& e) {
            // The parser's what() also carries the file name and line, so the message is looked
            // for inside it rather than compared whole.
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
            EXPECT_EQ(e.filename(), "./ini/7.ini");
        }
        EXPECT_EQ(d.aiSignalMap_, aiBefore);
        EXPECT_EQ(d.alarmSignalIdMap_.size(), 1u);
    }
}

// "AI" is looked up and stored before "ALARM" is looked up. An empty file is therefore reported as
// lacking "AI", and a file lacking only "ALARM" still leaves its "AI" entries in the table. The
// INI parser drops a section without keys, so an empty section fails exactly like an absent one.
// Section names are case-sensitive: "[ai]" does not count.
TEST_F(SettingsFileTest, MissingSections)
{
    struct Case {
        const char* file;
        const char* section; // named in the error
        bool aiStored;
    };
    const Case cases[] = {
        {"[ALARM]\na=1\n", "AI", false},
        {"[AI]\n[ALARM]\na=1\n", "AI", false},
        {"[AI]\n; only a comment\n[ALARM]\na=1\n", "AI", false},
        {"[ai]\nk=1,n\n[ALARM]\na=1\n", "AI", false},
        {"[AI]\nk=1,n\n", "ALARM", true},
        {"[AI]\nk=1,n\n[ALARM]\n", "ALARM", true},
        {"[AI]\nk=1,n\n[ALARM]\n[other]\nx=1\n", "ALARM", true},
        {"", "AI", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        TestDevice d;
        dir.Write("ini/7.ini", c.file);
        std::string out;
        try {
            out = CaptureStdout([&] { d.LoadSettingsFile("./ini/7.ini"); });
            ADD_FAILURE() << "no error";
        } catch (const boost::property_tree::ptree_bad_path& e) {
            // The whole text is compared, for example "No such node (AI)", which also pins down
            // which of the two lookups failed.
            EXPECT_EQ(std::string(e.what()), std::string("No such node (") + c.section + ")");
        }
        // Shows how far the load got: 1 when it failed at "ALARM", 0 when it failed at "AI".
        EXPECT_EQ(d.aiSignalMap_.count("k"), c.aiStored ? 1u : 0u);
        EXPECT_TRUE(d.alarmSignalIdMap_.empty());
    }
}

TEST_F(SettingsFileTest, AlarmWithoutEntriesThroughInitSetting)
{
    // The AI entries are stored, then the missing section ends the call:
    // no dump, no host step.
    dir.Write("ini/7.ini", "[AI]\nk=1,n\n[ALARM]\n");
    std::string out;
    // Captured through gtest directly because the call throws: the CaptureStdout helper hands its
    // text back only as a return value, which an exception would lose.
    testing::internal::CaptureStdout();
    // A null setting names no mode, and the call still goes to the settings file.
    EXPECT_THROW(dev.InitSetting(Json::Value()), boost::property_tree::ptree_bad_path);
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "parse ini/yaml filename:./ini/7.ini\n");
    EXPECT_EQ(dev.aiSignalMap_.size(), 1u);
    EXPECT_TRUE(dev.sink.calls.empty());
}

// A second load replaces the keys it finds and leaves the others alone: k1 goes from 1,one to
// 10,ten while k2, absent from the second file, keeps 2,two. The alarm table follows the same rule
// with a1 and a2.
TEST_F(SettingsFileTest, ReloadKeepsKeysTheFileNoLongerNames)
{
    Load("[AI]\nk1=1,one\nk2=2,two\n[ALARM]\na1=1\na2=2\n");
    Load("[AI]\nk1=10,ten\n[ALARM]\na1=11\n");
    EXPECT_EQ(dev.aiSignalMap_, (AiTable{{"k1", {"10", "ten"}}, {"k2", {"2", "two"}}}));
    EXPECT_EQ(dev.alarmSignalIdMap_,
              (std::map<std::string, std::string>{{"a1", "11"}, {"a2", "2"}}));
    // In the dump "second" is the id and "name" the text after the comma; the lines come in key
    // order.
    const std::string dump = CaptureStdout([&] { dev.DumpAiSignalMap(); });
    EXPECT_EQ(dump, "AI 7\nfirst:k1 second:10 name:ten\nfirst:k2 second:2 name:two\n");
}

TEST(AiDump, EmptyTableAndByteOrder)
{
    TestDevice d;
    // The largest 32-bit unsigned value; printed through a signed type it would come out as -1.
    d.SetDataId(4294967295u);
    EXPECT_EQ(CaptureStdout([&] { d.DumpAiSignalMap(); }), "AI 4294967295\n");
    // Inserted in reverse on purpose. The map orders keys by bytes with a prefix first, so the
    // dump gives a, ab, b whatever the order of insertion.
    d.aiSignalMap_["b"] = {"2", "n2"};
    d.aiSignalMap_["ab"] = {"1", "n1"};
    d.aiSignalMap_["a"] = {"0", "n0"};
    EXPECT_EQ(CaptureStdout([&] { d.DumpAiSignalMap(); }),
              "AI 4294967295\nfirst:a second:0 name:n0\nfirst:ab second:1 name:n1\n"
              "first:b second:2 name:n2\n");
}

// Mode 3 -------------------------------------------------------------------

class AlarmIdSettingTest : public testing::Test {
protected:
    AlarmIdSettingTest() { dev.SetDataId(7); }

    // Splices the text unquoted into a mode 3 setting, so it must itself be valid JSON: "{}" gives
    // an empty object. Returns what InitSetting printed.
    std::string Init(const std::string& thresholdSetting)
    {
        const Json::Value setting =
            ParseJson(R"({"appSetting":{"b_mode":3},"thresholdSetting":)" + thresholdSetting + "}");
        return CaptureStdout([&] { dev.InitSetting(setting); });
    }

    TestDevice dev;
};

// The stored text is NMAlarmID, ID and SignalNumber, each followed by ";". An absent part stays
// empty but keeps its separator, so an entry with only ID 0101 becomes ";0101;;". Null counts as
// missing and is logged as such, while an empty ID is taken silently. The number 5 is accepted as
// the text "5". A member that is not an object gets its "here" line and is then skipped.
TEST_F(AlarmIdSettingTest, CompositeAndLog)
{
    // Level and value are set for m2 alone, so the log shows 2 and 1.5 there and the default 0 for
    // m1 and m4.
    dev.alarmLevelMap_["m2"] = 2;
    dev.alarmValueMap_["m2"] = 1.5f;
    const std::string out = Init(R"({
        "m1": {"SignalName": "电压", "ID": "0101"},
        "m2": {"SignalName": "频率", "NMAlarmID": "N1", "ID": 5, "SignalNumber": "3"},
        "m3": "text",
        "m4": {"NMAlarmID": null, "ID": "", "SignalNumber": "1"}
    })");
    EXPECT_EQ(out, "InitSetting 7 b_mode_:3\n"
                   "here 1\n"
                   "here 2\n"
                   "here m1\n"
                   "7 NMAlarmID is missing\n"
                   "7 SignalNumber is missing\n"
                   "quenda:m1:;0101;; level:0 value:0\n"
                   "here m2\n"
                   "quenda:m2:N1;5;3; level:2 value:1.5\n"
                   "here m3\n"
                   "here m4\n"
                   "7 NMAlarmID is missing\n"
                   "quenda:m4:;;1; level:0 value:0\n");
    EXPECT_EQ(dev.nmAlarmIdMap_, (std::map<std::string, std::string>{
                                     {"m1", ";0101;;"}, {"m2", "N1;5;3;"}, {"m4", ";;1;"}}));
    // m4 has no SignalName, so it gets an alarm id entry but no name entry.
    EXPECT_EQ(dev.signalNameMap_,
              (std::map<std::string, std::string>{{"m1", "电压"}, {"m2", "频率"}}));
    // The log's lookups add the missing keys to the host's tables.
    EXPECT_EQ(dev.alarmLevelMap_.count("m1"), 1u);
    EXPECT_EQ(dev.alarmValueMap_.count("m4"), 1u);
    // m3 is text and is skipped before the log line, so no lookup creates a key for it.
    EXPECT_EQ(dev.alarmLevelMap_.count("m3"), 0u);
    EXPECT_EQ(dev.sink.Ops().back(), "InitSetting");
}

// An absent and a null thresholdSetting are treated alike: the call stops short of "here 2" yet
// still tells the host. An empty object does reach "here 2" and simply has no members to visit.
TEST_F(AlarmIdSettingTest, NoThresholdSetting)
{
    for (const char* setting : {R"({"appSetting":{"b_mode":3}})",
                                R"({"appSetting":{"b_mode":3},"thresholdSetting":null})"}) {
        SCOPED_TRACE(setting);
        // The device is shared by both rounds; without this the second comparison would find the
        // host call of the first as well.
        dev.sink.Clear();
        const std::string out = CaptureStdout([&] { dev.InitSetting(ParseJson(setting)); });
        EXPECT_EQ(out, "InitSetting 7 b_mode_:3\nhere 1\n");
        EXPECT_EQ(dev.sink.Ops(), std::vector<std::string>{"InitSetting"});
    }
    EXPECT_EQ(Init("{}"), "InitSetting 7 b_mode_:3\nhere 1\nhere 2\n");
}

// A thresholdSetting that is an array, text or number fails before anything is stored. A bad field
// inside an entry fails only when that entry is reached, so "a" is already in the table when "b"
// throws. Nothing is rolled back, and the host step is not reached.
TEST_F(AlarmIdSettingTest, JsonErrorsEndTheCallKeepingWhatWasStored)
{
    struct Case {
        const char* thresholdSetting;
        std::size_t stored; // entries of nmAlarmIdMap_ afterwards
    };
    const Case cases[] = {
        {R"([{"ID":"1"}])", 0},
        {R"("text")", 0},
        {R"(5)", 0},
        {R"({"a": {"ID": "1"}, "b": {"ID": {"x": 1}}})", 1},
        {R"({"a": {"ID": "1"}, "b": {"SignalName": [1]}})", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.thresholdSetting);
        TestDevice d;
        const Json::Value setting = ParseJson(std::string(R"({"appSetting":{"b_mode":3},)") +
                                              R"("thresholdSetting":)" + c.thresholdSetting + "}");
        testing::internal::CaptureStdout();
        EXPECT_THROW(d.InitSetting(setting), Json::LogicError);
        // The text is not needed, but the capture has to be ended: gtest allows only one at a
        // time, and the next case starts another.
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(d.nmAlarmIdMap_.size(), c.stored);
        EXPECT_TRUE(d.sink.calls.empty());
        // The mode is taken over before the threshold setting is read, so it stays changed after
        // the error.
        EXPECT_EQ(d.b_mode_, 3);
    }
}

// Mode 3 merges on reload, in contrast to mode 5, which starts from empty tables: "a" is rebuilt
// from the new entry and "b" stays although the second setting does not name it.
TEST_F(AlarmIdSettingTest, ReloadOnlyAddsAndReplaces)
{
    Init(R"({"a": {"SignalName": "x", "ID": "1"}, "b": {"ID": "2"}})");
    Init(R"({"a": {"ID": "9"}})");
    EXPECT_EQ(dev.nmAlarmIdMap_,
              (std::map<std::string, std::string>{{"a", ";9;;"}, {"b", ";2;;"}}));
    // Without "SignalName" the old name stays.
    EXPECT_EQ(dev.signalNameMap_, (std::map<std::string, std::string>{{"a", "x"}}));
}

// Mode 5 -------------------------------------------------------------------

constexpr const char* kFullEntry = R"({
    "SignalName": "电压", "ID": "0101",
    "UpValue": "240", "UpReconverValue": "235", "UpAlarmLevel": "1",
    "Up2Value": "250.5", "Up2ReconverValue": 245, "Up2AlarmLevel": 2,
    "LowValue": "200", "LowReconverValue": "205", "LowAlarmLevel": "3",
    "Low2Value": "-1e2", "Low2ReconverValue": "0x10", "Low2AlarmLevel": "-4"
})";

class ThresholdSettingTest : public testing::Test {
protected:
    // Calls the loader directly rather than through InitSetting, so no mode is needed and the host
    // is not involved.
    void Load(const std::string& thresholdSetting)
    {
        dev.LoadThresholdSetting(ParseJson(R"({"thresholdSetting":)" + thresholdSetting + "}"));
    }

    TestDevice dev;
};

// One entry feeds four tables, keyed by its SignalName and not by the member name "m". The alarm
// id is the ID plus a suffix per group: 001 for Up, 002 for Up2, 003 for Low, 004 for Low2. An
// Entry holds id, threshold, recovery, active flag and level, in that order. Numbers may come as
// JSON numbers or as text, exponent and hexadecimal included: "-1e2" is -100 and "0x10" is 16.
TEST_F(ThresholdSettingTest, FullEntryFillsFourTables)
{
    Load(std::string(R"({"m": )") + kFullEntry + "}");
    EXPECT_EQ(dev.upThresholdMap_, (TestDevice::ThresholdMap{{"电压", Entry{"0101001", 240.0f, 235.0f, false, 1}}}));
    EXPECT_EQ(dev.up2ThresholdMap_, (TestDevice::ThresholdMap{{"电压", Entry{"0101002", 250.5f, 245.0f, false, 2}}}));
    EXPECT_EQ(dev.lowThresholdMap_, (TestDevice::ThresholdMap{{"电压", Entry{"0101003", 200.0f, 205.0f, false, 3}}}));
    EXPECT_EQ(dev.low2ThresholdMap_, (TestDevice::ThresholdMap{{"电压", Entry{"0101004", -100.0f, 16.0f, false, -4}}}));
}

// A group is stored only if its three fields are present, not null and not empty; what they
// contain is not checked. The leading number of the text counts: "7kg" is 7, level "2.7" is 2, and
// "abc" or true is 0. Values out of range end at infinity or INT_MAX.
TEST_F(ThresholdSettingTest, GroupFieldsAndTheirTexts)
{
    struct Case {
        const char* fields; // the Up group's fields of one entry
        bool stored;
        float threshold;
        float recovery;
        int level;
    };
    const Case cases[] = {
        {R"("UpValue":"240","UpReconverValue":"235","UpAlarmLevel":"2.7")", true, 240, 235, 2},
        {R"("UpValue":"abc","UpReconverValue":"235","UpAlarmLevel":"x1")", true, 0, 235, 0},
        {R"("UpValue":" 1.5e1","UpReconverValue":"7kg","UpAlarmLevel":"  12ab")", true, 15, 7, 12},
        {R"("UpValue":true,"UpReconverValue":1,"UpAlarmLevel":false)", true, 0, 1, 0},
        {R"("UpValue":"1e999","UpReconverValue":"-1e999","UpAlarmLevel":"99999999999")", true,
         HUGE_VALF, -HUGE_VALF, INT_MAX},
        {R"("UpValue":"240","UpAlarmLevel":"1")", false, 0, 0, 0},
        {R"("UpValue":"240","UpReconverValue":null,"UpAlarmLevel":"1")", false, 0, 0, 0},
        {R"("UpValue":"","UpReconverValue":"235","UpAlarmLevel":"1")", false, 0, 0, 0},
        {R"("UpValue":"240","UpReconverValue":"235","UpAlarmLevel":"")", false, 0, 0, 0},
        {R"("UpReconverValue":"235","UpAlarmLevel":"1")", false, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fields);
        // The complete Low group is appended to each case, so a skipped Up group can be told from
        // a skipped entry.
        Load(std::string(R"({"m": {"SignalName":"s","ID":"9",)") + c.fields +
             R"(,"LowValue":"1","LowReconverValue":"2","LowAlarmLevel":"3"}})");
        // The other groups of the entry do not depend on this one.
        EXPECT_EQ(dev.lowThresholdMap_.count("s"), 1u);
        // Each load empties the tables first, so the count reflects this case alone and not an
        // earlier one that stored "s".
        ASSERT_EQ(dev.upThresholdMap_.count("s"), c.stored ? 1u : 0u);
        if (c.stored) {
            EXPECT_EQ(dev.upThresholdMap_["s"],
                      (Entry{"9001", c.threshold, c.recovery, false, c.level}));
        }
    }
}

TEST_F(ThresholdSettingTest, IncompleteEntriesAreSkipped)
{
    // A complete group, so the only reason left for skipping an entry is its ID, its SignalName or
    // its not being an object.
    const char* group = R"("UpValue":"1","UpReconverValue":"2","UpAlarmLevel":"3")";
    const std::vector<std::string> entries = {
        std::string("{") + R"("SignalName":"s")" + "," + group + "}",
        std::string("{") + R"("SignalName":"s","ID":null,)" + group + "}",
        std::string("{") + R"("SignalName":"s","ID":"",)" + group + "}",
        std::string("{") + R"("ID":"1",)" + group + "}",
        std::string("{") + R"("ID":"1","SignalName":"",)" + group + "}",
        std::string("{") + R"("ID":"1","SignalName":null,)" + group + "}",
        "\"text\"",
        "[1, 2]",
        "null",
    };
    for (const auto& e : entries) {
        SCOPED_TRACE(e);
        Load(R"({"m": )" + e + "}");
        EXPECT_TRUE(dev.upThresholdMap_.empty());
    }
}

TEST_F(ThresholdSettingTest, SameSignalNameLastCompleteGroupWins)
{
    // Members are visited in name order: "a" before "b".
    Load(R"({
        "b": {"SignalName":"s","ID":"B","UpValue":"2","UpReconverValue":"2","UpAlarmLevel":"2"},
        "a": {"SignalName":"s","ID":"A","UpValue":"1","UpReconverValue":"1","UpAlarmLevel":"1",
              "LowValue":"1","LowReconverValue":"1","LowAlarmLevel":"1"}
    })");
    EXPECT_EQ(std::get<0>(dev.upThresholdMap_["s"]), "B001");
    // "b" overwrote the Up entry but has no Low group, so the Low entry of "a" survives. Each
    // group is replaced on its own, and one signal can end up with limits from two members.
    EXPECT_EQ(std::get<0>(dev.lowThresholdMap_["s"]), "A003");
}

TEST_F(ThresholdSettingTest, EveryLoadStartsFromEmptyTables)
{
    Load(std::string(R"({"m": )") + kFullEntry + "}");
    // Stands in for an alarm raised by a check. The reload builds the entry anew, so the standing
    // alarm is forgotten.
    std::get<3>(dev.upThresholdMap_["电压"]) = true;
    Load(std::string(R"({"m": )") + kFullEntry + "}");
    EXPECT_FALSE(std::get<3>(dev.upThresholdMap_["电压"]));

    // None of these throws, unlike in mode 3: a thresholdSetting that is not an object just leaves
    // the tables empty.
    for (const char* empty : {"null", "[1]", "\"x\"", "5", "{}"}) {
        SCOPED_TRACE(empty);
        // Filled again in each round so that there is something for the next load to remove.
        Load(std::string(R"({"m": )") + kFullEntry + "}");
        Load(empty);
        EXPECT_TRUE(dev.upThresholdMap_.empty());
        EXPECT_TRUE(dev.up2ThresholdMap_.empty());
        EXPECT_TRUE(dev.lowThresholdMap_.empty());
        EXPECT_TRUE(dev.low2ThresholdMap_.empty());
    }
}

// In mode 5 a setting without thresholdSetting still clears all four tables, so earlier limits do
// not stay in force. Only the mode line is printed, and the host is told as usual.
TEST_F(ThresholdSettingTest, ThroughInitSettingWithoutLogAndWithoutThresholdSetting)
{
    dev.SetDataId(7);
    Load(std::string(R"({"m": )") + kFullEntry + "}");
    const std::string out =
        CaptureStdout([&] { dev.InitSetting(ParseJson(R"({"appSetting":{"b_mode":5}})")); });
    EXPECT_EQ(out, "InitSetting 7 b_mode_:5\n");
    EXPECT_TRUE(dev.upThresholdMap_.empty());
    EXPECT_TRUE(dev.up2ThresholdMap_.empty());
    EXPECT_TRUE(dev.lowThresholdMap_.empty());
    EXPECT_TRUE(dev.low2ThresholdMap_.empty());
    EXPECT_EQ(dev.sink.Ops(), std::vector<std::string>{"InitSetting"});
}

TEST_F(ThresholdSettingTest, FieldThatIsNoTextIsTheJsonError)
{
    // Fills all four tables under another signal name, so the checks below can tell entries that
    // were removed from entries that were stored.
    Load(std::string(R"({"m": )") + kFullEntry + "}");
    const Json::Value setting = ParseJson(
        R"({"thresholdSetting": {"a": {"SignalName":"s","ID":"1","UpValue":"1","UpReconverValue":"1","UpAlarmLevel":"1"},
                                 "b": {"SignalName":"t","ID":"1","UpValue":{},"UpReconverValue":"1","UpAlarmLevel":"1"}}})");
    // An object cannot be turned into text, so reading UpValue of "b" throws instead of skipping
    // the group as an empty or null field would.
    EXPECT_THROW(dev.LoadThresholdSetting(setting), Json::LogicError);
    // Emptied first, then "a" stored before the error.
    EXPECT_EQ(dev.upThresholdMap_.size(), 1u);
    EXPECT_EQ(dev.upThresholdMap_.count("s"), 1u);
    EXPECT_TRUE(dev.lowThresholdMap_.empty());
}

} // namespace
