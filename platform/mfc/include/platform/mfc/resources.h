// Resources by module and id: bitmaps and icons embedded as Qt resources under
// ":/<module>/bmp/<id>.png" and ":/<module>/icon/<id>.png", and dialog templates registered as tables.
//
// Look-up follows the resource chain: the module made current by a ResourceScope first, then the
// application's module, then every other registered module in registration order.
#pragma once

#include <QIcon>
#include <QPixmap>

#include <string>
#include <vector>

#include "platform/mfc/consts.h"
#include "platform/mfc/types.h"

namespace platform::mfc {

// Makes module the current resource module of the calling thread until the scope ends (on every
// path, exceptions included).
class ResourceScope {
public:
    explicit ResourceScope(WStringView module);
    ~ResourceScope();
    ResourceScope(const ResourceScope&) = delete;
    ResourceScope& operator=(const ResourceScope&) = delete;

private:
    WString saved_;
};

// The current resource module of the calling thread (empty outside a scope).
WString CurrentResourceModule();
// The application's module (the main program's), searched first outside a scope.
void SetAppResourceModule(WStringView module);
void RegisterResourceModule(WStringView module);
std::vector<WString> ResourceChain();

// Serves a module's bitmaps and icons from a folder (<dir>/bmp/<id>.png, <dir>/icon/<id>.png) in
// addition to its embedded resources: for programs and tests that make pictures at run time.
void RegisterResourceDir(WStringView module, const QString& dir);

// Null pixmap / icon when no module of the chain has the id.
QPixmap LoadBitmap(UINT id);
QIcon LoadIcon(UINT id);
// The resource path of a bitmap in one module (for tests and generators).
QString BitmapPath(WStringView module, UINT id);
QString IconPath(WStringView module, UINT id);

// Dialog templates.
enum class CtlKind {
    Static,
    Button,
    DefButton,
    CheckBox,
    Radio,
    GroupBox,
    Edit,
    ComboBox,
    ListBox,
    Tree,
    ListCtrl,
    Progress,
    RichEdit,
    DateTime,
    Tab,
    Icon,
    Frame,
};

struct DLGITEM {
    UINT id;
    CtlKind kind;
    int x, y, cx, cy;  // pixels in the dialog's client area
    WString text;
    DWORD style = 0;  // WS_GROUP, WS_DISABLED, ES_*, BS_*, SS_*; WS_VISIBLE is implied
    bool hidden = false;
};

struct DLGTEMPLATE {
    UINT id = 0;
    int cx = 0, cy = 0;
    DWORD style = WS_POPUP | WS_SYSMENU;
    std::vector<DLGITEM> items;
};

void RegisterDialogTemplate(WStringView module, DLGTEMPLATE t);
// Along the resource chain; null when none.
const DLGTEMPLATE* FindDialogTemplate(UINT id);

}  // namespace platform::mfc
