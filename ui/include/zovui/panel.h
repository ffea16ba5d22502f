// The side panel, the flat tab control, the information box and the tray icon.
#pragma once

#include <QSystemTrayIcon>
#include <QTabBar>

#include <functional>
#include <vector>

#include "platform/mfc/wnd.h"
#include "zovui/zovui.h"

constexpr UINT WM_PANEL_CLICK = WM_USER + 300, WM_TRAY_NOTIFY = WM_USER + 301;

class CZovPanel : public platform::mfc::CWndT<QWidget> {
public:
    struct PANELITEM {
        WString text;
        int image;
        CRect rect;
    };
    CZovPanel();
    BOOL Create(UINT imageListBitmap, UINT watermarkBitmap, CWnd* parent);
    BOOL AddItem(const WCHAR* text, int image);
    int GetMaxWidth() const;
    int HitItem(CPoint p) const;
    void Layout(int width);
    void OnSize(UINT type, int cx, int cy) override;
    void OnPaint() override;
    void OnMouseMove(UINT flags, CPoint point) override;
    void OnMouseLeave() override;
    void OnLButtonDown(UINT flags, CPoint point) override;
    QFont m_font;
    int m_nHot = -1;
    QPixmap m_watermark;
    CImageList m_images;
    std::vector<PANELITEM> m_items;
    bool m_bFont = false;
};

class CZovTab : public platform::mfc::CWndT<QTabBar> {
public:
    CZovTab();
    void PreSubclassWindow() override;
    int InsertItem(int index, const WCHAR* text);
    int GetCurSel() const { return currentIndex(); }
    int SetCurSel(int index);
    int GetItemCount() const { return count(); }
    CRect GetItemRect(int index) const { return CRect(tabRect(index)); }
    void OnPaint() override;

protected:
    QSize tabSizeHint(int index) const override;
};

class CZovInfo : public platform::mfc::CWndT<QWidget> {
public:
    struct INFOITEM {
        WString name, value;
    };
    CZovInfo();
    void AddItem(const WCHAR* name, const WCHAR* value);
    void RemoveAll();
    void OnPaint() override;
    std::vector<INFOITEM> m_items;
};

// The owner of one notification-area icon. Events reach the owner as WM_USER + 301 with wParam 1 and
// the mouse message (514 click, 515 double click, 517 context) in lParam.
class CZovTray : public platform::mfc::CWndT<QWidget> {
public:
    CZovTray();
    ~CZovTray() override;
    // With addNow the icon is added, retried from a timer (not blocking) up to m_nAttempts times,
    // m_nPeriodMs apart; the result then tells whether the first attempt succeeded.
    BOOL Create(BOOL addNow, HWND owner, const QIcon& icon, const WCHAR* tip);
    // TRUE only when the icon really is in a notification area; a caller that would hide its window
    // should minimise it instead when this fails.
    BOOL ShowIcon();
    void HideIcon();
    BOOL IsShow() const { return m_bShown; }
    void SetIcon(const QIcon& icon);
    void SetIcon(const std::vector<QIcon>& icons);
    void SetTip(const WCHAR* tip);
    WString GetTip() const { return m_tip; }
    void OnTimer(UINT_PTR id) override;
    // The taskbar came back: a shown icon is added again.
    LRESULT OnTaskbarCreated();
    // Whether a notification area exists (tests replace it).
    std::function<bool()> m_available;
    int m_nAttempts = 60;
    int m_nPeriodMs = 2000;
    BOOL m_bShown = FALSE;
    size_t m_nAnim = 0;
    std::vector<QIcon> m_anim;
    QIcon m_icon;
    WString m_tip;
    HWND m_hOwner = nullptr;
    QSystemTrayIcon* m_pTray = nullptr;
    int m_nTries = 0;

private:
    bool Add();
};

// Cuts a tip to 127 UTF-16 units without splitting a surrogate pair.
WString ZovTrayTip(WStringView tip);
