/*
 * Predicts what the device would do with a settings JSON and collects the result as text lines:
 * what would be loaded (plan), what is worth knowing (notes) and what would be ignored, misread or
 * refused (problems). CheckSettings hands the JSON to a new Checker, whose Run looks at the
 * top-level keys, then the mode, then the input that mode reads: the ini file for mode 1,
 * "thresholdSetting" for modes 3 and 5. The mode has to be settled first, because it selects the
 * later steps. Findings gather in one SettingsCheck in the order they are met, and CheckReport
 * turns that into the printed text. Much of the work is reproducing the device's own reading
 * order, so that a reported consequence matches the step at which the device would skip or refuse
 * something.
 */
#include "settings_check.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <map>
#include <set>

#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "closest_name.h"
#include "register_decode.h"
#include "register_map.h"
#include "unidata/float_text.h"
#include "unidata/number_text.h"
#include "unidata/uni_data_device.h" // kSettingsFileCandidates, EndsWith

namespace hostlib {

// Takes the place of the data id in the settings file names whose candidate has byModel set (see
// Candidates).
const char* const kDeviceModel = "dds3366d";

namespace {

// One existing mode: its number and the sentence the plan prints for it.
struct ModeInfo {
    int mode;
    const char* what;
};

// Also the list of valid modes: Run reports a number not found here as nonexistent. A mode added
// here still needs its own branch in Run before its input is checked.
const ModeInfo kModes[] = {
    {1, "the AI table from the ./ini/ settings file; at every round each AI signal's value goes to the host's "
        "threshold check (under its rewritten signal id) and to the AO report check"},
    {3, "alarm ids from \"thresholdSetting\" (NMAlarmID;ID;SignalNumber of each member) for the host; "
        "nothing is checked at the rounds"},
    {5, "thresholds from \"thresholdSetting\", checked at every round: Up and Up2 raise an alarm at or above "
        "their value, Low and Low2 at or below; it clears at the recovery value"},
};

// The four threshold groups of a mode 5 entry.
struct Group {
    // Goes into the messages and also identifies the group in CheckedThreshold, where
    // ThresholdGroup compares it to find an earlier setting of the same signal.
    const char* name;
    // This key and the next two belong together: a group counts when all three fields are present
    // and not empty.
    const char* valueKey;
    const char* recoveryKey;
    const char* levelKey;
    const char* suffix; // appended to the entry's ID to form the alarm id
    // Direction of the comparison: true raises at or above the value and clears at or below the
    // recovery value, false swaps both.
    bool upper;
};

// The position in this table is part of the key of groupsSet_. An entry with ID "T1" gets alarm id
// "T1001" for Up and "T1003" for Low.
const Group kGroups[] = {
    {"Up", "UpValue", "UpReconverValue", "UpAlarmLevel", "001", true},
    {"Up2", "Up2Value", "Up2ReconverValue", "Up2AlarmLevel", "002", true},
    {"Low", "LowValue", "LowReconverValue", "LowAlarmLevel", "003", false},
    {"Low2", "Low2Value", "Low2ReconverValue", "Low2AlarmLevel", "004", false},
};

// Keys of a "thresholdSetting" member, by the modes that read them.
const char* const kMode3Keys[] = {"SignalName", "NMAlarmID", "ID", "SignalNumber"};
// The key lists stay plain arrays, since Names and the range loops take their length from the
// array type.
const char* const kTopKeys[] = {"appSetting", "thresholdSetting"};
const char* const kAppKeys[] = {"b_mode"};
const char* const kIniSections[] = {"AI", "ALARM"};

// The signal id characters the device rewrites for the host's threshold check.
struct Rewrite {
    // Counted from 0, so 3 is the fourth character and 8 the ninth; the messages count from 1.
    std::size_t index;
    char to;
};
// For example "ABCDEFGHIJ" becomes "ABC6EFGH1J". The largest index decides the minimum id length
// that IniFile demands (8 + 1 = 9), so the two change together.
const Rewrite kIdRewrites[] = {{3, '6'}, {8, '1'}};

// Derived from kGroups, so a group added there is at once known to the unknown-key check. Four
// groups of three keys plus the two common ones give 14.
std::vector<std::string> Mode5Keys()
{
    std::vector<std::string> keys = {"SignalName", "ID"};
    for (const auto& g : kGroups) {
        keys.insert(keys.end(), {g.valueKey, g.recoveryKey, g.levelKey});
    }
    return keys;
}

// Takes the array by reference: passed by value it would decay to a pointer and std::begin and
// std::end could not find its bounds.
template <typename List>
std::vector<std::string> Names(const List& list)
{
    return std::vector<std::string>(std::begin(list), std::end(list));
}

bool Contains(const std::vector<std::string>& list, const std::string& name)
{
    for (const auto& n : list) {
        if (n == name) {
            return true;
        }
    }
    return false;
}

std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

// The published signal of this name, or null.
const dds::RegisterEntry* Published(const std::string& name)
{
    // A linear search with an exact comparison. The result points into the register table, so the
    // caller does not own it, and the first of several equal names would be returned.
    for (std::size_t i = 0; i < dds::kRegisterCount; ++i) {
        if (name == dds::kRegisterMap[i].signal) {
            return &dds::kRegisterMap[i];
        }
    }
    return nullptr;
}

// A decode kind with a text function yields text, which has no number to compare with a threshold.
bool IsTextSignal(const dds::RegisterEntry& e)
{
    return dds::KindOf(e.decode).text != nullptr;
}

// "电压 (voltage, V)"
std::string SignalText(const std::string& name)
{
    // A name that is not published comes back unchanged, so a plan line can still show what the
    // settings say.
    const dds::RegisterEntry* e = Published(name);
    if (e == nullptr) {
        return name;
    }
    // An empty unit drops the comma as well, leaving just the metric in the parentheses.
    return name + " (" + e->metric + (e->unit[0] != '\0' ? std::string(", ") + e->unit : std::string()) + ")";
}

// Why a signal name in a settings file gives the device no value to check;
// empty when it names a published number.
std::string SignalProblem(const std::string& name)
{
    // The tests go from certain to vague: a published name, the update time, an English name, and
    // last a guess at the spelling. The first that applies gives the answer.
    if (const dds::RegisterEntry* e = Published(name)) {
        if (IsTextSignal(*e)) {
            return Quoted(name) + " is a text signal: it is never checked";
        }
        return {};
    }
    // Tested on its own because the search of the register table above has not found this name.
    if (name == dds::kUpdateTimeSignal) {
        return Quoted(name) + " is a text signal: it is never checked";
    }
    for (std::size_t i = 0; i < dds::kRegisterCount; ++i) {
        if (name == dds::kRegisterMap[i].metric) {
            return Quoted(name) + " is the English name of " + Quoted(dds::kRegisterMap[i].signal) +
                   ": settings use the published name";
        }
    }
    std::vector<std::string> names;
    for (std::size_t i = 0; i < dds::kRegisterCount; ++i) {
        names.push_back(dds::kRegisterMap[i].signal);
    }
    std::vector<std::string> guesses;
    // A close spelling wins. The search for part of a name runs when there is none, and skips an
    // empty name, because an empty string is found in every name and would match the whole table.
    const std::string closest = tools::ClosestName(name, names);
    if (!closest.empty()) {
        guesses.push_back(closest);
    } else if (!name.empty()) {
        // A part of a name ("功率" of 有功功率, 无功功率, 视在功率).
        for (const auto& n : names) {
            if (n.find(name) != std::string::npos) {
                guesses.push_back(n);
            }
        }
    }
    std::string hint = " (--list-signals lists them)";
    // More than three matches are too many to suggest, so the text falls back to pointing at the
    // signal list.
    if (!guesses.empty() && guesses.size() <= 3) {
        hint = " (did you mean ";
        for (std::size_t i = 0; i < guesses.size(); ++i) {
            // The separator goes before each guess: none before the first, " or " before the last,
            // a comma otherwise. Three guesses read "A", "B" or "C"; two read "A" or "B".
            hint += (i == 0 ? "" : i + 1 == guesses.size() ? " or " : ", ") + Quoted(guesses[i]);
        }
        hint += "?)";
    }
    return Quoted(name) + " is not a published signal" + hint + ": the device finds no value for it";
}

// A key the device does not read; `known` are the keys it reads there.
std::string UnknownKeyText(const std::string& key, const std::vector<std::string>& known)
{
    const std::string closest = tools::ClosestName(key, known);
    return "unknown key " + Quoted(key) + (closest.empty() ? std::string() : " (did you mean " + Quoted(closest) + "?)") +
           ": not read";
}

// The text the device reads from a JSON field (its string conversion);
// false when the field cannot be converted (an object or an array).
bool FieldText(const Json::Value& v, std::string& text)
{
    // Tested first because asString throws on these two types. Every other type converts: null to
    // an empty text, true to "true", a number to its digits.
    if (v.isObject() || v.isArray()) {
        return false;
    }
    text = v.asString();
    return true;
}

// Accepts an optional sign and then at least one digit, with nothing else around them. "+5"
// passes; "", "-", "5.0" and " 5" do not. The size of the number is not examined.
bool IsWholeNumberText(const std::string& t)
{
    std::size_t i = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
    if (i >= t.size()) {
        return false;
    }
    for (; i < t.size(); ++i) {
        if (t[i] < '0' || t[i] > '9') {
            return false;
        }
    }
    return true;
}

// strtod reads the whole text (leading white space aside) as a finite number.
bool IsNumberText(const std::string& t)
{
    if (t.empty()) {
        return false;
    }
    errno = 0;
    char* end = nullptr;
    const double v = std::strtod(t.c_str(), &end);
    // Three conditions: something was read, nothing follows it, and the result is finite. So "12
    // V" fails on the rest of the text, while "inf", "nan" and the overflowing "1e999" fail on
    // isfinite.
    return end != t.c_str() && *end == '\0' && std::isfinite(v);
}

// Holds the state of one check. out_ and groupsSet_ only grow and are not reset, so each check
// needs an object of its own, as CheckSettings gives it.
class Checker {
public:
    Checker(unsigned int dataId, std::string workDir) : dataId_(dataId), workDir_(std::move(workDir)) {}

