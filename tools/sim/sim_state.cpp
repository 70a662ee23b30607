/*
 * Carries the meters' state between a running bus and JSON text. On the way in, the text first
 * becomes a checked list of saved meters, and a separate call then puts that list on the bus, so a
 * malformed file is refused before a meter is touched. On the way out, the bus is turned into the
 * same JSON form, which replaces the old file by a rename. The address a meter was started with
 * ties an entry to its meter in both directions, since the one it answers to can change.
 */
#include "sim_state.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

#include <json/json.h>

#include "write_fully.h"

namespace sim {

namespace {

// A missing member reads as null, which is not integral, so it throws like a wrong one. The range
// is checked at 64 bits before the cast: 4294967297 is refused, not narrowed to 1.
int WholeMember(const Json::Value& v, const char* name, int min, int max)
{
    const Json::Value& m = v[name];
    if (!m.isIntegral() || m.asInt64() < min || m.asInt64() > max) {
        throw std::runtime_error(std::string("\"") + name + "\" must be a whole number from " + std::to_string(min) +
                                 " to " + std::to_string(max));
    }
    return static_cast<int>(m.asInt64());
}

// Absent or null gives nullopt, which stays distinct from a counted 0.
std::optional<double> Energy(const Json::Value& v, const char* name)
{
    const Json::Value& m = v[name];
    if (m.isNull()) {
        return std::nullopt;
    }
    // The type test comes first because asDouble throws an error of its own on a string.
    if (!m.isNumeric() || !std::isfinite(m.asDouble()) || m.asDouble() < 0.0 || m.asDouble() > 2.1e7) {
        throw std::runtime_error(std::string("\"") + name + "\" must be a number of kWh from 0 to 21000000");
    }
    return m.asDouble();
}

} // namespace

std::vector<SavedMeter> ParseSimState(const std::string& text)
{
    Json::CharReaderBuilder b;
    // Without this, text after the closing brace would be ignored.
    b["failIfExtra"] = true;
    std::unique_ptr<Json::CharReader> reader(b.newCharReader());
    Json::Value root;
    std::string errors;
    if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors)) {
        throw std::runtime_error("not valid JSON");
    }
    // isObject must be tested first: looking up a name in an array throws inside the JSON library.
    if (!root.isObject() || !root["meters"].isArray()) {
        throw std::runtime_error("expected {\"meters\":[...]}");
    }
    std::vector<SavedMeter> out;
    for (const auto& m : root["meters"]) {
        if (!m.isObject()) {
            throw std::runtime_error("each meter must be an object");
        }
        SavedMeter s;
        s.slave = WholeMember(m, "slave", 1, 247);
        s.address = WholeMember(m, "address", 1, 247);
        const Json::Value& written = m["written"];
        if (!written.isNull() && !written.isObject()) {
            throw std::runtime_error("\"written\" must be an object of register values");
        }
        for (const auto& key : written.getMemberNames()) {
            char* end = nullptr;
            // The end pointer shows whether the whole key was a number: "507" gives 507, while
            // "507x" stops at the x. An empty key also ends at once on the terminator, so it needs
            // its own test.
            const long address = std::strtol(key.c_str(), &end, 10);
            const Json::Value& value = written[key];
            if (key.empty() || *end != '\0' || address < 0 || address > 0xFFFF || !value.isIntegral() ||
                value.asInt64() < 0 || value.asInt64() > 0xFFFF) {
                throw std::runtime_error("written register \"" + key + "\" must be an address with a value from 0 "
                                         "to 65535");
            }
            s.model.written[static_cast<uint16_t>(address)] = static_cast<uint16_t>(value.asInt64());
        }
        s.model.forwardKwh = Energy(m, "forward_kwh");
        s.model.reverseKwh = Energy(m, "reverse_kwh");
        // ApplySimState keys the new addresses by slave, so a second entry would silently replace
        // the first one's address.
        for (const auto& other : out) {
            if (other.slave == s.slave) {
                throw std::runtime_error("slave " + std::to_string(s.slave) + " is given twice");
            }
        }
        out.push_back(std::move(s));
    }
    return out;
}

