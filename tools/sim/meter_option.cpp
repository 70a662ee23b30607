/*
 * Turns the text of one --meter option into a MeterSpec. ParseMeterSpec starts from a copy of the
 * defaults, reads the address up to the first colon, then takes the settings one by one and looks
 * each key up in kKeys. The setter found there checks the value and writes the field, or returns
 * false and leaves the field alone. Setters know nothing of the whole option text, so
 * ParseMeterSpec words the refusal and throws it through Refuse.
 */
#include "meter_option.h"

#include <cerrno>
#include <cstdlib>
#include <functional>

#include "usage_error.h"

namespace sim {

namespace {

using tools::UsageError;

[[noreturn]] void Refuse(const std::string& text, const std::string& why)
{
    throw UsageError("--meter " + text + ": " + why);
}

// At most 10 digits: every value fits, on a 32-bit target too.
std::optional<unsigned long long> WholeNumber(const std::string& s)
{
    if (s.empty() || s.size() > 10) {
        return std::nullopt;
    }
    // strtoull itself would take leading blanks and a sign, and would wrap "-1" round to a huge
    // number, so anything but digits is turned away first.
    for (char c : s) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
    }
    return std::strtoull(s.c_str(), nullptr, 10);
}

std::optional<double> Number(const std::string& s)
{
    if (s.empty()) {
        return std::nullopt;
    }
    // strtod sets errno on a range error but never clears it; a value left by an earlier call
    // would refuse a good number.
    errno = 0;
    char* end = nullptr;
    const double v = std::strtod(s.c_str(), &end);
    // The end check refuses trailing text such as "0.5x". strtod also accepts "nan", which would
    // slip past both comparisons in Probability; NaN is the one value not equal to itself.
    if (errno != 0 || end != s.c_str() + s.size() || !(v == v)) {
        return std::nullopt;
    }
    return v;
}

struct Key {
    const char* name;
    std::function<bool(MeterSpec&, const std::string&)> set; // false: a value out of range
    const char* range;
};

bool Probability(double& field, const std::string& v)
{
    const auto p = Number(v);
    if (!p || *p < 0.0 || *p > 1.0) {
        return false;
    }
    field = *p;
    return true;
}

bool Milliseconds(int& field, const std::string& v)
{
    const auto n = WholeNumber(v);
    if (!n || *n > 60000) {
        return false;
    }
    field = static_cast<int>(*n);
    return true;
}

// The third member completes the message "KEY needs ..., not VALUE". The unknown-key message in
// ParseMeterSpec lists the names by hand, so a key added here must be added there too.
const Key kKeys[] = {
    {"profile", [](MeterSpec& m, const std::string& v) { m.profile = v; return true; }, "a file name"},
    {"drop", [](MeterSpec& m, const std::string& v) { return Probability(m.drop, v); }, "a probability from 0 to 1"},
    {"corrupt", [](MeterSpec& m, const std::string& v) { return Probability(m.corrupt, v); },
     "a probability from 0 to 1"},
    {"late", [](MeterSpec& m, const std::string& v) { return Probability(m.late, v); }, "a probability from 0 to 1"},
    {"delay", [](MeterSpec& m, const std::string& v) { return Milliseconds(m.delayMs, v); },
     "milliseconds from 0 to 60000"},
    {"late-by", [](MeterSpec& m, const std::string& v) { return Milliseconds(m.lateByMs, v); },
     "milliseconds from 0 to 60000"},
    {"seed",
     [](MeterSpec& m, const std::string& v) {
         const auto n = WholeNumber(v);
         // Ten digits can exceed 32 bits: without this check 4294967296 would be cast to seed 0.
         if (!n || *n > 0xFFFFFFFFULL) {
             return false;
         }
         m.seed = static_cast<uint32_t>(*n);
         return true;
     },
     "a whole number from 0 to 4294967295"},
    {"baud",
     [](MeterSpec& m, const std::string& v) {
         const auto n = WholeNumber(v);
         if (!n || *n < 50 || *n > 4000000) {
             return false;
         }
         m.baud = static_cast<int>(*n);
         return true;
     },
     "a baud rate from 50 to 4000000"},
    {"parity",
     [](MeterSpec& m, const std::string& v) {
         if (v != "none" && v != "even" && v != "odd") {
             return false;
         }
         m.parity = tools::ParseParity(v);
         return true;
     },
     "none, even or odd"},
};

} // namespace

MeterSpec ParseMeterSpec(const std::string& text, const MeterSpec& defaults)
{
    MeterSpec m = defaults;
    const auto colon = text.find(':');
    // Without a colon, find gives npos and substr takes the whole text, so "2" is all address.
    const std::string address = text.substr(0, colon);
    const auto slave = WholeNumber(address);
    if (!slave || *slave < 1 || *slave > 247) {
        Refuse(text, "the slave address must be a number from 1 to 247, not \"" + address + "\"");
    }
    m.slave = static_cast<int>(*slave);
    if (colon == std::string::npos) {
        return m;
    }
    const std::string settings = text.substr(colon + 1);
    if (settings.empty()) {
        Refuse(text, "nothing after the colon");
    }
    std::size_t at = 0;
    // The "<=" lets a trailing comma be noticed: in "drop=0.1," the next item starts at 9, the
    // size of the settings, and comes out empty, which is refused as not KEY=VALUE.
    while (at <= settings.size()) {
        const auto comma = settings.find(',', at);
        const std::string item = settings.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        const auto eq = item.find('=');
        // An empty key and an empty value are refused as well. Only the first "=" splits, so
        // "profile=a=b" gives the value "a=b".
        if (eq == std::string::npos || eq == 0 || eq + 1 == item.size()) {
            Refuse(text, "\"" + item + "\" is not KEY=VALUE");
        }
        const std::string key = item.substr(0, eq);
        const std::string value = item.substr(eq + 1);
        const Key* found = nullptr;
        for (const auto& k : kKeys) {
            if (key == k.name) {
                found = &k;
            }
        }
        if (found == nullptr) {
            Refuse(text, "unknown key \"" + key +
                             "\" (profile, drop, corrupt, late, delay, late-by, seed, baud, parity)");
        }
        // A key given twice is accepted, and the later value overwrites the earlier one.
        if (!found->set(m, value)) {
            Refuse(text, key + " needs " + found->range + ", not \"" + value + "\"");
        }
        if (comma == std::string::npos) {
            break;
        }
        at = comma + 1;
    }
    return m;
}

} // namespace sim