    SettingsCheck Run(const Json::Value& settings);

private:
    // The three collectors append in call order, and the report keeps that order within each list.
    // None of them stops the check; a caller that cannot go on has to return by itself.
    void Problem(const std::string& s) { out_.problems.push_back(s); }
    void Note(const std::string& s) { out_.notes.push_back(s); }
    void Plan(const std::string& s) { out_.plan.push_back(s); }

    void TopLevel(const Json::Value& settings);
    void Mode(const Json::Value& settings);
    void Mode1(const Json::Value& settings);
    void IniFile(const std::string& path);
    void Mode3(const Json::Value& thresholds);
    void Mode5(const Json::Value& thresholds);
    // Reports the keys of `object` the device does not read there (`known`
    // are those it reads); `where` names the object ("" at the top level).
    // A key that the other threshold mode reads (`other`, mode `otherMode`)
    // is noted. Where unread keys go on to the host, only a key close to a
    // known one (a likely typo) is a problem and any other is noted; in a
    // threshold entry every other key is a problem.
    void UnknownKeys(const Json::Value& object, const std::vector<std::string>& known, const std::string& where,
                     bool toHost, const std::vector<std::string>& other = {}, int otherMode = 0);
    // The members of "thresholdSetting" that are objects, each with its
    // unknown keys reported, handed to `each(member, entry, where)`.
    template <typename Each>
    void Entries(const Json::Value& thresholds, const std::vector<std::string>& known,
                 const std::vector<std::string>& other, int otherMode, Each each);
    // A problem when a mode 5 field's text is no number of its kind.
    void NumberField(const std::string& where, const char* key, const std::string& text, bool whole);
    // One threshold group (kGroups[g]) of a usable mode 5 entry.
    void ThresholdGroup(const std::string& where, const std::string& member, const Json::Value& entry,
                        const std::string& id, const std::string& signal, std::size_t g);

