/*
 * Turns the text of a TOML file into a CollectorConfig, and writes the reference of its keys from
 * the same key tables. LoadCollectorConfig reads the file and passes the text to
 * ParseCollectorConfig, which walks the top level, then each bus with its meters, then [mqtt] and
 * [metrics]. Walk checks one table against its key table and stores each value once Convert has
 * accepted it; rules between keys and duplicates are checked after that table's walk. The first
 * fault found ends the load with a ConfigError thrown by Where::Fail, so later steps may rely on
 * what earlier ones checked.
 */
#include "collector_config_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string_view>
#include <utility>
#include <vector>

#include <toml++/toml.h>

#include "closest_name.h"
#include "collector_config_keys.h"

namespace collect {

namespace {

namespace fs = std::filesystem;
using namespace keys;

constexpr std::size_t kMaxFileBytes = 1u << 20; // far above any site's file
constexpr std::size_t kMaxNameLength = 64;
constexpr std::size_t kMaxQuoted = 60;

// A text from the file as a message shows it: in double quotes, with control
// characters escaped so that the message stays one line, and cut if long.
std::string Quote(std::string_view text)
{
    std::string out = "\"";
    std::size_t shown = 0;
    for (char c : text) {
        // Counts bytes of the input, not of the escaped output: a text of 60 bytes is shown whole,
        // one of 61 as its first 60 and "...".
        if (shown++ == kMaxQuoted) {
            out += "...";
            break;
        }
        // Without the cast, bytes from 0x80 up would be negative where char is signed, and UTF-8
        // text would be escaped as control characters.
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20 || u == 0x7f) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", u);
            out += hex;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string KeyText(const char* name) { return std::string("key \"") + name + "\""; }

// Whole numbers are printed in full, where %g would shorten them: 1000000 gives "1000000", not
// "1e+06". The bound of 1e15 keeps the cast to long long in range, and the finite test keeps
// infinities and NaN away from it.
std::string NumberText(double value)
{
    char text[32];
    if (std::isfinite(value) && value == std::floor(value) && std::fabs(value) < 1e15) {
        std::snprintf(text, sizeof text, "%lld", static_cast<long long>(value));
    } else {
        std::snprintf(text, sizeof text, "%g", value);
    }
    return text;
}

// Two neighbouring bounds read as a choice: 1 and 2 give "1 or 2", while 1 and 247 give "1 to
// 247".
std::string RangeText(double min, double max)
{
    return NumberText(min) + (max == min + 1 ? " or " : " to ") + NumberText(max);
}

// Splits at each '|' and keeps empty words, so the result has at least one word, even for an empty
// text.
std::vector<std::string> Split(const char* choices)
{
    std::vector<std::string> words;
    std::string word;
    for (const char* c = choices; *c; ++c) {
        if (*c == '|') {
            words.push_back(word);
            word.clear();
        } else {
            word += *c;
        }
    }
    words.push_back(word);
    return words;
}

// "a", "a or b", "a, b or c", each word as wrap(word).
template <class Wrap>
std::string Alternatives(const std::vector<std::string>& words, Wrap wrap)
{
    std::string out;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i > 0) {
            out += i + 1 == words.size() ? " or " : ", ";
        }
        out += wrap(words[i]);
    }
    return out;
}

// The names of the kinds whose bit is set in the mask, separated by commas and in the order of the
// list below, whatever the order in the key table.
std::string KindsText(unsigned mask)
{
    std::string out;
    for (BusKind kind : {BusKind::Rtu, BusKind::Tcp, BusKind::RtuOverTcp}) {
        if (mask & KindBit(kind)) {
            out += (out.empty() ? "" : ", ") + std::string(KindText(kind));
        }
    }
    return out;
}

// [mqtt] and [metrics] are single tables, the others arrays of tables.
bool IsSingleTable(const char* path)
{
    // The string_view makes this a comparison of the text; two plain char pointers would be
    // compared by address.
    return std::string_view(path) == kMqttTable.path || std::string_view(path) == kMetricsTable.path;
}

// Writes the header as the file would have it: "[mqtt]" for a single table, "[[bus.meter]]" for an
// array of tables. An empty path stands for the top level.
std::string TableTitle(const char* path)
{
    if (IsSingleTable(path)) {
        return std::string("[") + path + "]";
    }
    return *path ? std::string("[[") + path + "]]" : "the top level";
}

// The top level has an empty path, so its children get no leading dot: "bus" there, and
// "bus.meter" one level down.
std::string ChildPath(const char* parent, const char* name)
{
    return *parent ? std::string(parent) + "." + name : std::string(name);
}

const char* NodeTypeText(const toml::node& node)
{
    switch (node.type()) {
    case toml::node_type::string:
        return "a string";
    case toml::node_type::integer:
        return "an integer";
    case toml::node_type::floating_point:
        return "a float";
    case toml::node_type::boolean:
        return "a boolean";
    case toml::node_type::table:
        return "a table";
    case toml::node_type::array:
        return "an array";
    case toml::node_type::date:
        return "a date";
    case toml::node_type::time:
        return "a time";
    case toml::node_type::date_time:
        return "a date-time";
    case toml::node_type::none:
        break;
    }
    return "nothing";
}

// Meant for a file that exists and is not a regular one; a regular file would fall to the default
// and read as "no file".
const char* FileKindText(const fs::file_status& status)
{
    switch (status.type()) {
    case fs::file_type::directory:
        return "a folder";
    case fs::file_type::fifo:
        return "a FIFO";
    case fs::file_type::character:
    case fs::file_type::block:
        return "a device";
    case fs::file_type::socket:
        return "a socket";
    default:
        break;
    }
    return "no file";
}

unsigned LineOf(const toml::node& node) { return node.source().begin.line; }

bool HasControlCharacter(const std::string& text)
{
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7f;
    });
}