std::optional<std::vector<SavedMeter>> LoadSimState(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (errno == ENOENT) {
            return std::nullopt;
        }
        throw std::runtime_error("state file " + path + ": " + std::strerror(errno));
    }
    std::ostringstream text;
    text << in.rdbuf();
    try {
        return ParseSimState(text.str());
    } catch (const std::exception& e) {
        throw std::runtime_error("state file " + path + ": " + e.what());
    }
}

std::string SimStateText(const MeterBus& bus)
{
    Json::Value root;
    // An explicit array, so that a bus without meters gives [] and not null, which ParseSimState
    // refuses.
    Json::Value& meters = root["meters"] = Json::Value(Json::arrayValue);
    for (const auto& m : bus.Meters()) {
        const MeterModel::Saved saved = m.model.Save();
        Json::Value v;
        v["slave"] = m.firstAddress;
        v["address"] = m.address;
        Json::Value& written = v["written"] = Json::Value(Json::objectValue);
        for (const auto& [address, value] : saved.written) {
            written[std::to_string(address)] = value;
        }
        if (saved.forwardKwh) {
            v["forward_kwh"] = *saved.forwardKwh;
        }
        if (saved.reverseKwh) {
            v["reverse_kwh"] = *saved.reverseKwh;
        }
        meters.append(v);
    }
    Json::StreamWriterBuilder w;
    w["indentation"] = "  ";
    return Json::writeString(w, root) + "\n";
}

void SaveSimState(const std::string& path, const MeterBus& bus)
{
    const std::string text = SimStateText(bus);
    // Beside the target, because a rename cannot cross file systems.
    const std::string temporary = path + ".new";
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        throw std::runtime_error("state file " + temporary + ": " + std::strerror(errno));
    }
    if (!tools::WriteFully(fd, text.data(), text.size())) {
        // Kept now, as close and unlink may change errno.
        const int err = errno;
        close(fd);
        unlink(temporary.c_str());
        throw std::runtime_error("state file " + temporary + ": " + std::strerror(err));
    }
    // The order matters: the data is synced before the rename, so the old file gives way only to
    // text already written out. If a step up to the rename fails, the old file is still in place.
    if (fsync(fd) != 0 || close(fd) != 0 || std::rename(temporary.c_str(), path.c_str()) != 0) {
        const int err = errno;
        unlink(temporary.c_str());
        throw std::runtime_error("state file " + path + ": " + std::strerror(err));
    }
}

// The slave and address casts rely on the 1 to 247 range that ParseSimState enforces.
std::vector<int> ApplySimState(MeterBus& bus, const std::vector<SavedMeter>& state, MeterModel::Clock::time_point now)
{
    std::vector<int> absent;
    std::map<uint8_t, uint8_t> addresses;
    std::vector<std::pair<BusMeter*, const SavedMeter*>> restored;
    for (const auto& s : state) {
        BusMeter* m = bus.ByFirstAddress(static_cast<uint8_t>(s.slave));
        if (m == nullptr) {
            absent.push_back(s.slave);
            continue;
        }
        for (const auto& [address, value] : s.model.written) {
            (void)value;
            // Checked for the whole state before Place and Restore run, so an unserved register
            // throws with the bus unchanged.
            if (!MeterModel::Served(address)) {
                throw std::invalid_argument("slave " + std::to_string(s.slave) + ": register " +
                                            std::to_string(address) + " is not served by the meter");
            }
        }
        addresses[static_cast<uint8_t>(s.slave)] = static_cast<uint8_t>(s.address);
        restored.emplace_back(m, &s);
    }
    // All addresses go in together: if meters 1 and 2 had swapped, moving them singly would put
    // both at one address for a moment. The pointers in restored must stay valid across this call.
    bus.Place(addresses);
    for (auto& [meter, saved] : restored) {
        meter->model.Restore(saved->model, now);
    }
    bus.FollowLineCodes(); // a written line code: the meter is at its settings
    return absent;
}

} // namespace sim
