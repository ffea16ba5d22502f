// The callback of the library's long operations: IZovNotify with a cancel question, which the
// recovery console polls before every 64 KiB block it copies or reads for a CRC.
#pragma once

#include "zovfile/zovfile.h"

class IZovNotify2 : public IZovNotify {
public:
    virtual BOOL IsCancelled() = 0;

protected:
    ~IZovNotify2() = default;
};