// The ranges are spelled out instead of using isalnum, so the accepted set is plain ASCII whatever
// the locale.
bool IsName(const std::string& text)
{
    if (text.empty() || text.size() > kMaxNameLength) {
        return false;
    }
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
               c == '-' || c == '.';
    });
}

// Keys whose values no message shows.
bool IsSecret(const char* name) { return std::string(name) == "password"; }

// The name of the secret key assigned on `line` ("password = ..." or
// "mqtt.password = ..."), or empty.
std::string SecretAssigned(std::string_view line)
{
    // Reads a key path from the left, one bare or quoted part at a time, and keeps just the last
    // part. For mqtt . "password" = "x" it holds mqtt, passes the dot, then holds password and
    // finds the '='.
    std::size_t i = 0;
    const auto blank = [&] {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) {
            ++i;
        }
    };
    std::string last;
    for (;;) {
        blank();
        if (i < line.size() && (line[i] == '"' || line[i] == '\'')) {
            const auto close = line.find(line[i], i + 1);
            if (close == std::string_view::npos) {
                return {};
            }
            last = std::string(line.substr(i + 1, close - i - 1));
            i = close + 1;
        } else {
            const std::size_t start = i;
            while (i < line.size() && (std::isalnum(static_cast<unsigned char>(line[i])) || line[i] == '_' ||
                                       line[i] == '-')) {
                ++i;
            }
            // No key character here means a blank line, a comment or a table header, none of which
            // assigns a key.
            if (i == start) {
                return {};
            }
            last = std::string(line.substr(start, i - start));
        }
        blank();
        if (i < line.size() && line[i] == '.') {
            ++i;
            continue;
        }
        break;
    }
    // The '=' is required, so a line of other text that merely begins with the word does not count
    // as an assignment.
    return i < line.size() && line[i] == '=' && IsSecret(last.c_str()) ? last : std::string();
}

// The secret key whose value spans line `at` (from 1) of `text`, or empty:
// a value from its key's line to that line's end, or to the end of a
// multi-line string.
std::string SecretValueOnLine(std::string_view text, unsigned at)
{
    std::string key;
    std::string_view closing; // of a multi-line string still open
    unsigned number = 0;
    std::size_t pos = 0;
    // The <= lets an empty last line after a final newline count as a line, since a parser can
    // report an error there. After the last line pos is size + 1, which ends the loop.
    while (pos <= text.size() && ++number <= at) {
        const std::size_t end = std::min(text.find('\n', pos), text.size());
        const std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        if (!closing.empty()) {
            // Tested before the closing quotes are looked for, so the line that ends the string
            // still belongs to the secret.
            if (number == at) {
                return key;
            }
            if (line.find(closing) != std::string_view::npos) {
                closing = {};
                key.clear();
            }
            continue;
        }
        key = SecretAssigned(line);
        if (!key.empty()) {
            const std::size_t eq = line.find('=');
            const std::size_t value = line.find_first_not_of(" \t", eq + 1);
            for (std::string_view quotes : {std::string_view("\"\"\""), std::string_view("'''")}) {
                // The string stays open only if its opening quotes are not matched later on the
                // same line. The npos test comes first because substr throws on a start past the
                // end.
                if (value != std::string_view::npos && line.substr(value, 3) == quotes &&
                    line.find(quotes, value + 3) == std::string_view::npos) {
                    closing = quotes;
                }
            }
        }
        if (number == at) {
            return key;
        }
    }
    return {};
}

