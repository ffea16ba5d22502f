// The UI library: its start-up after the QApplication exists, its language table ("ZovUI.dll") and
// the shared drawing routines.
#pragma once

#include <QIcon>

#include "platform/mfc/dc.h"
#include "platform/mfc/imagelist.h"
#include "platform/mfc/resources.h"
#include "zovpub/lang.h"
#include "zovui/skin.h"

using platform::mfc::CBrush;
using platform::mfc::CDC;
using platform::mfc::CImageList;
using platform::mfc::CPoint;
using platform::mfc::CRect;
using platform::mfc::CSize;

// Starts the library once the QApplication exists: Fusion style, fixed palette and fonts, the
// language table, the skin objects, the idle hook and the message-box hook of the platform (library
// message boxes then appear on the GUI thread, asked from any thread). TRUE on success.
BOOL ZovUIInitialize();
// Removes the hooks, releases the skin objects and the language table; before the QApplication ends.
void ZovUIUninitialize();
BOOL ZovUIIsInitialized();

// The library's language table in its order; entry 1 is the rights notice.
extern ZOVSTR g_zovUIStrings[];
// The text of a key of the library's table (the key itself when unknown).
const WCHAR* ZovUIString(const char16_t* key);

// Resource guard: the library's own module is the current resource module for its lifetime.
class CZovResourceGuard : public platform::mfc::ResourceScope {
public:
    CZovResourceGuard() : ResourceScope(zovui::kResourceModule) {}
};

// Skin objects made at start-up (null brushes or pixmaps when a bitmap is missing).
const CBrush& ZovBtnSkinBrush(int state);
const CBrush& ZovTabBrush();
const QPixmap& ZovRadioSprite();
const QPixmap& ZovCheckSprite();

int ZovCreateImageList(CImageList& list, UINT bitmapId, COLORREF mask, UINT* imageSize);
// Brings the top-level window of this program titled exactly title to the front (restoring it when
// minimised); FALSE when there is none.
BOOL ZovShowPreInstanceWnd(const WCHAR* title);
BOOL ZovSetAppIcon(const QIcon& icon);
const QIcon& ZovGetAppIcon();
void ZovDrawBox(CDC* dc, int x, int y, int width, int height, COLORREF fill);
CRect ZovGetPieRect(int x, int y);
void ZovDrawPie(CDC* dc, int x, int y, double usedPercent);
void ZovDrawGradientLine(CDC* dc, CPoint start, int length);
