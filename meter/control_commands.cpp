// Control commands: register writes (206, 210), JSON commands passed on to
// the host (310, 320), the snapshot as text (801) or by address (803), and
// the outcome of the last write for every other code.
//
// Buffers come from the host as pointer and signed length. A negative length
// or a null pointer is never read or written: a negative or null output is
// no room, and an input that cannot hold its command is refused before
// anything changes.
#include "dds3366d.h"

#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "control_codes.h"
#include "log_line.h"
#include "write_outcome.h"

namespace {

// Writes carry the start register and at least one value.
constexpr int kMinWriteInput = 4;
// One Modbus write carries at most 123 registers.
constexpr int kMaxWriteRegisters = 123;

uint16_t InputWord(const void* in, std::size_t index)
{
    uint16_t w;
    std::memcpy(&w, static_cast<const unsigned char*>(in) + 2 * index, sizeof w);
    return w;
}

// Parses inLen bytes as JSON with comments collected.
bool ParseCommand(const void* in, int inLen, Json::Value& root)
{
    const std::string text = (inLen > 0)
                                 ? std::string(static_cast<const char*>(in),
                                               static_cast<std::size_t>(inLen))
                                 : std::string();
    Json::Reader reader;
    return reader.parse(text.data(), text.data() + text.size(), root, true);
}

// A text buffer that can be read: a length of zero or more and, if any bytes,
// a pointer to them.
bool ReadableText(const void* in, int inLen)
{
    return inLen >= 0 && (in != nullptr || inLen == 0);
}

} // namespace

int dds3366d::DeviceIoControl(int code, const void* in, int inLen, void* out, int outLen,
                              int& outLenRet)
{
    unidata::LogLine("dds3366d::DeviceIoControl ", code);
    const std::size_t room =
        (out != nullptr && outLen > 0) ? static_cast<std::size_t>(outLen) : 0;
    switch (code) {
    case dds::kWriteRegisterCode:
        return WriteOneRegister(in, inLen);
    case dds::kWriteRegistersCode:
        return WriteSeveralRegisters(in, inLen);
    case dds::kJsonCommandCode:
        return PassJsonCommand(in, inLen, out, outLen, outLenRet);
    case dds::kSignalCommandCode:
        return PassSignalCommand(in, inLen, out, outLen, outLenRet);
    case dds::kSnapshotTextCode:
        return SnapshotText(out, room, outLenRet);
    case dds::kSnapshotAddressCode:
        return SnapshotAddress(out, room, outLenRet);
    default:
        return PassOtherCode(code, in, inLen, out, outLen, room, outLenRet);
    }
}

int dds3366d::WriteOneRegister(const void* in, int inLen)
{
    if (in == nullptr || inLen < kMinWriteInput) {
        return -1;
    }
    tab_ = dds::kWriteRegisterCode;
    writeResult_ = dds::kWritePending;
    OpenPort();
    const uint16_t address = InputWord(in, 0);
    const uint16_t value = InputWord(in, 1);
    writeValue_ = value;
    modbus_write_register(address, value);
    return 0;
}

int dds3366d::WriteSeveralRegisters(const void* in, int inLen)
{
    if (in == nullptr || inLen < kMinWriteInput) {
        return -1;
    }
    const int count = inLen / 2 - 1; // an odd last byte is ignored
    if (count > kMaxWriteRegisters) {
        // Nothing is sent. A host that reads the outcome back must not find
        // the previous write's success there.
        writeResult_ = dds::kWriteFailed;
        return -1;
    }
    tab_ = dds::kWriteRegistersCode;
    writeResult_ = dds::kWritePending;
    OpenPort();
    writeValue_ = count;
    const uint16_t address = InputWord(in, 0);
    // Copied out: the values need not sit on a 16-bit boundary in the input.
    std::vector<unsigned short> values(static_cast<std::size_t>(count));
    std::memcpy(values.data(), static_cast<const unsigned char*>(in) + 2,
                values.size() * sizeof(unsigned short));
    modbus_write_registers(address, count, values.data());
    return 0;
}

int dds3366d::PassJsonCommand(const void* in, int inLen, void* out, int outLen, int& outLenRet)
{
    if (!ReadableText(in, inLen)) {
        return -1;
    }
    tab_ = dds::kJsonCommandCode;
    writeResult_ = dds::kWritePending;
    OpenPort();
    Json::Value root;
    if (!ParseCommand(in, inLen, root)) {
        return -1;
    }
    return SMDVDevice::DeviceIoControl(dds::kJsonCommandCode, in, inLen, out, outLen, outLenRet);
}

int dds3366d::PassSignalCommand(const void* in, int inLen, void* out, int outLen, int& outLenRet)
{
    // Read without jsonMutex_: a reload on another thread may change the
    // mode, and a host check callback on this thread may already hold it.
    const bool isJson = (SharedMode() != 1);
    // In mode 1 the text is not read here, so only a negative length is refused.
    if (inLen < 0 || (isJson && !ReadableText(in, inLen))) {
        return -1;
    }
    tab_ = dds::kSignalCommandCode;
    writeResult_ = dds::kWritePending;
    OpenPort();
    if (isJson) {
        Json::Value parsed;
        if (!ParseCommand(in, inLen, parsed)) {
            return -1;
        }
        const Json::Value& root = parsed;
        // The command names its signal: an object whose "signal_id", if any,
        // is read as text. A command that is no object is refused; a
        // "signal_id" that is no text (an array or an object) leaves as the
        // JSON library's own error, like the device's other JSON reads.
        if (!root.isObject()) {
            return -1;
        }
        static_cast<void>(root["signal_id"].asString());
    }
    // The host's handler gets the command as it came.
    return SMDVDevice::DeviceIoControl(dds::kSignalCommandCode, in, inLen, out, outLen,
                                       outLenRet);
}

int dds3366d::SnapshotText(void* out, std::size_t room, int& outLenRet)
{
    std::string text;
    Json::FastWriter writer;
    if (InsideRoundChecks()) {
        // Asked from a host check callback: this thread holds the lock for
        // the round's checks, and the snapshot is this round's.
        text = writer.write(jsonData_);
    } else {
        GenJsonData();
        std::lock_guard<std::mutex> lock(jsonMutex_);
        text = writer.write(jsonData_);
    }
    outLenRet = static_cast<int>(text.size());
    if (room < text.size()) {
        return -1;
    }
    std::memcpy(out, text.data(), text.size());
    return 0;
}

int dds3366d::SnapshotAddress(void* out, std::size_t room, int& outLenRet)
{
    // Inside the round's checks the rebuild returns at once (the snapshot is
    // this round's).
    GenJsonData();
    const Json::Value* address = &jsonData_;
    outLenRet = static_cast<int>(sizeof address);
    if (room < sizeof address) {
        return -1;
    }
    std::memcpy(out, &address, sizeof address);
    return 0;
}

int dds3366d::PassOtherCode(int code, const void* in, int inLen, void* out, int outLen,
                            std::size_t room, int& outLenRet)
{
    const int32_t result = writeResult_;
    if (room >= sizeof result) {
        std::memcpy(out, &result, sizeof result);
        outLenRet = static_cast<int>(sizeof result);
    } else {
        outLenRet = 0;
    }
    return SMDVDevice::DeviceIoControl(code, in, inLen, out, outLen, outLenRet);
}
