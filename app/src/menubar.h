// The skinned menu bar of the frame and the panes: title buttons over a tiled background, each
// dropping down a popup with icons or issuing its command; chosen commands go to the parent.
// Kept small here until the UI library provides its menu bar.
#pragma once

#include <QPixmap>

#include "platform/mfc/imagelist.h"
#include "platform/mfc/wnd.h"
#include "zovwin/frame.h"

class CAppMenuBar : public platform::mfc::CGenericWnd {
public:
    // popups: one title button each; a popup without items is a plain command (its id in image).
    struct Button {
        WString text;
        int image = -1;
        UINT command = 0;  // for a plain command
        std::vector<MenuItemDef> items;
        std::vector<WString> itemTexts;
        bool enabled = true;
    };

    BOOL Create(UINT iconBitmap, platform::mfc::CWnd* parent);
    void SetButtons(std::vector<Button> buttons);
    BOOL AddMenuBtn(UINT normalBitmap, UINT hotBitmap);
    // A disabled button is drawn grey and does nothing when pressed.
    void EnableButton(int i, bool enable);
    const std::vector<Button>& buttons() const { return m_buttons; }
    const std::vector<platform::mfc::CRect>& buttonRects() const { return m_rects; }
    // Runs button i: opens its popup (returning the chosen command, 0 for none) or issues its command.
    UINT Press(int i);
    // Answers the next popup without showing it (tests).
    std::function<UINT(const Button&)> m_popupAnswer;

    void OnPaint() override;
    void OnMouseMove(UINT flags, platform::mfc::CPoint point) override;
    void OnMouseLeave() override;
    void OnLButtonDown(UINT flags, platform::mfc::CPoint point) override;

private:
    void Layout();
    std::vector<Button> m_buttons;
    std::vector<platform::mfc::CRect> m_rects;
    platform::mfc::CImageList m_icons;
    QPixmap m_normal, m_hot;
    int m_hotIndex = -1;
};