// Where in the file a message is about: the file, and the bus or meter.
struct Where {
    // A reference: the path given to ParseCollectorConfig has to outlive every Where made from it.
    // The context is a copy of its own.
    const std::string& file;
    std::string context; // e.g. bus "line1" meter 3; empty at the top level

    [[noreturn]] void Fail(unsigned line, const std::string& what, unsigned column = 0) const
    {
        std::string message = file;
        if (line > 0) {
            message += ":" + std::to_string(line);
            if (column > 0) {
                message += ":" + std::to_string(column);
            }
        }
        message += ": ";
        if (!context.empty()) {
            message += context + ": ";
        }
        throw ConfigError(message + what);
    }
};

// A relative path is taken from the configuration file's folder.
std::string ResolvePath(const fs::path& base, const std::string& text)
{
    // An empty text stays empty, which the configuration reads as "not given"; joined to the base
    // it would name the folder itself.
    if (text.empty()) {
        return text;
    }
    fs::path path(text);
    if (path.is_relative()) {
        path = base / path;
    }
    std::error_code error;
    const fs::path absolute = fs::absolute(path, error);
    // Dots are removed from the text alone, without looking at the disk: with base /etc/site,
    // "../db/h.sqlite" becomes /etc/db/h.sqlite. If the absolute path cannot be had, the joined
    // one is used.
    return (error ? path : absolute).lexically_normal().string();
}

// Works in two passes over the key's type. The first checks the TOML type and takes the raw value,
// and numbers and booleans return from it; the second checks the text kinds by their own rules.
// The fail and expect lambdas throw through Where::Fail, so the lines after a null check are
// reached only with a valid pointer.
template <class Target>
Value Convert(const Where& where, const Key<Target>& key, const toml::node& node, const fs::path& base)
{
    const unsigned line = LineOf(node);
    const auto fail = [&](const std::string& why) { where.Fail(line, KeyText(key.name) + ": " + why); };
    const auto expect = [&](const char* what) { fail(std::string("expected ") + what + ", got " + NodeTypeText(node)); };
    Value value;
    switch (key.type) {
    case Type::Integer: {
        const auto* integer = node.as_integer();
        if (!integer) {
            expect("an integer");
        }
        value.integer = integer->get();
        // The bounds are doubles, shared with Number keys, so the comparison is made in double
        // while the message prints the integer as given.
        const auto asDouble = static_cast<double>(value.integer);
        if (asDouble < key.min || asDouble > key.max) {
            fail("must be " + RangeText(key.min, key.max) + ", not " + std::to_string(value.integer));
        }
        return value;
    }
    case Type::Number: {
        // An integer is accepted where a number is wanted, so 60 works as well as 60.0.
        if (const auto* integer = node.as_integer()) {
            value.number = static_cast<double>(integer->get());
        } else if (const auto* floating = node.as_floating_point()) {
            value.number = floating->get();
        } else {
            expect("a number");
        }
        // TOML allows nan and inf. The test has to come before the range, because NaN compares
        // false with both bounds and would pass it.
        if (!std::isfinite(value.number)) {
            fail("must be a finite number, not " + NumberText(value.number));
        }
        if (value.number < key.min || value.number > key.max) {
            fail("must be " + RangeText(key.min, key.max) + ", not " + NumberText(value.number));
        }
        return value;
    }
    case Type::Boolean: {
        const auto* flag = node.as_boolean();
        if (!flag) {
            expect("true or false");
        }
        value.flag = flag->get();
        return value;
    }
    case Type::Tables:
    case Type::Table:
        break; // walked by the loader
    case Type::String:
    case Type::Name:
    case Type::Path:
    case Type::Output:
    case Type::Choice:
    case Type::Address: {
        const auto* string = node.as_string();
        if (!string) {
            expect("a string");
        }
        value.text = string->get();
        break;
    }
    }
    // Names and choices are left to their own checks below, which refuse control characters too
    // and say what is allowed.
    if (key.type != Type::Name && key.type != Type::Choice && HasControlCharacter(value.text)) {
        // A secret is never quoted back: the message goes to the journal.
        fail(std::string("must not contain control characters") +
             (IsSecret(key.name) ? std::string() : ", not " + Quote(value.text)));
    }
    switch (key.type) {
    case Type::String:
        if (value.text.empty()) {
            fail("must not be empty");
        }
        break;
    case Type::Name:
        if (!IsName(value.text)) {
            fail("must be 1 to " + std::to_string(kMaxNameLength) + " letters, digits, '_', '-' or '.', not " +
                 Quote(value.text));
        }
        break;
    case Type::Path: {
        value.text = ResolvePath(base, value.text);
        // A FIFO would block the start where the file is read, a device hand over anything.
        std::error_code error;
        // The error_code form does not throw. A path that does not exist passes here, so a file
        // still to be created is accepted, and one that must exist fails where it is opened.
        const auto status = fs::status(value.text, error);
        if (!value.text.empty() && fs::exists(status) && !fs::is_regular_file(status)) {
            fail(Quote(value.text) + " is " + FileKindText(status) + ", not a regular file");
        }
        break;
    }
    case Type::Output:
        // "-" means standard output and must not become a file of that name in the base folder.
        // Unlike Path, the kind of file is not checked here.
        if (value.text != "-") {
            value.text = ResolvePath(base, value.text);
        }
        break;
    case Type::Choice: {
        const auto words = Split(key.choices);
        if (std::find(words.begin(), words.end(), value.text) == words.end()) {
            fail("must be " + Alternatives(words, [](const std::string& w) { return Quote(w); }) + ", not " +
                 Quote(value.text));
        }
        break;
    }
    case Type::Address: {
        const auto address = tools::ParseHostPort(value.text);
        // The port is kept as text, so zero is refused by comparing with "0".
        if (!address || address->port == "0") {
            fail("must be HOST:PORT with a port from 1 to 65535, not " + Quote(value.text));
        }
        value.address = *address;
        break;
    }
    // The first three have returned above. Walk handles the table types itself and does not pass
    // them to Convert.
    case Type::Integer:
    case Type::Number:
    case Type::Boolean:
    case Type::Tables:
    case Type::Table:
        break;
    }
    return value;
}

