// The owner-drawn menu with icons and the skinned menu bar that runs it.
#pragma once

#include <QMenu>
#include <QPointer>

#include <vector>

#include "platform/mfc/wnd.h"
#include "zovui/zovui.h"

// A menu resource as our own table: top-level items, each a command or a submenu; id 0 is a separator.
struct ZOVMENUITEM {
    ZOVMENUITEM() = default;
    ZOVMENUITEM(UINT id_, WString text_, std::vector<ZOVMENUITEM> sub_ = {}, UINT data_ = UINT(-1))
        : id(id_), text(std::move(text_)), sub(std::move(sub_)), data(data_) {}
    UINT id = 0;
    WString text;
    std::vector<ZOVMENUITEM> sub;
    UINT data = UINT(-1);  // icon index
    bool grayed = false;
    bool IsSeparator() const { return id == 0 && sub.empty(); }
};

void ZovRegisterMenu(WStringView module, UINT menuId, std::vector<ZOVMENUITEM> items);

class CZovMenu {
public:
    BOOL LoadMenu(UINT menuId, UINT bitmapId, const QFont* font, COLORREF text, COLORREF background);
    BOOL SetMenuItem(UINT item, UINT data, const WCHAR* text, BOOL byPosition);
    COLORREF GetBkColor() const { return m_crBack; }
    COLORREF GetTextColor() const { return m_crText; }
    BOOL DrawIcon(CDC* dc, UINT image, CPoint pos) const;
    CSize MeasureItem(const ZOVMENUITEM& item) const;
    void DrawItem(CDC* dc, const ZOVMENUITEM& item, const CRect& rect, bool selected) const;
    // The item by command id anywhere in the menu, or the top-level item by position.
    ZOVMENUITEM* Find(UINT item, BOOL byPosition);
    // Makes the popup of a top-level item; its actions carry the command ids.
    QMenu* BuildPopup(int position, QWidget* parent);

    std::vector<ZOVMENUITEM> m_items;
    QFont m_font;
    bool m_bFont = false;
    COLORREF m_crText = RGB(0, 0, 0), m_crBack = RGB(241, 241, 241);
    int m_nImageSize = 16;
    int m_nImages = 0;
    CImageList m_images;
};

class CZovMenuBar : public platform::mfc::CWndT<QWidget> {
public:
    CZovMenuBar();
    BOOL Create(UINT menuId, UINT bitmapId, CWnd* parent);
    BOOL AddMenuBtn(UINT normalBitmap, UINT hotBitmap);
    void DisableMenuBtn(int position, BOOL disable);
    BOOL SetMenuItem(UINT item, UINT data, const WCHAR* text, BOOL byPosition);
    CZovMenu& GetMenu() { return m_menu; }
    int HitButton(CPoint p) const;
    void OnPaint() override;
    void OnMouseMove(UINT flags, CPoint point) override;
    void OnMouseLeave() override;
    void OnLButtonDown(UINT flags, CPoint point) override;
    BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;
    void TrackPopup(int button);

    bool m_bLeave = false;
    CBrush m_brNormal, m_brHot;
    QPixmap m_bmpNormal;
    CZovMenu m_menu;
    std::vector<CRect> m_rcButtons;
    int m_nHot = -1, m_nNext = -1, m_nTrack = -1;
    QPointer<QMenu> m_popup;  // the open popup (tests and the switch rule look at it)
};
