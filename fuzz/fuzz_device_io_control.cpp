// DeviceIoControl with any code, input bytes, claimed input and output
// lengths (negative ones too), null and misaligned buffers, on a device in
// any mode, before and after rounds.
//
// Input: one setup byte (bits 0-1 mode 1/3/5/0, bit 2 complete a round
// first), then up to 16 command records:
//   u8 selector   even: code from {206, 210, 310, 320, 801, 803}; odd: raw
//   i32 code      used when the selector is odd
//   i32 inLen     claimed input length (at most the bytes given)
//   i32 outLen    claimed output length (above 4096 folded into 0..4096)
//   u8 flags      1 inLen = bytes given, 2 null input, 4 null output,
//                 8 misaligned output, 16 complete a round before the call
//   u16 n, n bytes  the input buffer
// Buffers are heap blocks of exactly the claimed size, so any access beyond
// them is reported.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz_support.h"
#include "support/round_driver.h"
#include "support/test_device.h"

namespace {

const int kCodes[] = {206, 210, 310, 320, 801, 803};
const int kModes[] = {1, 3, 5, 0};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::QuietStdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    fuzz::Input in(data, size);
    TestDevice d;
    d.SetHostSink(&fuzz::Host());
    const uint8_t setup = in.U8();
    d.SetMode(kModes[setup & 3]);
    bool roundDone = false;
    if (setup & 4) {
        CompleteRound(d);
        roundDone = true;
    }

    for (int call = 0; call < 16 && in.Left() > 0; ++call) {
        const uint8_t selector = in.U8();
        const int32_t rawCode = in.I32();
        int32_t inLen = in.I32();
        int32_t outLen = in.I32();
        const uint8_t flags = in.U8();
        const uint16_t n = in.U16();
        const std::vector<uint8_t> bytes = in.Bytes(n);

        const int code = (selector & 1) ? rawCode : kCodes[(selector >> 1) % 6];
        const int32_t given = static_cast<int32_t>(bytes.size());
        if ((flags & 1) || inLen > given) {
            inLen = given;
        }
        if (outLen > 4096) {
            outLen %= 4097;
        }

        std::unique_ptr<uint8_t[]> inBuf(new uint8_t[bytes.size()]);
        if (!bytes.empty()) {
            std::memcpy(inBuf.get(), bytes.data(), bytes.size());
        }
        const std::size_t outSize = outLen > 0 ? static_cast<std::size_t>(outLen) : 0;
        const std::size_t skew = (flags & 8) ? 1 : 0;
        std::unique_ptr<uint8_t[]> outBlock(new uint8_t[outSize + skew]);
        uint8_t* outBuf = outBlock.get() + skew;

        const void* inPtr = (flags & 2) ? nullptr : inBuf.get();
        void* outPtr = (flags & 4) ? nullptr : outBuf;

        if (flags & 16) {
            CompleteRound(d);
            roundDone = true;
        }
        int outLenRet = -12345;
        int rc = 0;
        fuzz::Documented([&] { rc = d.DeviceIoControl(code, inPtr, inLen, outPtr, outLen, outLenRet); });

        if (code == 801 && rc == 0) {
            if (outPtr == nullptr || outLenRet < 0 || outLenRet > outLen) {
                fuzz::Fault("801 succeeded without room for its text");
            }
            fuzz::CheckSnapshotText(static_cast<const char*>(outPtr), outLenRet, roundDone);
        }
        if (code == 803 && rc == 0) {
            void* stored = nullptr;
            if (outPtr == nullptr || outLen < static_cast<int>(sizeof stored)) {
                fuzz::Fault("803 succeeded without room for the address");
            }
            std::memcpy(&stored, outPtr, sizeof stored);
            if (stored != static_cast<void*>(&d.jsonData_)) {
                fuzz::Fault("803 handed out another address");
            }
        }
    }
    return 0;
}
