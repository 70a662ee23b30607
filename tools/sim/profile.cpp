/*
 * Reads fixed register values from JSON into a map from address to raw 16-bit value. LoadProfile
 * reads the whole file and hands its text to ParseProfile, which checks each member and throws at
 * the first bad one, so a caller gets a complete profile or an exception.
 */
#include "profile.h"

#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

#include <json/json.h>

#include "meter_model.h"
#include "register_number.h"

namespace sim {

namespace {

std::optional<uint16_t> ValueOf(const Json::Value& v)
{
    if (v.isString()) {
        return tools::ParseU16(v.asString());
    }
    // A number without a fraction, such as 2201.0, counts as integral too. The range is checked
    // before the cast, which would otherwise wrap 65536 to 0.
    if (v.isIntegral() && v.asLargestInt() >= 0 && v.asLargestInt() <= 0xFFFF) {
        return static_cast<uint16_t>(v.asLargestInt());
    }
    return std::nullopt;
}

} // namespace

Profile ParseProfile(const std::string& text)
{
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors)) {
        // The reader's report can run over several lines; the first alone keeps the reason to one
        // line.
        std::string first = errors.substr(0, errors.find('\n'));
        throw std::runtime_error("profile is not valid JSON: " + first);
    }
    if (!root.isObject()) {
        throw std::runtime_error("profile must be a JSON object of register values by address");
    }
    Profile profile;
    for (const auto& key : root.getMemberNames()) {
        const auto address = tools::ParseU16(key);
        if (!address || !MeterModel::Served(*address)) {
            throw std::runtime_error("profile: \"" + key + "\" is not a register the meter serves");
        }
        const auto value = ValueOf(root[key]);
        if (!value) {
            throw std::runtime_error("profile: register " + key + " needs a value from 0 to 65535");
        }
        // "6" and "0x6" are different JSON members for the same register; the one visited last
        // stays.
        profile[*address] = *value;
    }
    return profile;
}

Profile LoadProfile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read profile " + path);
    }
    std::ostringstream text;
    text << in.rdbuf();
    return ParseProfile(text.str());
}

} // namespace sim
