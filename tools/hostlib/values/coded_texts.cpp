#include "coded_texts.h"

namespace hostlib {

// The texts of registers 550 and 40960 as the plug-in decodes them (any
// code outside its table is "无效值").
const CodedText kCodedTexts[] = {
    {"baud_parity", "9600bps,无校验", "9600 bps, no parity"},
    {"baud_parity", "9600bps,奇校验", "9600 bps, odd parity"},
    {"baud_parity", "无效值", "invalid code"},
    {"program_enable", "禁止", "disabled"},
    {"program_enable", "允许", "enabled"},
    {"program_enable", "无效值", "invalid code"},
};

const std::size_t kCodedTextCount = sizeof kCodedTexts / sizeof kCodedTexts[0];

const char* EnglishCodedText(const std::string& metric, const std::string& meterText)
{
    for (std::size_t i = 0; i < kCodedTextCount; ++i) {
        if (metric == kCodedTexts[i].metric && meterText == kCodedTexts[i].meter) {
            return kCodedTexts[i].english;
        }
    }
    return nullptr;
}

} // namespace hostlib
