// The scheduler service's control interface as the library sees it: the connection of the service
// module holds one implementation (the D-Bus proxy of the service object) in g_pCtrl, null while not
// connected. Every operation returns an HRESULT; buffer sizes are element counts.
#pragma once

#include "platform/win32/types.h"

class IZovCtrl {
public:
    virtual HRESULT Mount(LONG DeviceNumber, BYTE* pBuf, ULONG nBufSize, USHORT DriveLetter) = 0;
    virtual HRESULT Umount(BYTE* pBuf, ULONG nBufSize, USHORT DriveLetter) = 0;
    virtual HRESULT MountStatus(BYTE* pBuf, ULONG nBufSize, ULONG* dwState) = 0;
    virtual HRESULT TestThreadStart() = 0;
    virtual HRESULT TestThreadStop() = 0;
    virtual HRESULT TestThreadPause(LONG nValue) = 0;
    virtual HRESULT TestThreadResume(LONG nRet) = 0;
    virtual HRESULT RunScheduleTask(LONG nSigHigh, LONG nSigLow, LONG* error) = 0;
    virtual HRESULT ReloadScheduleSettings() = 0;
    virtual HRESULT GetTaskStatus(LONG* nSigLow, LONG* nSigHigh, LONG* status) = 0;
    virtual HRESULT SetZovCtrlApp(LONG zovctrl_app) = 0;
    virtual HRESULT HoldOneClickFiles() = 0;
    virtual HRESULT ReleaseOneClickFiles() = 0;

protected:
    virtual ~IZovCtrl() = default;
};

// The library's one connection to the service; null while not connected.
extern IZovCtrl* g_pCtrl;
