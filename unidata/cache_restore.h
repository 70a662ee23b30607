// UniDataDevice::LoadFromCache: takes a cached record image, which must be
// exactly one record long, and completes a round with it as if the poll had
// just produced it (stamped anew, published, checked, stored).
#pragma once

#include <cstring>
#include <mutex>

#include "round_checks_lock.h"
#include "uni_data_device.h"

template <typename Record, typename Base, int kDataId>
bool UniDataDevice<Record, Base, kDataId>::LoadFromCache(const unsigned char* data, int length)
{
    if (data == nullptr || length != static_cast<int>(kRecordSize)) {
        return false;
    }
    // From inside the round's checks the restore's round could not complete:
    // refused before anything is taken.
    if (RefusedInsideRoundChecks("LoadFromCache")) {
        return false;
    }
    {
        // Readers on other threads (value query, snapshot) take the record and
        // the flag under this lock, as round completion writes its stamp.
        std::lock_guard<std::mutex> lock(stampMutex_);
        std::memcpy(&data_, data, kRecordSize);
        this->dataReady_ = true;
    }
    this->RoundDone();
    return true;
}