// What a walk over one TOML table found.
struct Walked {
    // The pointers in this struct lead into the parsed document, so the root table must outlive
    // it. Line throws std::out_of_range for a key the file does not give: call it only for
    // required keys or after looking in `lines`.
    std::map<std::string, unsigned> lines;                   // every key given: the line of its value
    std::map<std::string, const toml::array*> tables;        // the arrays of tables given
    std::map<std::string, const toml::table*> subtables;     // the single tables given
    unsigned Line(const std::string& key) const { return lines.at(key); }
};

// Checks every key of the table against its key table, in the order of the
// file, so that the first fault in the file is the one reported, and sets
// the target's fields. Keys required for every kind must be there;
// tableLine is the table's header (0 for the top level).
template <class Target>
Walked Walk(const Where& where, const toml::table& table, const Table<Target>& spec, unsigned tableLine,
            const fs::path& base, Target& target)
{
    // toml++ keeps a table's entries sorted by key, not by position, so they are collected and
    // sorted by line. The column decides between keys on one line, as in an inline table.
    std::vector<std::pair<const toml::key*, const toml::node*>> entries;
    for (auto&& [key, node] : table) {
        entries.emplace_back(&key, &node);
    }
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        const auto& pa = a.first->source().begin;
        const auto& pb = b.first->source().begin;
        return pa.line != pb.line ? pa.line < pb.line : pa.column < pb.column;
    });

    Walked walked;
    for (const auto& [name, node] : entries) {
        // The name through an init-capture: clang (the ASan build) cannot capture a structured binding.
        const auto* key = std::find_if(spec.begin(), spec.end(),
                                       [&, &given = name](const auto& k) { return given->str() == k.name; });
        // An unknown key is an error, not ignored, so a misspelt key cannot quietly leave a
        // default in force. The message offers the closest known name, or lists them all if none
        // is close.
        if (key == spec.end()) {
            std::vector<std::string> names;
            std::string known;
            for (const auto& k : spec) {
                names.emplace_back(k.name);
                known += (known.empty() ? "" : ", ") + std::string(k.name);
            }
            const std::string closest = tools::ClosestName(std::string(name->str()), names);
            where.Fail(name->source().begin.line,
                       "unknown key " + Quote(name->str()) + " " + (*spec.path ? "in " : "at ") +
                           TableTitle(spec.path) +
                           (closest.empty() ? " (known: " + known + ")" : " (did you mean \"" + closest + "\"?)"));
        }
        const unsigned line = LineOf(*node);
        // Recorded ahead of the branches for sub-tables, so that the check for required keys below
        // sees those as well.
        walked.lines[key->name] = line;
        if (key->type == Type::Tables) {
            const auto* array = node->as_array();
            const std::string child = TableTitle(ChildPath(spec.path, key->name).c_str());
            if (!array || !std::all_of(array->begin(), array->end(), [](const auto& n) { return n.is_table(); })) {
                where.Fail(line, KeyText(key->name) + ": expected " + child + " tables, got " + NodeTypeText(*node));
            }
            // all_of is true for an empty array, so bus = [] gets past the test above and needs
            // its own message.
            if (array->empty()) {
                where.Fail(line, KeyText(key->name) + ": no " + child + " table in it");
            }
            walked.tables[key->name] = array;
            continue;
        }
        if (key->type == Type::Table) {
            const auto* sub = node->as_table();
            if (!sub) {
                where.Fail(line, KeyText(key->name) + ": expected the " +
                                     TableTitle(ChildPath(spec.path, key->name).c_str()) + " table, got " +
                                     NodeTypeText(*node));
            }
            walked.subtables[key->name] = sub;
            continue;
        }
        key->set(target, Convert(where, *key, *node, base));
    }

    // Only keys required for every kind are checked here. Those needed by some kinds wait for
    // CheckKinds, as a bus's kind is known for certain only after its walk.
    for (const auto& key : spec) {
        if (key.requiredFor == kAnyKind && walked.lines.count(key.name) == 0) {
            if (key.type == Type::Tables) {
                const std::string child = TableTitle(ChildPath(spec.path, key.name).c_str());
                where.Fail(tableLine, "no " + child + " table: " + spec.noun + " needs at least one");
            }
            where.Fail(tableLine, "missing " + KeyText(key.name));
        }
    }
    return walked;
}

