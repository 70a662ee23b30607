// Shared pieces of the fuzz targets: a reader of the input bytes, the
// documented error results, a quiet standard output and the snapshot check.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/property_tree/exceptions.hpp>
#include <json/json.h>

#include "host_sink.h"
#include "register_map.h"

namespace fuzz {

// Reads the input front to back; past the end every read gives zeros.
class Input {
public:
    Input(const uint8_t* data, std::size_t size) : p_(data), left_(size) {}

    std::size_t Left() const { return left_; }
    uint8_t U8() { return left_ ? (--left_, *p_++) : 0; }
    uint16_t U16()
    {
        const uint16_t lo = U8();
        return static_cast<uint16_t>(lo | (U8() << 8));
    }
    int32_t I32()
    {
        uint32_t v = U16();
        v |= static_cast<uint32_t>(U16()) << 16;
        int32_t out;
        std::memcpy(&out, &v, sizeof out);
        return out;
    }
    // Up to n bytes (fewer at the end of the input).
    std::vector<uint8_t> Bytes(std::size_t n)
    {
        if (n > left_) {
            n = left_;
        }
        std::vector<uint8_t> out(p_, p_ + n);
        p_ += n;
        left_ -= n;
        return out;
    }
    std::vector<uint8_t> Rest() { return Bytes(left_); }

private:
    const uint8_t* p_;
    std::size_t left_;
};

// The device's diagnostic lines go to /dev/null: they cost a write per line
// and say nothing to the fuzzer.
inline void QuietStdout()
{
    const int fd = open("/dev/null", O_WRONLY);
    if (fd >= 0) {
        dup2(fd, STDOUT_FILENO);
        close(fd);
    }
}

// A host that accepts everything and answers neutrally.
inline HostSink& Host()
{
    static HostSink sink;
    return sink;
}

// Runs f; the errors that the device documents for bad input (the INI
// reader's and the property tree's, jsoncpp's, std::out_of_range) are
// results. Anything else leaves the call and ends the run as a crash.
template <typename F>
void Documented(F&& f)
{
    try {
        f();
    } catch (const boost::property_tree::ptree_error&) {
    } catch (const Json::Exception&) {
    } catch (const std::out_of_range&) {
    }
}

[[noreturn]] inline void Fault(const char* what)
{
    std::fprintf(stderr, "fault: %s\n", what);
    std::abort();
}

// The 801 text: one JSON line; once a round has completed, an object with
// the 21 signal names (and whatever null members mode 1 added).
inline void CheckSnapshotText(const char* text, int len, bool afterRound)
{
    if (len <= 0 || text[len - 1] != '\n') {
        Fault("801 text is not one line");
    }
    Json::Value v;
    Json::Reader reader;
    if (!reader.parse(std::string(text, static_cast<std::size_t>(len)), v)) {
        Fault("801 text is not JSON");
    }
    if (!afterRound) {
        return;
    }
    if (!v.isObject()) {
        Fault("801 snapshot is not an object after a round");
    }
    for (std::size_t i = 0; i < dds::kRegisterCount; ++i) {
        if (!v.isMember(dds::kRegisterMap[i].signal)) {
            Fault("801 snapshot lacks a signal");
        }
    }
    if (!v.isMember(dds::kUpdateTimeSignal)) {
        Fault("801 snapshot lacks the update time");
    }
}

} // namespace fuzz
