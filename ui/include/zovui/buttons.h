// Skinned buttons and boxes: push button, bitmap-strip button, command button, flat button, check
// box, radio button and link label.
#pragma once

#include <functional>

#include "platform/mfc/controls.h"
#include "platform/mfc/dc.h"
#include "zovui/zovui.h"

using platform::mfc::CButton;
using platform::mfc::CStatic;
using platform::mfc::CWnd;

// The push button of every dialog and wizard: rounded, 21 pixels high, four state skins.
class CZovBtn : public CButton {
public:
    CZovBtn();
    void PreSubclassWindow() override;
    LRESULT DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;
    void OnPaint() override;
    void OnMouseMove(UINT flags, CPoint point) override;
    void OnMouseLeave() override;
    // 3 disabled, 2 pressed, 1 hot, 0 normal (first match in that order).
    int SkinState() const;
    virtual void DrawItem(CDC* dc, const CRect& rect, int state);
    bool m_bHot = false;
};

// A button drawn from one bitmap strip of four frames (normal, hot, pressed, disabled).
class CBmpBtn : public CButton {
public:
    CBmpBtn();
    BOOL Create(UINT bitmapId, const CRect& rect, CWnd* parent, UINT id);
    BOOL SetBtn(UINT bitmapId);
    void PreSubclassWindow() override;
    void OnPaint() override;
    void OnMouseMove(UINT flags, CPoint point) override;
    void OnMouseLeave() override;
    int FrameIndex() const;
    bool m_bHot = false;
    QPixmap m_bitmap;
};

// A large command button: 32 x 32 icon, title line and wrapped note, highlighted under the pointer.
class CCmdBtn : public CButton {
public:
    CCmdBtn();
    BOOL Create(UINT iconId, const WCHAR* note, const CRect& rect, CWnd* parent, UINT id);
    BOOL SetBtn(UINT iconId, const WCHAR* note);
    void PreSubclassWindow() override;
    void OnPaint() override;
    void OnMouseMove(UINT flags, CPoint point) override;
    void OnMouseLeave() override;
    bool m_bHot = false;
    QIcon m_icon;
    WString m_note;
};

// A flat button that shows a raised frame while the pointer is over it and it is not held down.
class CFlatBtn : public CButton {
public:
    CFlatBtn();
    void SetIcon(const QIcon& icon, CSize size);
    void SetIcon(const QIcon& icon, const QIcon& pressed, CSize size);
    void OnPaint() override;
    void OnMouseMove(UINT flags, CPoint point) override;
    void OnLButtonDown(UINT flags, CPoint point) override;
    void OnLButtonUp(UINT flags, CPoint point) override;
    void OnTimer(UINT_PTR id) override;
    // Where the pointer is, in client coordinates (tests may replace it).
    std::function<bool()> m_cursorInside;
    bool m_bFrameDrawn = false;
    bool m_bMouseDown = false;
    CSize m_iconSize;
    QIcon m_icon, m_iconPressed;
    QPixmap m_bitmap;
};

// What a check box and a radio button share: the checked state behind BM_SETCHECK/BM_GETCHECK, the
// hot state while the pointer is over it, and its text drawn on white beside the sprite.
class CSpriteBox : public CButton {
public:
    CSpriteBox();
    LRESULT DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;
    void OnMouseMove(UINT flags, CPoint point) override;
    void OnMouseLeave() override;
    void OnEnable(BOOL enable) override;
    // 0 normal, 1 hot, 2 disabled: the sprite's column without the checked offset.
    int SpriteState() const;
    BOOL m_bChecked = FALSE;
    bool m_bHot = false;

protected:
    // The window text at x = 19, vertically centred, grey when disabled.
    void DrawLabel(CDC& dc, const CRect& client, const QFont& font);
};

// A check box drawn on white from the 13 x 13 sprite; a click counts on release.
class CCheckBox : public CSpriteBox {
public:
    void OnPaint() override;
    void OnLButtonDown(UINT flags, CPoint point) override;
    void OnLButtonUp(UINT flags, CPoint point) override;
    void OnLButtonDblClk(UINT flags, CPoint point) override;
    void AdjustFitText();
};

// A radio button drawn on white from the 16 x 16 sprite; pressing it unchecks the other radio buttons
// of its group.
class CRadioBox : public CSpriteBox {
public:
    void OnPaint() override;
    void OnLButtonDown(UINT flags, CPoint point) override;
    void OnLButtonUp(UINT flags, CPoint point) override;
    void OnLButtonDblClk(UINT flags, CPoint point) override;
    void UncheckOtherRadio();
};

// A link label that opens its address. Only web and mail addresses are opened.
class CHyperLink : public CStatic {
public:
    CHyperLink();
    void PreSubclassWindow() override;
    void OnLButtonUp(UINT flags, CPoint point) override;
    void OnMouseMove(UINT flags, CPoint point) override;
    void OnMouseLeave() override;
    void OnClicked();
    void SetURL(const WCHAR* url);
    WString GetURL() const { return m_strURL; }
    void SetColors(COLORREF link, COLORREF visited, COLORREF hover = CLR_NONE);
    void SetVisited(BOOL visited = TRUE);
    void SetAutoSize(BOOL autoSize = TRUE);
    void SetUnderline(BOOL underline = TRUE);
    void PositionWindow();
    COLORREF CurrentColor() const;
    // Opens an address; replaced in tests so that nothing is started.
    static std::function<bool(const WString&)>& Opener();
    static bool IsSafeAddress(WStringView url);

    COLORREF m_crLink, m_crVisited, m_crHover;
    BOOL m_bOverControl = FALSE, m_bVisited = FALSE, m_bUnderline = TRUE, m_bAdjustToFit = TRUE;
    WString m_strURL;

private:
    void ApplyLook();
};
