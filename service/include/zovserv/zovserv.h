// The scheduler service's names on the bus and the results its interface answers. The interface
// itself is ZovServ.xml; its proxies and adaptors are generated from it (ZovServ_proxy.h,
// ZovServ_adaptor.h).
#pragma once

#include "platform/win32/types.h"

namespace zovserv {

// One well-known name and one object on the system bus.
inline constexpr char kBusName[] = "org.zov.ZovServ";
inline constexpr char kObjectPath[] = "/org/zov/ZovCtrl";
inline constexpr char kCtrlInterface[] = "org.zov.ZovServ.IZovCtrl";
inline constexpr char kSchEventInterface[] = "org.zov.ZovServ.ISchEvent";
inline constexpr char kGuiEventInterface[] = "org.zov.ZovServ.IGuiEvent";

// Identifiers the class and its interfaces were registered under; kept as the registration's values.
inline constexpr char kClsidZovCtrl[] = "{5117EA2E-A655-4313-904E-5A951A6DA405}";
inline constexpr char kAppId[] = "{EEA7C010-DB44-40D0-8D90-3FD3167B2F95}";
inline constexpr char kIidZovCtrl[] = "{8819313E-0797-4C6E-879A-0B4FE65D15D8}";

// The service's name (also the program's, the systemd unit's and the display name).
inline constexpr char kServiceName[] = "ZovServ";

// D-Bus errors in place of the COM failures.
inline constexpr char kErrorAccessDenied[] = "org.freedesktop.DBus.Error.AccessDenied";
inline constexpr char kErrorNotSupported[] = "org.freedesktop.DBus.Error.NotSupported";
inline constexpr char kErrorInvalidArgs[] = "org.freedesktop.DBus.Error.InvalidArgs";

// Results (kept in this namespace: other modules name their own).
constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOTIMPL = HRESULT(0x80004001);
constexpr HRESULT E_FAIL = HRESULT(0x80004005);
constexpr HRESULT E_ACCESSDENIED = HRESULT(0x80070005);
constexpr HRESULT E_INVALIDARG = HRESULT(0x80070057);
// The server cannot be reached (RPC_S_SERVER_UNAVAILABLE as an HRESULT).
constexpr HRESULT ZOV_E_SERVER_UNAVAILABLE = HRESULT(0x800706BA);

inline bool Succeeded(HRESULT hr) {
    return hr >= 0;
}

}  // namespace zovserv
