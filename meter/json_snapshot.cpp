// The snapshot of current values: jsonData_ rebuilt from the record once for
// every completed round, one member per register-map entry plus the update time.
#include "dds3366d.h"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>

#include "register_codec.h"
#include "register_decode.h"
#include "register_map.h"

namespace {

// The engineering value of one register-map entry.
Json::Value EntryValue(const dds::RegisterEntry& entry, const unsigned char* record)
{
    const dds::DecodeKind& kind = dds::KindOf(entry.decode);
    if (const char* text = dds::CodedText(entry, record)) {
        return Json::Value(text);
    }
    if (kind.bcd) {
        return Json::Value(dds::BcdDecode(dds::LoadWord(record, entry.offset)));
    }
    const int64_t raw = dds::RawNumber(entry, record);
    if (kind.pair) {
        // Integer division truncates toward zero; the result stays an integer.
        return Json::Value(static_cast<Json::Int>(static_cast<int32_t>(raw) / entry.divisor));
    }
    if (kind.scaled) {
        // The quotient is formed in single precision, then widened.
        const float q = static_cast<float>(raw) / static_cast<float>(entry.divisor);
        return Json::Value(static_cast<double>(q));
    }
    return Json::Value(static_cast<double>(raw));
}

bool HoldsText(const Json::Value& member, const char* text)
{
    const char* begin = nullptr;
    const char* end = nullptr;
    const std::size_t length = std::strlen(text);
    return member.getString(&begin, &end) && static_cast<std::size_t>(end - begin) == length &&
           std::memcmp(begin, text, length) == 0;
}

// "year-month-day hour:minute:second", plain decimals without padding,
// written into text (kUpdateTimeTextSize bytes); returns the text's end.
constexpr std::size_t kUpdateTimeTextSize = 32;
char* UpdateTimeText(const dds3366d_Data_t& record, char* text)
{
    const unsigned parts[6] = {record.update_year, record.update_month, record.update_day,
                               record.update_hour, record.update_minute, record.update_second};
    const char separators[5] = {'-', '-', ' ', ':', ':'};
    char* const end = text + kUpdateTimeTextSize;
    char* p = text;
    for (std::size_t i = 0; i < 6; ++i) {
        if (i > 0) {
            *p++ = separators[i - 1];
        }
        p = std::to_chars(p, end, parts[i]).ptr;
    }
    return p;
}

} // namespace

void dds3366d::GenJsonData()
{
    // Inside the round's checks (a host callback asking for the snapshot)
    // this thread holds the lock already, and the snapshot is this round's:
    // round completion built it just before.
    if (InsideRoundChecks()) {
        return;
    }
    std::lock_guard<std::mutex> lock(jsonMutex_);
    // The round's stamp and record, as round completion left them (possibly
    // on another thread). Keyed to the completed round, not to the record:
    // replies of a round in progress wait until the round completes. Every
    // completed round (a restore included) has a number of its own, so two
    // rounds within one second, which share the update time, are built
    // each; a changed update time also tells a new round.
    dds3366d_Data_t data;
    {
        std::lock_guard<std::mutex> stampLock(stampMutex_);
        if (roundSerial_ == builtSerial_ && updateTime_ == lastJsonTime_) {
            return;
        }
        builtSerial_ = roundSerial_;
        lastJsonTime_ = updateTime_;
        std::memcpy(&data, &data_, sizeof data);
    }
    const unsigned char* record = reinterpret_cast<const unsigned char*>(&data);
    for (std::size_t i = 0; i < dds::kRegisterCount; ++i) {
        const dds::RegisterEntry& entry = dds::kRegisterMap[i];
        Json::Value& member = jsonData_[entry.signal];
        // jsoncpp copies every text it is given into a new block: a coded
        // text that the member holds already (the usual case) is kept.
        const char* text = dds::CodedText(entry, record);
        if (text == nullptr) {
            member = EntryValue(entry, record);
        } else if (!HoldsText(member, text)) {
            member = text;
        }
    }
    char text[kUpdateTimeTextSize];
    jsonData_[dds::kUpdateTimeSignal] = Json::Value(text, UpdateTimeText(data, text));
}