// The keys that depend on the bus's kind: none given that does not apply to
// it, none missing that it needs.
void CheckKinds(const Where& where, const Walked& walked, unsigned tableLine, BusKind kind)
{
    // Runs after the walk because the kind may be given below the keys that depend on it. Of
    // several misplaced keys, the one highest in the file is reported, and a misplaced key goes
    // before a missing one.
    const unsigned bit = KindBit(kind);
    const Key<BusDraft>* misplaced = nullptr;
    for (const auto& key : kBusTable) {
        if (walked.lines.count(key.name) > 0 && (key.appliesTo & bit) == 0 &&
            (!misplaced || walked.Line(key.name) < walked.Line(misplaced->name))) {
            misplaced = &key;
        }
    }
    if (misplaced) {
        where.Fail(walked.Line(misplaced->name), KeyText(misplaced->name) + ": does not apply to " + KindText(kind) +
                                                     " buses (only to " + KindsText(misplaced->appliesTo) + ")");
    }
    for (const auto& key : kBusTable) {
        // Keys required for any kind are skipped, since Walk has refused their absence already.
        if ((key.requiredFor & bit) != 0 && key.requiredFor != kAnyKind && walked.lines.count(key.name) == 0) {
            where.Fail(tableLine, "missing " + KeyText(key.name) + " (required on " + KindText(kind) + " buses)");
        }
    }
}

// The keys that go together (KeyPairing), in the order of the file.
void CheckPairings(const Where& where, const Walked& walked, const KeyPairing* pairings, std::size_t count)
{
    const KeyPairing* first = nullptr;
    for (std::size_t i = 0; i < count; ++i) {
        const KeyPairing& p = pairings[i];
        const bool given = walked.lines.count(p.key) > 0;
        const bool other = walked.lines.count(p.other) > 0;
        // One comparison serves both sorts of pairing. With excludes true the rule is broken when
        // the other key is present too; with excludes false, when it is absent. In both cases
        // nothing is wrong unless p.key itself is given.
        if (given && other == p.excludes && (!first || walked.Line(p.key) < walked.Line(first->key))) {
            first = &p;
        }
    }
    if (first) {
        where.Fail(walked.Line(first->key),
                   KeyText(first->key) + ": " + first->reason + " (" + KeyText(first->other) +
                       (first->excludes ? " at line " + std::to_string(walked.Line(first->other)) + ")" : ")"));
    }
}

