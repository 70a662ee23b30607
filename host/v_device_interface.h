// The host's device interface: the operations every device offers to the
// host. Declaration order is the virtual-table order and must not change.
#pragma once

#include <string>

#include "host_export.h"

class HOST_API VDeviceInterface {
public:
    // Answers a value query. The interface's default has no values to give
    // and throws std::out_of_range("数据未就绪").
    virtual double Get_Value(unsigned int index, const std::string& name) const;
    // Hands a cached record to the byte form below.
    virtual bool LoadFromCache(const std::string& cache);
    virtual bool LoadFromCache(const unsigned char* data, int length);
    virtual unsigned int DataId() const;
    virtual const std::string& DeviceType() const;
    virtual int DeviceIoControl(int code, const void* in, int inLen, void* out, int outLen,
                                int& outLenRet) = 0;
    virtual void RoundDone();
    virtual bool UseControllerDb();
    virtual ~VDeviceInterface();

protected:
    VDeviceInterface();

    unsigned int dataId_ = 0;
    std::string deviceType_;
    bool useControllerDb_ = false;
};
