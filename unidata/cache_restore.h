// UniDataDevice::LoadFromCache: takes a cached record image, which must be
// exactly one record long, and completes a round with it as if the poll had
// just produced it (stamped anew, published, checked, stored).
#pragma once

#include <cstring>

#include "uni_data_device.h"

template <typename Record, typename Base, int kDataId>
bool UniDataDevice<Record, Base, kDataId>::LoadFromCache(const unsigned char* data, int length)
{
    if (data == nullptr || length != static_cast<int>(kRecordSize)) {
        return false;
    }
    std::memcpy(&data_, data, kRecordSize);
    this->dataReady_ = true;
    this->RoundDone();
    return true;
}