// The first place a value was used, for duplicate checks.
struct FirstUse {
    unsigned line;
    std::string owner; // e.g. bus "line1"; empty where the line says enough
};

template <class K>
void CheckUnique(const Where& where, std::map<K, FirstUse>& seen, const K& value, unsigned line,
                 const char* key, const std::string& what, FirstUse use)
{
    const auto [it, fresh] = seen.emplace(value, std::move(use));
    if (!fresh) {
        std::string first = "first at line " + std::to_string(it->second.line);
        if (!it->second.owner.empty()) {
            first = it->second.owner + ", " + first;
        }
        where.Fail(line, KeyText(key) + ": duplicate " + what + " (" + first + ")");
    }
}

// bus "NAME" if the table names itself with a string, else bus N.
std::string BusContext(const toml::table& table, std::size_t index)
{
    // Read straight from the table before Walk has checked it, so that faults found during the
    // walk can name the bus already. A name that is missing or not a string gives the number
    // instead, counted from 1.
    if (const auto* name = table.get_as<std::string>("name")) {
        return "bus " + Quote(name->get());
    }
    return "bus " + std::to_string(index + 1);
}

// The site-wide and bus-wide uniqueness of names, data ids, slaves and lines.
struct Registry {
    // One Registry serves the whole file. Slave addresses are not in it: they need to differ only
    // within a bus, so each bus has a map of its own.
    std::map<std::string, FirstUse> busNames;
    std::map<std::string, FirstUse> meterNames;
    std::map<unsigned int, FirstUse> dataIds;
    std::map<std::string, FirstUse> lines; // serial ports and serial servers: one master each
};

void RegisterBus(const Where& where, Registry& registry, const BusConfig& bus, const Walked& walked)
{
    const std::string owner = "bus " + Quote(bus.name);
    CheckUnique(where, registry.busNames, bus.name, walked.Line("name"), "name", "bus name " + Quote(bus.name),
                {walked.Line("name"), ""});
    // The words "port" and "server" in front keep the two sorts of line apart in one map. Tcp
    // buses are not entered, so two of them may share an address.
    if (bus.kind == BusKind::Rtu) {
        CheckUnique(where, registry.lines, "port " + bus.port, walked.Line("port"), "port",
                    "serial port " + Quote(bus.port) + ": one master per line", {walked.Line("port"), owner});
    } else if (bus.kind == BusKind::RtuOverTcp) {
        // The optional is read without a test, so CheckKinds has to run first and the key table
        // has to require an address for this kind.
        const std::string address = bus.address->host + ":" + bus.address->port;
        CheckUnique(where, registry.lines, "server " + address, walked.Line("address"), "address",
                    "serial server " + Quote(address) + ": one master per line", {walked.Line("address"), owner});
    }
}

void RegisterMeter(const Where& where, Registry& registry, std::map<int, FirstUse>& slaves, const std::string& busOwner,
                   const MeterConfig& meter, const Walked& walked)
{
    // Line throws for a key not in the file, so name, slave and data_id must stay required in the
    // meter table, even though MeterConfig has defaults for the last two.
    CheckUnique(where, registry.meterNames, meter.name, walked.Line("name"), "name",
                "meter name " + Quote(meter.name), {walked.Line("name"), busOwner});
    CheckUnique(where, slaves, meter.slave, walked.Line("slave"), "slave",
                "slave " + std::to_string(meter.slave) + " on this bus", {walked.Line("slave"), ""});
    CheckUnique(where, registry.dataIds, meter.dataId, walked.Line("data_id"), "data_id",
                "data id " + std::to_string(meter.dataId), {walked.Line("data_id"), busOwner});
}

// --- the reference ---

template <class Target>
std::string ValueText(const Key<Target>& key)
{
    switch (key.type) {
    case Type::String:
        return "text";
    case Type::Name:
        return "name";
    case Type::Path:
        return "path";
    case Type::Output:
        return "`-` or path";
    case Type::Integer:
        return "integer " + RangeText(key.min, key.max);
    case Type::Number:
        return "number " + RangeText(key.min, key.max);
    case Type::Boolean:
        return "`true` or `false`";
    case Type::Choice:
        return Alternatives(Split(key.choices), [](const std::string& w) { return "`" + w + "`"; });
    case Type::Address:
        return "HOST:PORT";
    case Type::Tables:
        break;
    case Type::Table:
        return "table";
    }
    return "tables";
}

