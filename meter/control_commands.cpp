#include "dds3366d.h"

int dds3366d::DeviceIoControl(int code, const void* in, int inLen, void* out, int outLen,
                              int& outLenRet)
{
    return SMDVDevice::DeviceIoControl(code, in, inLen, out, outLen, outLenRet);
}
