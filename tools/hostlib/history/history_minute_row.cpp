/*
 * Packs a minute's records into one blob and reads them back. Pack writes the records that Insert
 * has kept in time order; MinuteRowCursor walks the blob, checking each head byte, order and
 * length before it copies anything, and Unpack collects what it yields. The data id and minute are
 * not in the blob's compact records, so a row must be read with the same two values it was packed
 * with.
 */
#include "history_minute_row.h"

#include <algorithm>

namespace hostlib {

namespace {

constexpr unsigned char kVerbatim = 0x80;
constexpr unsigned char kReserved = 0x40;

bool DataIdIs(const unsigned char* record, uint32_t dataId)
{
    for (int i = 0; i < 4; ++i) {
        if (record[i] != static_cast<unsigned char>(dataId >> (8 * i))) {
            return false;
        }
    }
    return true;
}

} // namespace

int64_t MinuteStart(int64_t time)
{
    // Rounding down this close to the smallest int64_t could overflow, so such a time stays the
    // lowest bound.
    if (time < INT64_MIN + kMinuteS) {
        return INT64_MIN; // a bound, no time
    }
    const int64_t q = time / kMinuteS;
    return (q * kMinuteS > time ? q - 1 : q) * kMinuteS;
}

MinuteRowCursor::MinuteRowCursor(uint32_t dataId, int64_t minute, const unsigned char* data, std::size_t size)
    : dataId_(dataId), minute_(minute), data_(data), size_(data != nullptr ? size : 0)
{
}

void MinuteRowCursor::Bad(const std::string& what) const
{
    throw MinuteRowError("the records of data id " + std::to_string(dataId_) + " in the minute from " +
                         std::to_string(minute_) + " are damaged: record " + std::to_string(index_ + 1) + " at byte " +
                         std::to_string(at_) + " of " + std::to_string(size_) + ": " + what);
}

bool MinuteRowCursor::Next(int64_t& time, std::vector<unsigned char>& record)
{
    if (at_ == size_) {
        if (index_ == 0) {
            Bad("the row holds no record");
        }
        return false;
    }
    const unsigned char head = data_[at_];
    const int second = head & 0x3F;
    // Six bits can hold up to 63, so 60 to 63 are refused here as well as the reserved bit.
    if ((head & kReserved) != 0 || second >= kMinuteS) {
        Bad("no second of a minute");
    }
    // Equal seconds pass: a minute may hold several records of one second.
    if (second < lastSecond_) {
        Bad("before the record ahead of it");
    }
    std::size_t p = at_ + 1;
    std::size_t length = kCompactRecordBytes;
    if ((head & kVerbatim) != 0) {
        length = 0;
        // Seven bits a byte, lowest first, the top bit meaning that more follow: 0xAC 0x02 is 44 +
        // (2 << 7) = 300.
        for (int shift = 0;; shift += 7) {
            if (p == size_) {
                Bad("its length is cut off");
            }
            if (shift > 21) { // kMaxVerbatimBytes needs 21 bits
                Bad("a length out of range");
            }
            const unsigned char b = data_[p++];
            length |= static_cast<std::size_t>(b & 0x7F) << shift;
            // A zero byte after the first would only pad the number, and Pack never writes one; a
            // single zero byte is the valid length of an empty record.
            if (length > kMaxVerbatimBytes || (shift > 0 && b == 0)) {
                Bad("a length out of range");
            }
            if ((b & 0x80) == 0) {
                break;
            }
        }
    }
    // Compared with the bytes left, since p never exceeds size_ and the subtraction cannot wrap.
    if (length > size_ - p) {
        Bad("it ends past the row");
    }
    record.clear();
    if ((head & kVerbatim) == 0) {
        for (int i = 0; i < 4; ++i) {
            record.push_back(static_cast<unsigned char>(dataId_ >> (8 * i)));
        }
    }
    record.insert(record.end(), data_ + p, data_ + p + length);
    time = minute_ + second;
    // The position moves only once the whole record has parsed, so the number and byte in an error
    // are those of the record at fault.
    lastSecond_ = second;
    at_ = p + length;
    ++index_;
    return true;
}

MinuteRow MinuteRow::Unpack(uint32_t dataId, int64_t minute, const unsigned char* data, std::size_t size)
{
    MinuteRow row(dataId, minute);
    MinuteRowCursor c(dataId, minute, data, size);
    MinuteRecord r{0, {}};
    while (c.Next(r.time, r.record)) {
        row.records_.push_back(r);
    }
    return row;
}

void MinuteRow::Insert(int64_t time, const unsigned char* data, std::size_t size)
{
    if (time < minute_ || time >= minute_ + kMinuteS) {
        throw std::invalid_argument("a record at " + std::to_string(time) + " is not of the minute from " +
                                    std::to_string(minute_));
    }
    if ((data == nullptr && size > 0) || size > kMaxVerbatimBytes) {
        throw std::invalid_argument("a record of " + std::to_string(size) + " bytes cannot be stored");
    }
    // upper_bound finds the place after all records of the same second, which keeps their order of
    // storing. It relies on records_ being sorted: the cursor refuses a row out of order, and
    // DropBefore keeps the order of what remains.
    const auto at = std::upper_bound(records_.begin(), records_.end(), time,
                                     [](int64_t t, const MinuteRecord& r) { return t < r.time; });
    records_.insert(at, MinuteRecord{time, size > 0 ? std::vector<unsigned char>(data, data + size)
                                                     : std::vector<unsigned char>()});
}

void MinuteRow::DropBefore(int64_t time)
{
    records_.erase(std::remove_if(records_.begin(), records_.end(), [&](const MinuteRecord& r) { return r.time < time; }),
                   records_.end());
}

std::string MinuteRow::Pack() const
{
    std::string out;
    out.reserve(records_.size() * (kCompactRecordBytes + 1));
    for (const MinuteRecord& r : records_) {
        const auto second = static_cast<unsigned char>(r.time - minute_);
        // Only a record of exactly 65 bytes with the key's data id can do without its first four
        // bytes, as Next rebuilds them from the key. It takes 62 bytes with its head.
        if (r.record.size() == kWholeRecordBytes && DataIdIs(r.record.data(), dataId_)) {
            out += static_cast<char>(second);
            out.append(reinterpret_cast<const char*>(r.record.data()) + 4, kCompactRecordBytes);
            continue;
        }
        out += static_cast<char>(second | kVerbatim);
        std::size_t n = r.record.size();
        // The body runs at least once, so an empty record still gets its length byte, 0.
        do {
            const auto b = static_cast<unsigned char>(n & 0x7F);
            n >>= 7;
            out += static_cast<char>(n != 0 ? (b | 0x80) : b);
        } while (n != 0);
        out.append(reinterpret_cast<const char*>(r.record.data()), r.record.size());
    }
    return out;
}

} // namespace hostlib