template <class Target>
std::string DefaultText(const Key<Target>& key)
{
    // A key required for even one kind reads "required"; the kinds it applies to are told in the
    // meaning column. Otherwise a literal default goes before a note in words.
    if (key.requiredFor != 0) {
        return "required";
    }
    if (*key.defaultLiteral) {
        return std::string("`") + key.defaultLiteral + "`";
    }
    return key.defaultNote;
}

std::string Cell(std::string text)
{
    std::string out;
    for (char c : text) {
        // A bare '|' would end the cell of a Markdown table, so it is escaped.
        if (c == '|') {
            out += '\\';
        }
        out += c;
    }
    return out;
}

// Appends one Markdown section: the table's title and help, then a row per key in the order of the
// key table.
template <class Target>
void AppendReference(std::string& out, const Table<Target>& table)
{
    out += *table.path ? "`" + TableTitle(table.path) + "`" : std::string("Top level");
    out += std::string(": ") + table.help + ".\n\n";
    out += "| key | value | default | meaning |\n|---|---|---|---|\n";
    for (const auto& key : table) {
        std::string meaning = key.help;
        if (key.appliesTo != kAnyKind) {
            meaning = KindsText(key.appliesTo) + " only: " + meaning;
        }
        out += "| `" + std::string(key.name) + "` | " + Cell(ValueText(key)) + " | " + Cell(DefaultText(key)) + " | " +
               Cell(meaning) + " |\n";
    }
}

} // namespace

