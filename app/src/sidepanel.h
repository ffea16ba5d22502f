// The side panel of topics: one item per panel with its image and caption over a watermark; a click
// sends WM_USER + 300 with the item's index to the parent. Kept small here until the UI library
// provides its side panel.
#pragma once

#include <QPixmap>

#include "platform/mfc/imagelist.h"
#include "platform/mfc/wnd.h"

class CAppSidePanel : public platform::mfc::CGenericWnd {
public:
    BOOL Create(UINT itemBitmap, UINT watermarkBitmap, platform::mfc::CWnd* parent, UINT id);
    BOOL AddItem(const WString& caption, int image);
    // Width of the widest item.
    int GetMaxWidth() const;
    void SetCurSel(int index);
    int GetCurSel() const { return m_sel; }
    int GetCount() const { return int(m_items.size()); }
    platform::mfc::CRect ItemRect(int index) const;

    void OnPaint() override;
    void OnLButtonDown(UINT flags, platform::mfc::CPoint point) override;

private:
    struct Item {
        WString caption;
        int image;
    };
    std::vector<Item> m_items;
    platform::mfc::CImageList m_icons;
    QPixmap m_watermark;
    int m_sel = 0;
};
