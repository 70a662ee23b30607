// The meter's 65-byte measurement record: what the device publishes, stores
// as history and takes back from the cache. Packed, little-endian, fixed to
// the byte.
//
// A register pair (32-bit meter value) keeps the two words as received, the
// lower register's word first; read as one little-endian number the halves
// are swapped. Use RegisterPairValue to get the meter's value.
//
// Never bind a reference or pointer to a field: most are misaligned. Copy
// fields out, or use memcpy at the field's offset.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "the record is stored in native byte order, which must be little-endian"
#endif

#pragma pack(push, 1)
struct dds3366d_Data_t {
    uint32_t data_id;
    uint32_t combined_active_energy;
    uint32_t forward_active_energy;
    uint32_t reverse_active_energy;
    uint16_t voltage;
    uint32_t current;
    uint32_t active_power;
    int16_t power_factor;
    uint16_t frequency;
    uint32_t reactive_power;
    uint32_t apparent_power;
    uint16_t clock_second;
    uint16_t clock_minute;
    uint16_t clock_hour;
    uint16_t clock_weekday;
    uint16_t clock_day;
    uint16_t clock_month;
    uint16_t clock_year;
    uint16_t comm_address;
    uint16_t comm_baud_parity;
    uint16_t program_enable;
    uint16_t update_year;
    uint8_t update_month;
    uint8_t update_day;
    uint8_t update_hour;
    uint8_t update_minute;
    uint8_t update_second;
};
#pragma pack(pop)

static_assert(sizeof(dds3366d_Data_t) == 65, "the record is 65 bytes");
static_assert(offsetof(dds3366d_Data_t, data_id) == 0, "layout");
static_assert(offsetof(dds3366d_Data_t, combined_active_energy) == 4, "layout");
static_assert(offsetof(dds3366d_Data_t, forward_active_energy) == 8, "layout");
static_assert(offsetof(dds3366d_Data_t, reverse_active_energy) == 12, "layout");
static_assert(offsetof(dds3366d_Data_t, voltage) == 16, "layout");
static_assert(offsetof(dds3366d_Data_t, current) == 18, "layout");
static_assert(offsetof(dds3366d_Data_t, active_power) == 22, "layout");
static_assert(offsetof(dds3366d_Data_t, power_factor) == 26, "layout");
static_assert(offsetof(dds3366d_Data_t, frequency) == 28, "layout");
static_assert(offsetof(dds3366d_Data_t, reactive_power) == 30, "layout");
static_assert(offsetof(dds3366d_Data_t, apparent_power) == 34, "layout");
static_assert(offsetof(dds3366d_Data_t, clock_second) == 38, "layout");
static_assert(offsetof(dds3366d_Data_t, clock_minute) == 40, "layout");
static_assert(offsetof(dds3366d_Data_t, clock_hour) == 42, "layout");
static_assert(offsetof(dds3366d_Data_t, clock_weekday) == 44, "layout");
static_assert(offsetof(dds3366d_Data_t, clock_day) == 46, "layout");
static_assert(offsetof(dds3366d_Data_t, clock_month) == 48, "layout");
static_assert(offsetof(dds3366d_Data_t, clock_year) == 50, "layout");
static_assert(offsetof(dds3366d_Data_t, comm_address) == 52, "layout");
static_assert(offsetof(dds3366d_Data_t, comm_baud_parity) == 54, "layout");
static_assert(offsetof(dds3366d_Data_t, program_enable) == 56, "layout");
static_assert(offsetof(dds3366d_Data_t, update_year) == 58, "layout");
static_assert(offsetof(dds3366d_Data_t, update_month) == 60, "layout");
static_assert(offsetof(dds3366d_Data_t, update_day) == 61, "layout");
static_assert(offsetof(dds3366d_Data_t, update_hour) == 62, "layout");
static_assert(offsetof(dds3366d_Data_t, update_minute) == 63, "layout");
static_assert(offsetof(dds3366d_Data_t, update_second) == 64, "layout");