CollectorConfig ParseCollectorConfig(const std::string& text, const std::string& path)
{
    const Where top{path, ""};
    toml::table root;
    try {
        root = toml::parse(text, path);
    } catch (const toml::parse_error& error) {
        const auto& at = error.source().begin;
        // The parser's reason quotes the text it stopped at, and the column
        // tells how far into the value that was: neither is shown for a secret.
        const std::string secret = SecretValueOnLine(text, at.line);
        if (!secret.empty()) {
            top.Fail(at.line, "TOML syntax error in the value of key " + Quote(secret) + " (not shown)");
        }
        // Line breaks in the parser's reason become spaces, so that the message stays on one line.
        std::string reason(error.description());
        std::replace_if(reason.begin(), reason.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
        top.Fail(at.line, "TOML syntax error: " + reason, at.column);
    }

    // For a bare file name the parent is empty, and fs::absolute in ResolvePath then works from
    // the current folder.
    const fs::path base = fs::path(path).parent_path();
    CollectorConfig config;
    config.path = path;
    const Walked site = Walk(top, root, kSiteTable, 0, base, config);
    // Only keys present in the file get a place; for the others AtKey returns the message alone.
    for (const char* key : {"plugin", "history", "json"}) {
        if (site.lines.count(key) > 0) {
            config.where[key] = path + ":" + std::to_string(site.Line(key)) + ": " + KeyText(key);
        }
    }

    Registry registry;
    // Walk has made sure of this: every entry of the array is a table and the array is not empty.
    // It also relies on "bus" being a required key, as at() throws otherwise; the same goes for
    // "meter" below.
    const toml::array& buses = *site.tables.at("bus");
    for (std::size_t b = 0; b < buses.size(); ++b) {
        const toml::table& busTable = *buses[b].as_table();
        const Where atBus{path, BusContext(busTable, b)};
        // The draft carries the bus's own settings together with the interval and block-read
        // values that its meters take over.
        BusDraft draft;
        draft.bus.line = LineOf(busTable);
        // The order counts: the walk fills the draft, CheckKinds makes sure the keys fit the kind,
        // and only then may RegisterBus read the port or address.
        const Walked walkedBus = Walk(atBus, busTable, kBusTable, draft.bus.line, base, draft);
        CheckKinds(atBus, walkedBus, draft.bus.line, draft.bus.kind);
        RegisterBus(atBus, registry, draft.bus, walkedBus);

        const std::string busOwner = "bus " + Quote(draft.bus.name);
        std::map<int, FirstUse> slaves;
        const toml::array& meters = *walkedBus.tables.at("meter");
        for (std::size_t m = 0; m < meters.size(); ++m) {
            const toml::table& meterTable = *meters[m].as_table();
            const Where atMeter{path, atBus.context + " meter " + std::to_string(m + 1)};
            MeterConfig meter;
            // The bus's values go in before the meter's walk, which overwrites those the meter
            // gives itself. With interval 30 on the bus, a meter without the key polls every 30
            // seconds, and one with interval = 10 every 10.
            meter.interval = draft.interval;
            meter.blockReads = draft.blockReads;
            meter.retries = draft.bus.retries;
            meter.line = LineOf(meterTable);
            const Walked walkedMeter = Walk(atMeter, meterTable, kMeterTable, meter.line, base, meter);
            if (walkedMeter.lines.count("settings") > 0) {
                // Kept as text because the settings file is opened later, when the parsed document
                // and its line numbers are gone.
                meter.settingsWhere = path + ":" + std::to_string(walkedMeter.Line("settings")) + ": " +
                                      atMeter.context + ": " + KeyText("settings");
            }
            RegisterMeter(atMeter, registry, slaves, busOwner, meter, walkedMeter);
            draft.bus.meters.push_back(std::move(meter));
        }
        config.buses.push_back(std::move(draft.bus));
    }
    if (const auto it = site.subtables.find(kMqttTable.path); it != site.subtables.end()) {
        hostlib::MqttSettings mqtt;
        const Where atMqtt{path, "[mqtt]"};
        const Walked walked = Walk(atMqtt, *it->second, kMqttTable, LineOf(*it->second), base, mqtt);
        CheckPairings(atMqtt, walked, kMqttPairings, kMqttPairingCount);
        config.where["mqtt"] = path + ":" + std::to_string(LineOf(*it->second)) + ": [mqtt]";
        // The outbox goes beside the history by default: /var/h.sqlite gives
        // /var/h.sqlite.mqtt-outbox. The history path is resolved by now, so this one needs no
        // resolving. With neither key given it stays empty.
        if (mqtt.outboxFile.empty() && !config.history.empty()) {
            mqtt.outboxFile = config.history + ".mqtt-outbox";
        }
        config.mqtt = mqtt;
    }
    if (const auto it = site.subtables.find(kMetricsTable.path); it != site.subtables.end()) {
        hostlib::MetricsSettings metrics;
        Walk(Where{path, "[metrics]"}, *it->second, kMetricsTable, LineOf(*it->second), base, metrics);
        config.where["metrics"] = path + ":" + std::to_string(LineOf(*it->second)) + ": [metrics]";
        config.metrics = metrics;
    }
    return config;
}

CollectorConfig LoadCollectorConfig(const std::string& path)
{
    // Throws every time, so the code after a refuse call is not reached.
    const auto refuse = [&](const std::string& why) {
        throw ConfigError(path + ": cannot read the configuration: " + why);
    };
    // Opened without blocking and checked by its descriptor, so that a FIFO
    // (which would block the start) or a device (which hands over anything)
    // is refused at once, whatever the path pointed to a moment before.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        refuse(errno == EISDIR ? std::string("it is a folder") : std::strerror(errno));
    }
    // Closes the descriptor on every way out, including the exceptions from refuse and from the
    // parser.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        refuse(std::strerror(errno));
    }
    // Opening a folder for reading succeeds on Linux, so the EISDIR test above does not catch it
    // and the mode has to be looked at.
    if (S_ISDIR(st.st_mode)) {
        refuse("it is a folder");
    }
    if (!S_ISREG(st.st_mode)) {
        refuse("it is not a regular file");
    }
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A signal may interrupt a read before it delivers anything; that is no fault of the file,
        // so the read is tried again.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            refuse(std::strerror(errno));
        }
        if (n == 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
        // Checked after each block rather than by the size from fstat, so a file that grows while
        // it is read is bounded too. A file of exactly 1 MiB is accepted, and memory exceeds the
        // limit by one buffer at most.
        if (text.size() > kMaxFileBytes) {
            refuse("larger than " + std::to_string(kMaxFileBytes >> 20) + " MiB");
        }
    }
    return ParseCollectorConfig(text, path);
}

std::string ConfigurationReference()
{
    // The sections follow the nesting of the file, with an empty line between them, as Markdown
    // needs one to end a table.
    std::string out;
    AppendReference(out, kSiteTable);
    out += "\n";
    AppendReference(out, kBusTable);
    out += "\n";
    AppendReference(out, kMeterTable);
    out += "\n";
    AppendReference(out, kMqttTable);
    out += "\n";
    AppendReference(out, kMetricsTable);
    return out;
}

} // namespace collect