    // Asks whether the path exists, not whether it can be read. The path is the one the device
    // uses, relative to its working directory, so workDir_ is put in front here and left out of
    // the messages.
    bool Exists(const std::string& devicePath) const
    {
        return ::access((workDir_ + "/" + devicePath).c_str(), F_OK) == 0;
    }
    std::vector<std::string> Candidates() const;

    // Names the settings files of the candidates that are not by model.
    unsigned int dataId_;
    std::string workDir_;
    SettingsCheck out_;
    // Mode 5: (group, signal) -> the member that set it last.
    std::map<std::pair<std::size_t, std::string>, std::string> groupsSet_;
};

// Keeps the order of kSettingsFileCandidates, which is the search order: Mode1 takes the first
// path that exists. With data id 7 a candidate contributes dir + "7" + suffix, or dir + "dds3366d"
// + suffix when it is by model.
std::vector<std::string> Checker::Candidates() const
{
    std::vector<std::string> paths;
    for (const auto& c : unidata::kSettingsFileCandidates) {
        paths.push_back(std::string(c.dir) + (c.byModel ? kDeviceModel : std::to_string(dataId_)) + c.suffix);
    }
    return paths;
}

SettingsCheck Checker::Run(const Json::Value& settings)
{
    // Null passes as settings without any members. Anything else that is no object ends the check
    // here, since the steps below look up members by name.
    if (!settings.isObject() && !settings.isNull()) {
        Problem("the settings are not a JSON object: the plug-in refuses them");
        out_.mode = 1;
        return out_;
    }
    TopLevel(settings);
    Mode(settings);
    // The lookup is on a const value, so a missing key yields a shared null instead of being
    // inserted. Both branches are lvalues, so the reference does not bind to a temporary.
    const Json::Value& thresholds = settings.isObject() ? settings["thresholdSetting"] : Json::Value::nullSingleton();
    bool known = false;
    for (const auto& m : kModes) {
        if (m.mode == out_.mode) {
            Plan("mode " + std::to_string(m.mode) + ": " + m.what);
            known = true;
        }
    }
    // An unknown mode does not end the check: the tests below still tell which thresholds and ini
    // files stay unread in it.
    if (!known) {
        std::string modes;
        for (const auto& m : kModes) {
            modes += (modes.empty() ? "" : ", ") + std::to_string(m.mode);
        }
        Problem("mode " + std::to_string(out_.mode) + " does not exist (the modes are " + modes +
                "): the device loads no table and checks nothing");
        Plan("mode " + std::to_string(out_.mode) + ": nothing");
    }
    // A "thresholdSetting" that is explicitly null counts as absent.
    if (out_.mode != 3 && out_.mode != 5 && !thresholds.isNull()) {
        Problem("\"thresholdSetting\" is not read in mode " + std::to_string(out_.mode) + " (modes 3 and 5 read it)");
    }
    if (out_.mode == 1) {
        Mode1(settings);
    } else {
        // One note is enough, so the search stops at the first file found.
        for (const auto& path : Candidates()) {
            if (Exists(path)) {
                Note(path + " is not read in mode " + std::to_string(out_.mode) + " (only mode 1 reads ./ini/)");
                break;
            }
        }
    }
    if (out_.mode == 3) {
        Mode3(thresholds);
    } else if (out_.mode == 5) {
        Mode5(thresholds);
    }
    return out_;
}

// `object` must be an object, which the callers test beforehand. Each key meets the tests in
// order: known here, known to the other mode, then a typo or a stranger. A key is therefore
// reported at most once.
void Checker::UnknownKeys(const Json::Value& object, const std::vector<std::string>& known, const std::string& where,
                          bool toHost, const std::vector<std::string>& other, int otherMode)
{
    // Suggestions draw on both lists, so a misspelt key of the other mode is recognised as a typo
    // too.
    std::vector<std::string> all = known;
    all.insert(all.end(), other.begin(), other.end());
    const std::string prefix = where.empty() ? std::string() : where + ": ";
    for (const auto& key : object.getMemberNames()) {
        if (Contains(known, key)) {
            continue;
        }
        if (Contains(other, key)) {
            // The key is spelt correctly and has no effect in this mode, hence a note and not a
            // problem.
            Note(prefix + Quoted(key) + " is read in mode " + std::to_string(otherMode) + " only");
        } else if (!toHost || !tools::ClosestName(key, all).empty()) {
            Problem(prefix + UnknownKeyText(key, all));
        } else {
            Note((where.empty() ? std::string() : where + " ") + "key " + Quoted(key) +
                 " is not read by the device (it goes on to the host)");
        }
    }
}

// Needs `thresholds` to be an object. jsoncpp lists members in name order, not in file order, so
// "A10" comes before "A2"; the rule in mode 5 that the later member counts rests on this order.
template <typename Each>
void Checker::Entries(const Json::Value& thresholds, const std::vector<std::string>& known,
                      const std::vector<std::string>& other, int otherMode, Each each)
{
    for (const auto& member : thresholds.getMemberNames()) {
        const Json::Value& entry = thresholds[member];
        const std::string where = "\"thresholdSetting\" " + Quoted(member);
        if (!entry.isObject()) {
            Problem(where + " is not an object: skipped");
            continue;
        }
        // Unread keys of an entry do not go on to the host, so `toHost` is false and every
        // unfamiliar key becomes a problem.
        UnknownKeys(entry, known, where, false, other, otherMode);
        each(member, entry, where);
    }
}

void Checker::TopLevel(const Json::Value& settings)
{
    if (!settings.isObject()) {
        return;
    }
    UnknownKeys(settings, Names(kTopKeys), "", true);
}

// Sets out_.mode once "b_mode" has been converted to text. On every earlier return it keeps its
// initial value, and Run goes on with that.
void Checker::Mode(const Json::Value& settings)
{
    const Json::Value& app = settings.isObject() ? settings["appSetting"] : Json::Value::nullSingleton();
    if (app.isNull()) {
        Note("no \"appSetting\".\"b_mode\": the device keeps its mode (1 on a new device)");
        return;
    }
    if (!app.isObject()) {
        Problem("\"appSetting\" is not an object: the mode is not read, the device keeps its mode (1 on a new device)");
        return;
    }
    UnknownKeys(app, Names(kAppKeys), "\"appSetting\"", true);
    const Json::Value& mode = app["b_mode"];
    if (mode.isNull()) {
        Note("no \"appSetting\".\"b_mode\": the device keeps its mode (1 on a new device)");
        return;
    }
    std::string text;
    if (!FieldText(mode, text)) {
        Problem("\"b_mode\" is an object or an array: the plug-in refuses the settings");
        return;
    }
    // Stored before the text is judged, so that the rest of the check follows the mode the device
    // will read, even from a malformed value.
    out_.mode = unidata::TextToInt(text);
    // Whole numbers pass as 5, as 5.0 and as the string "5". The number 5.5, the string "5.0" and
    // true are reported.
    const bool integral = mode.isIntegral() || (mode.isDouble() && std::floor(mode.asDouble()) == mode.asDouble());
    if (!integral && !(mode.isString() && IsWholeNumberText(text))) {
        Problem("\"b_mode\" " + Quoted(text) + " is no whole number: the device reads mode " +
                std::to_string(out_.mode));
    }
}

void Checker::Mode1(const Json::Value&)
{
    const std::vector<std::string> paths = Candidates();
    // The size of the list stands for "none found", since no valid index has that value.
    std::size_t picked = paths.size();
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (Exists(paths[i])) {
            picked = i;
            break;
        }
    }
    if (picked == paths.size()) {
        Note("no settings file in ./ini/ (looked for " + paths.front() + " to " + paths.back() +
             "): the AI table stays empty, nothing is checked");
        return;
    }
    const std::string& path = paths[picked];
    out_.iniFile = path;
    std::string hidden; // the next .ini file of the search that exists
    // Starts behind the picked file and stops at the first .ini that exists, so later ones are not
    // named.
    for (std::size_t i = picked + 1; i < paths.size() && hidden.empty(); ++i) {
        if (Exists(paths[i]) && unidata::EndsWith(paths[i], ".ini")) {
            hidden = paths[i];
        }
    }
    // The extension alone decides. The file is not opened, and the check ends here because no
    // table entries would come from it.
    if (unidata::EndsWith(path, ".yaml")) {
        Problem(path + (hidden.empty() ? std::string() : " hides " + hidden) +
                ": the device picks the .yaml file and reads nothing from it (it has no .yaml reader); the AI "
                "table stays as it was");
        Plan("settings file " + path + ": not read");
        return;
    }
    if (!hidden.empty()) {
        Note(path + " is read, so " + hidden + " is not");
    }
    // Comes before IniFile, whose indented plan lines list the entries below this one.
    Plan("settings file " + path);
    IniFile(path);
}

void Checker::IniFile(const std::string& path)
{
    boost::property_tree::ptree tree;
    // A syntax error anywhere gives up the whole file: the parser throws, so there is no partial
    // tree to check.
    try {
        boost::property_tree::read_ini(workDir_ + "/" + path, tree);
    } catch (const boost::property_tree::ini_parser_error& e) {
        Problem(path + ": " + e.message() + " (line " + std::to_string(e.line()) +
                "): the plug-in refuses the settings");
        return;
    }
    const std::vector<std::string> sections = Names(kIniSections);
    for (const auto& section : tree) {
        // Top-level nodes without children are plain keys or empty sections. For instance, X=1
        // above the first section header arrives here as a node named X.
        if (section.second.empty()) {
            // A key outside any section, or a section without entries.
            if (Contains(sections, section.first)) {
                // Left to the loop over the required sections below, which reports it; a message
                // here would be a second one for the same cause.
                continue;
            }
            Problem(path + ": " + Quoted(section.first) + " outside the sections [AI] and [ALARM]: not read");
            continue;
        }
        if (!Contains(sections, section.first)) {
            const std::string closest = tools::ClosestName(section.first, sections);
            Problem(path + ": section [" + section.first + "]" +
                    (closest.empty() ? std::string() : " (did you mean [" + closest + "]?)") +
                    " is not read (only [AI] and [ALARM] are)");
        }
    }
    // Both sections are required and each is reported separately. The entries of a section that
    // does exist are still listed afterwards.
    for (const char* name : kIniSections) {
        const auto it = tree.find(name);
        if (it == tree.not_found() || it->second.empty()) {
            Problem(path + ": no section [" + std::string(name) + "] with entries: the plug-in refuses the settings "
                    "(\"No such node (" + name + ")\")");
        }
    }
    if (const auto ai = tree.get_child_optional("AI")) {
        for (const auto& line : *ai) {
            const std::string& key = line.first;
            const std::string& value = line.second.data();
            // The value splits at its first comma: "SIG000001,Phase A" gives id "SIG000001" and
            // name "Phase A". Further commas stay in the name, and without a comma the whole value
            // serves as both.
            const std::string::size_type comma = value.find(',');
            const std::string id = value.substr(0, comma);
            const std::string name = comma == std::string::npos ? value : value.substr(comma + 1);
            std::string rewritten = id;
            for (const auto& r : kIdRewrites) {
                // Guards ids too short for a position: "ABCDE" is shown as "ABC6E", and its length
                // is reported below.
                if (r.index < rewritten.size()) {
                    rewritten[r.index] = r.to;
                }
            }
            Plan("  AI " + SignalText(key) + ": signal id " + Quoted(id) + " (checked as " + Quoted(rewritten) +
                 "), name " + Quoted(name));
            const std::string where = path + ": [AI] " + Quoted(key);
            const std::string signal = SignalProblem(key);
            if (!signal.empty()) {
                Problem(where + ": " + signal);
            }
            if (id.size() < 9) {
                Problem(where + ": signal id " + Quoted(id) +
                        " is shorter than 9 characters: the device cannot rewrite it for the check (positions 4 "
                        "and 9)");
            }
            if (comma == std::string::npos) {
                Note(where + ": no comma, so " + Quoted(value) + " is the signal id and the name");
            }
        }
    }
    // The alarm id is the part before the first comma, or the whole value when there is none.
    if (const auto alarm = tree.get_child_optional("ALARM")) {
        for (const auto& line : *alarm) {
            const std::string& value = line.second.data();
            Plan("  ALARM " + Quoted(line.first) + ": alarm id " + Quoted(value.substr(0, value.find(','))) +
                 " (kept; this device's checks do not use it)");
        }
    }
}

void Checker::Mode3(const Json::Value& thresholds)
{
    if (thresholds.isNull()) {
        Problem("mode 3 without \"thresholdSetting\": no alarm ids are loaded");
        return;
    }
    // Tested ahead of the general "not an object" case because the outcome differs: an array makes
    // the plug-in refuse the settings, while a plain value is merely not read.
    if (thresholds.isArray()) {
        Problem("\"thresholdSetting\" is an array: in mode 3 the plug-in refuses the settings");
        return;
    }
    if (!thresholds.isObject()) {
        Problem("\"thresholdSetting\" is not an object: nothing is read");
        return;
    }
    Entries(thresholds, Names(kMode3Keys), Mode5Keys(), 5, [&](const std::string& member, const Json::Value& entry,
                                                               const std::string& where) {
        std::string composite;
        bool refused = false;
        // The order of the keys is the order of the parts in the alarm id. A missing part still
        // gets its semicolon: "A", "B" and no "SignalNumber" give "A;B;;".
        for (const char* key : {"NMAlarmID", "ID", "SignalNumber"}) {
            const Json::Value& v = entry[key];
            std::string text;
            if (v.isNull()) {
                Problem(where + ": no " + Quoted(key) + ": its part of the alarm id is empty");
            } else if (!FieldText(v, text)) {
                Problem(where + ": " + Quoted(key) + " is an object or an array: the plug-in refuses the settings");
                refused = true;
            }
            composite += text + ";";
        }
        std::string signal;
        const Json::Value& name = entry["SignalName"];
        // "SignalName" is optional in this mode, so leaving it out is no problem and the plan line
        // just omits the signal.
        if (!name.isNull()) {
            if (!FieldText(name, signal)) {
                Problem(where + ": \"SignalName\" is an object or an array: the plug-in refuses the settings");
                refused = true;
            } else if (const std::string p = SignalProblem(signal); !p.empty()) {
                Problem(where + ": " + p);
            }
        }
        // A refused entry gets no plan line, because the plan lists what would be loaded.
        if (!refused) {
            Plan("  alarm id " + Quoted(member) + ": " + Quoted(composite) +
                 (signal.empty() ? std::string() : ", signal " + SignalText(signal)));
        }
    });
}

// Reports and changes nothing. ThresholdGroup converts the same texts itself afterwards, so a
// malformed number still takes part in the check with the value the device would read.
void Checker::NumberField(const std::string& where, const char* key, const std::string& text, bool whole)
{
    if (whole) {
        if (!IsWholeNumberText(text)) {
            Problem(where + ": " + Quoted(key) + " " + Quoted(text) + " is no whole number: read as " +
                    std::to_string(unidata::TextToInt(text)));
        }
        return;
    }
    if (!IsNumberText(text)) {
        const float v = unidata::TextToFloat(text);
        Problem(where + ": " + Quoted(key) + " " + Quoted(text) + " is no number: read as " + unidata::FloatText(v) +
                (std::isnan(v) ? ", which never raises or clears an alarm" : ""));
    }
}

void Checker::Mode5(const Json::Value& thresholds)
{
    if (thresholds.isNull()) {
        Problem("mode 5 without \"thresholdSetting\": every threshold is cleared, nothing is checked");
        return;
    }
    if (!thresholds.isObject()) {
        Problem("\"thresholdSetting\" is not an object: every threshold is cleared, nothing is checked");
        return;
    }
    Entries(thresholds, Mode5Keys(), Names(kMode3Keys), 3, [&](const std::string& member, const Json::Value& entry,
                                                               const std::string& where) {
        // As the device reads them: "ID" first, then "SignalName"; an entry
        // without either (or with an empty one) is skipped.
        std::string texts[2];
        const char* const keys[2] = {"ID", "SignalName"};
        bool usable = true;
        // Stops at the first field that rules the entry out, so each entry yields one such
        // message, in the device's reading order.
        for (int k = 0; k < 2 && usable; ++k) {
            const Json::Value& v = entry[keys[k]];
            // FieldText fills texts[k] as a side effect, which the groups use later. For an object
            // or an array it returns false, and the next branch takes over.
            if (v.isNull() || (FieldText(v, texts[k]) && texts[k].empty())) {
                Problem(where + ": no " + Quoted(keys[k]) + ": the entry is skipped");
                usable = false;
            } else if (v.isObject() || v.isArray()) {
                Problem(where + ": " + Quoted(keys[k]) + " is an object or an array: the plug-in refuses the settings");
                usable = false;
            }
        }
        if (!usable) {
            return;
        }
        // An unsuitable signal does not end the entry: its groups are still checked and planned,
        // though ThresholdGroup keeps them out of the list of checked thresholds.
        if (const std::string p = SignalProblem(texts[1]); !p.empty()) {
            Problem(where + ": " + p);
        }
        for (std::size_t g = 0; g < std::size(kGroups); ++g) {
            ThresholdGroup(where, member, entry, texts[0], texts[1], g);
        }
    });
    // ThresholdGroup fills the map with complete groups, whatever their signal, so an empty map
    // means that no group got through.
    if (groupsSet_.empty()) {
        Problem("no complete threshold group: nothing is checked");
    }
}

// Runs in the order absent, incomplete, unconvertible, empty, and returns at the first that
// applies. A group that passes is planned, recorded and compared with its recovery value and with
// earlier members.
void Checker::ThresholdGroup(const std::string& where, const std::string& member, const Json::Value& entry,
                             const std::string& id, const std::string& signal, std::size_t g)
{
    const Group& group = kGroups[g];
    const char* const keys[3] = {group.valueKey, group.recoveryKey, group.levelKey};
    // The device skips a group with a field missing before it reads any.
    std::vector<std::string> missing;
    for (const char* key : keys) {
        if (entry[key].isNull()) {
            missing.push_back(Quoted(key));
        }
    }
    // With all three fields absent the group is simply not configured, which calls for no message.
    if (missing.size() == 3) {
        return;
    }
    auto list = [](const std::vector<std::string>& items) {
        std::string out;
        for (const auto& i : items) {
            out += (out.empty() ? "" : ", ") + i;
        }
        return out;
    };
    if (!missing.empty()) {
        Problem(where + ": group " + group.name + " is incomplete (no " + list(missing) + "): the group is ignored");
        return;
    }
    std::string texts[3];
    std::vector<std::string> empty;
    for (int k = 0; k < 3; ++k) {
        if (!FieldText(entry[keys[k]], texts[k])) {
            Problem(where + ": " + Quoted(keys[k]) + " is an object or an array: the plug-in refuses the settings");
            return;
        }
        // Separate from the missing fields above: the key is there but its text is empty. A "0" is
        // not empty and counts as a value.
        if (texts[k].empty()) {
            empty.push_back(Quoted(keys[k]));
        }
    }
    if (!empty.empty()) {
        Problem(where + ": group " + group.name + " is incomplete (empty " + list(empty) + "): the group is ignored");
        return;
    }
    NumberField(where, keys[0], texts[0], false);
    NumberField(where, keys[1], texts[1], false);
    NumberField(where, keys[2], texts[2], true);
    const float threshold = unidata::TextToFloat(texts[0]);
    const float recovery = unidata::TextToFloat(texts[1]);
    const int level = unidata::TextToInt(texts[2]);
    // For example, Up with ID "T1", value 250, recovery 240 and level 2 gives alarm id "T1001",
    // raised at 250 or more and cleared at 240 or less.
    Plan("  threshold " + SignalText(signal) + ", " + group.name + ": alarm id " + Quoted(id + group.suffix) +
         ", level " + std::to_string(level) + ", raised at " + (group.upper ? ">= " : "<= ") +
         unidata::FloatText(threshold) + ", cleared at " + (group.upper ? "<= " : ">= ") +
         unidata::FloatText(recovery));
    // The list of checked thresholds takes published numeric signals alone; the plan line above
    // appears for any signal name.
    if (const dds::RegisterEntry* e = Published(signal); e != nullptr && !IsTextSignal(*e)) {
        CheckedThreshold t{signal,      e->metric, id + group.suffix, group.name, group.upper, level,
                           unidata::FloatText(threshold), unidata::FloatText(recovery)};
        // At most one element exists per signal and group. A later member overwrites it in place,
        // so the list keeps the position of the first.
        auto same = std::find_if(out_.thresholds.begin(), out_.thresholds.end(), [&](const CheckedThreshold& x) {
            return x.group == t.group && x.signal == t.signal;
        });
        if (same != out_.thresholds.end()) {
            *same = std::move(t); // the later member counts
        } else {
            out_.thresholds.push_back(std::move(t));
        }
    }
    // With Up at 250 and recovery at 260, a reading of 255 both raises and clears; with Low at 200
    // and recovery at 190, 195 does. Equal values are not reported, and a NaN makes the comparison
    // false.
    if (group.upper ? recovery > threshold : recovery < threshold) {
        Problem(where + ": group " + group.name + ": the recovery value " + unidata::FloatText(recovery) + " is " +
                (group.upper ? "above" : "below") + " the threshold " + unidata::FloatText(threshold) +
                ": a raised alarm clears at once");
    }
    // Keyed by group and signal, not by alarm id, so two members with different IDs still collide
    // when they set the same group of one signal.
    const auto key = std::make_pair(g, signal);
    const auto earlier = groupsSet_.find(key);
    if (earlier != groupsSet_.end()) {
        Problem(where + ": group " + group.name + " of " + Quoted(signal) + " is also set by " +
                Quoted(earlier->second) + ": only " + Quoted(member) + " counts (the later member)");
    }
    // Written after the duplicate test, so a third member is reported against the second. Groups
    // that returned early do not get here and cannot displace a complete one.
    groupsSet_[key] = member;
}

} // namespace

// A fresh Checker for every call, so no findings carry over from one check to the next.
SettingsCheck CheckSettings(const Json::Value& settings, unsigned int dataId, const std::string& workDir)
{
    return Checker(dataId, workDir).Run(settings);
}

// Puts the plan first, the notes if there are any, and the problems last with their count. Every
// line ends in a newline, so the caller can print the text as it is.
std::string CheckReport(const SettingsCheck& check)
{
    std::string out;
    for (const auto& line : check.plan) {
        out += line + "\n";
    }
    if (!check.notes.empty()) {
        out += "notes:\n";
        for (const auto& line : check.notes) {
            out += "  " + line + "\n";
        }
    }
    if (check.problems.empty()) {
        return out + "no problems found\n";
    }
    out += std::to_string(check.problems.size()) +
           (check.problems.size() == 1 ? " problem" : " problems") + ": the plug-in would ignore or misread\n";
    for (const auto& line : check.problems) {
        out += "  " + line + "\n";
    }
    return out;
}

} // namespace hostlib
