// Flat edit, list, combo, date, header and list controls: thin grey borders in place of 3D edges,
// an integer field with a wrapping spin, a rich-text log with formatted insertion and list boxes that
// keep a horizontal scroll extent.
#pragma once

#include <QDateTimeEdit>
#include <QHeaderView>
#include <QTextCharFormat>
#include <QTreeWidget>

#include <vector>

#include "platform/mfc/controls.h"
#include "platform/win32/format.h"
#include "zovui/zovui.h"

using platform::mfc::CComboBox;
using platform::mfc::CEdit;
using platform::mfc::CListBox;
using platform::mfc::CRichEditCtrl;

class CFlatEdit : public CEdit {
public:
    CFlatEdit();
};

class CIntEdit;

// The two arrows of an integer field (child id 1).
class CSpinButtonCtrl : public platform::mfc::CWndT<QWidget> {
public:
    explicit CSpinButtonCtrl(CIntEdit* buddy);
    void OnPaint() override;
    void OnLButtonDown(UINT flags, CPoint point) override;

private:
    CIntEdit* buddy_;
};

class CIntEdit : public CFlatEdit {
public:
    CIntEdit();
    ~CIntEdit() override;
    void PreSubclassWindow() override;
    void SetRange(int min, int max, int value);
    void SetValue(int value);
    int GetValue() const;
    BOOL AddSpin();
    // The spin's notification: the upper arrow has delta -1.
    LRESULT OnDeltaPos(int delta);
    int m_nMin = 0, m_nMax = 0x7FFFFFFF;
    CSpinButtonCtrl* m_pSpin = nullptr;
};

// Link notification of a rich edit: a mouse message over a detected address (WM_NOTIFY EN_LINK to
// the parent; an answer other than 0 means the parent took it, else the control opens the address).
constexpr UINT EN_LINK = 0x070B;
constexpr DWORD ENM_LINK = 0x04000000;
struct CHARRANGE {
    LONG cpMin, cpMax;
};
struct ENLINK {
    NMHDR nmhdr;
    UINT msg;
    WPARAM wParam;
    LPARAM lParam;
    CHARRANGE chrg;
};

constexpr DWORD CFE_BOLD = 0x1, CFE_ITALIC = 0x2, CFE_UNDERLINE = 0x4, CFE_STRIKEOUT = 0x8;
constexpr WORD PFA_LEFT = 1, PFA_RIGHT = 2, PFA_CENTER = 3;

class CFlatRichEdit : public CRichEditCtrl {
public:
    CFlatRichEdit();
    BOOL SetFormat(long heightPx, COLORREF colour, DWORD effects);
    // position -2 appends the text and ends the line, -1 appends, otherwise inserts at position. The
    // format's conversions are typed: a ready text goes in as the argument of "%s".
    template <class... A>
    void InsertText(int position, const WCHAR* format, const A&... args) {
        InsertPlain(position, platform::win32::Format(format ? WStringView(format) : WStringView(), args...));
    }
    void InsertPlain(int position, WStringView text);
    void DeleteText(int first, int last);
    void ClearText();
    BOOL SetAlign(WORD alignment);
    BOOL SetIndent(int startIndent, int rightIndent);
    // Link notifications and address detection together: http, https and mailto addresses in the
    // text are drawn as links and opened when clicked; nothing else is.
    void AutoURLDetect(BOOL on);
    BOOL IsAutoURLDetect() const { return m_bAutoUrl; }
    DWORD GetEventMask() const { return m_dwEventMask; }
    // The address of the link at a character position, empty when none.
    WString GetLinkAt(int position) const;
    QTextCharFormat m_cf;
    long m_nHeightTwips = 0;

protected:
    void mouseMoveEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;

private:
    void MarkLinks(int from, int to);
    BOOL m_bAutoUrl = FALSE;
    DWORD m_dwEventMask = 0;
    bool m_bMarking = false;
    bool m_bHooked = false;
};

class CFlatCombo : public CComboBox {
public:
    CFlatCombo();
    void PreSubclassWindow() override;
    void OnPaint() override;
};

class CFlatDateTime : public platform::mfc::CWndT<QDateTimeEdit> {
public:
    CFlatDateTime();
};

class CFlatListBox : public CListBox {
public:
    CFlatListBox();
    int AddString(WStringView s) override;
    int InsertString(int index, WStringView s) override;
    int DeleteString(int index) override;
    void ResetContent() override;
    int m_nMaxExtent = 0;

protected:
    void Measure(WStringView s);
};

class CDragLB : public CFlatListBox {
public:
    void PreSubclassWindow() override;
    void EnableDrag(BOOL enable);
    BOOL m_bDrag = FALSE;
};

struct ArrowLine {
    CPoint from, to;
    bool highlight;
};

class CFlatHdr : public platform::mfc::CWndT<QHeaderView> {
public:
    CFlatHdr();
    void InitializeHeader();
    int SetSortImage(int column, BOOL ascending);
    // The arrow's lines for an item whose right edge is r and bottom b (offset 6).
    static std::vector<ArrowLine> SortArrow(int r, int b, BOOL ascending, int offset = 6);
    BOOL m_bSortAsc = TRUE;
    int m_nOffset = 6;
    int m_nSortCol = -1;

protected:
    void paintSection(QPainter* painter, const QRect& rect, int logicalIndex) const override;
};

class CFlatList : public platform::mfc::CWndT<QTreeWidget> {
public:
    CFlatList();
    int InsertColumn(int col, const WCHAR* heading, int width);
    int InsertItem(int index, const WCHAR* text);
    BOOL SetItemText(int item, int sub, const WCHAR* text);
    WString GetItemText(int item, int sub) const;
    int GetItemCount() const { return topLevelItemCount(); }
    BOOL DeleteAllItems();
    BOOL SetItemData(int item, DWORD_PTR data);
    DWORD_PTR GetItemData(int item) const;
    int GetSelectionMark() const;
    CFlatHdr* m_pHeader;
};
