// The snapshot of current values: jsonData_ rebuilt from the record once per
// completed round, one member per register-map entry plus the update time.
#include "dds3366d.h"

#include <cstdint>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>

#include "register_codec.h"
#include "register_map.h"

namespace {

// The engineering value of one register-map entry.
Json::Value EntryValue(const dds::RegisterEntry& entry, const unsigned char* record)
{
    const uint16_t first = dds::LoadWord(record, entry.offset);
    switch (entry.decode) {
    case dds::Decode::PairDiv: {
        const uint16_t second = dds::LoadWord(record, entry.offset + 2u);
        // Integer division truncates toward zero; the result stays an integer.
        return Json::Value(static_cast<Json::Int>(dds::RegisterPairValue(first, second) /
                                                  entry.divisor));
    }
    case dds::Decode::U16FloatDiv: {
        // The quotient is formed in single precision, then widened.
        const float q = static_cast<float>(first) / static_cast<float>(entry.divisor);
        return Json::Value(static_cast<double>(q));
    }
    case dds::Decode::S16FloatDiv: {
        const float q = static_cast<float>(static_cast<int16_t>(first)) /
                        static_cast<float>(entry.divisor);
        return Json::Value(static_cast<double>(q));
    }
    case dds::Decode::Bcd:
        return Json::Value(dds::BcdDecode(first));
    case dds::Decode::U16Double:
        return Json::Value(static_cast<double>(first));
    case dds::Decode::BaudParity:
        return Json::Value(dds::BaudParityText(first));
    case dds::Decode::ProgramEnable:
        return Json::Value(dds::ProgramEnableText(first));
    }
    return Json::Value();
}

// "year-month-day hour:minute:second", plain decimals without padding.
std::string UpdateTimeText(const dds3366d_Data_t& record)
{
    const unsigned year = record.update_year;
    const unsigned month = record.update_month;
    const unsigned day = record.update_day;
    const unsigned hour = record.update_hour;
    const unsigned minute = record.update_minute;
    const unsigned second = record.update_second;
    std::ostringstream text;
    text << year << '-' << month << '-' << day << ' ' << hour << ':' << minute << ':' << second;
    return text.str();
}

} // namespace

void dds3366d::GenJsonData()
{
    std::lock_guard<std::mutex> lock(jsonMutex_);
    // The round's stamp and record, as round completion left them (possibly
    // on another thread). Keyed to the completed round, not to the record:
    // replies of a round in progress wait until the round's stamp changes.
    dds3366d_Data_t data;
    {
        std::lock_guard<std::mutex> stampLock(stampMutex_);
        if (updateTime_ == lastJsonTime_) {
            return;
        }
        lastJsonTime_ = updateTime_;
        std::memcpy(&data, &data_, sizeof data);
    }
    const unsigned char* record = reinterpret_cast<const unsigned char*>(&data);
    for (std::size_t i = 0; i < dds::kRegisterCount; ++i) {
        const dds::RegisterEntry& entry = dds::kRegisterMap[i];
        jsonData_[entry.signal] = EntryValue(entry, record);
    }
    jsonData_[dds::kUpdateTimeSignal] = UpdateTimeText(data);
}
