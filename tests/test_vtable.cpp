// The device's and the provider's virtual-table slot order, checked slot by
// slot. A pointer to a virtual member function carries its slot's byte
// offset (Itanium C++ ABI: ptr = 1 + offset; the ARM variant: ptr = offset,
// with the virtual flag in the low bit of the adjustment), so reordering a
// declaration anywhere in the hierarchy moves a slot and fails here.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "dds3366d.h"
#include "dds3366d_provider.h"

namespace {

struct MemberPointer {
    uintptr_t ptr;
    ptrdiff_t adj;
};

template <typename F>
long Slot(F pmf)
{
    static_assert(sizeof(F) == sizeof(MemberPointer), "Itanium member pointer");
    MemberPointer mp;
    std::memcpy(&mp, &pmf, sizeof mp);
#if defined(__arm__) || defined(__aarch64__)
    if ((mp.adj & 1) == 0) {
        return -1; // not virtual
    }
    return static_cast<long>(mp.ptr / sizeof(void*));
#else
    if ((mp.ptr & 1) == 0) {
        return -1;
    }
    return static_cast<long>((mp.ptr - 1) / sizeof(void*));
#endif
}

using D = dds3366d;

TEST(VirtualTable, DeviceSlotsAreInTheHostOrder)
{
    struct Expect {
        const char* name;
        long slot;
        long expected;
    };
    const Expect table[] = {
        {"Get_Value", Slot(&D::Get_Value), 0},
        {"LoadFromCache(string)",
         Slot(static_cast<bool (D::*)(const std::string&)>(&D::LoadFromCache)), 1},
        {"LoadFromCache(bytes)",
         Slot(static_cast<bool (D::*)(const unsigned char*, int)>(&D::LoadFromCache)), 2},
        {"DataId", Slot(&D::DataId), 3},
        {"DeviceType", Slot(&D::DeviceType), 4},
        {"DeviceIoControl", Slot(&D::DeviceIoControl), 5},
        {"RoundDone", Slot(&D::RoundDone), 6},
        {"UseControllerDb", Slot(&D::UseControllerDb), 7},
        // slots 8 and 9: the complete and the deleting destructor
        {"Reset", Slot(&D::Reset), 10},
        {"InitV", Slot(&D::InitV), 11},
        {"Init", Slot(&D::Init), 12},
        {"InitSetting", Slot(&D::InitSetting), 13},
        {"IsSupportDevice", Slot(&D::IsSupportDevice), 14},
        {"GetChildVDevice", Slot(&D::GetChildVDevice), 15},
        {"GetAllChildVDevices", Slot(&D::GetAllChildVDevices), 16},
        {"SendSP", Slot(&D::SendSP), 17},
        {"SendDelayData", Slot(&D::SendDelayData), 18},
        {"SendDoData", Slot(&D::SendDoData), 19},
        {"ReadDi", Slot(&D::ReadDi), 20},
        {"ReadAi", Slot(&D::ReadAi), 21},
        {"Get_SP_Value", Slot(&D::Get_SP_Value), 22},
        {"RefreshStatus", Slot(&D::RefreshStatus), 23},
        {"process", Slot(&D::process), 24},
        {"IsProcessing", Slot(&D::IsProcessing), 25},
        {"IsStalled", Slot(&D::IsStalled), 26},
        {"SendData", Slot(&D::SendData), 27},
        {"SendParityData", Slot(&D::SendParityData), 28},
        {"OpenPort", Slot(&D::OpenPort), 29},
        {"ClosePort", Slot(&D::ClosePort), 30},
        {"process_payload", Slot(&D::process_payload), 31},
        {"on_error", Slot(&D::on_error), 32},
        {"RunCheckThreshold", Slot(&D::RunCheckThreshold), 33},
        {"GenJsonData", Slot(&D::GenJsonData), 34},
    };
    for (const auto& e : table) {
        EXPECT_EQ(e.slot, e.expected) << e.name;
    }
}

TEST(VirtualTable, DestructorFillsSlotsEightAndNine)
{
    // Nothing else may sit between UseControllerDb and Reset: the two slots
    // there belong to the virtual destructor declared by the interface.
    EXPECT_EQ(Slot(&D::Reset) - Slot(&D::UseControllerDb), 3);
    EXPECT_TRUE(std::has_virtual_destructor<VDeviceInterface>::value);
}

TEST(VirtualTable, ProviderHasDestructorThenCreate)
{
    EXPECT_EQ(Slot(&dds3366dProvider::create), 2);
    EXPECT_TRUE(std::has_virtual_destructor<Provider>::value);
}

} // namespace
