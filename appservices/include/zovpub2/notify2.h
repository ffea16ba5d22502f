// The callback of the library's long operations: IZovNotify with a cancel question.
#pragma once

#include "zovfile/zovfile.h"

class IZovNotify2 : public IZovNotify {
public:
    virtual BOOL IsCancelled() = 0;

protected:
    ~IZovNotify2() = default;
};
