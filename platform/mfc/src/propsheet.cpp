/*
 * Runs a wizard: a modal sheet that shows one page at a time above a row of Back, Next, Finish and
 * Cancel buttons. DoModal builds the sheet window, sets the default buttons and activates the
 * start page before it enters the event loop. Clicks, keys and PSM messages end up in PressButton
 * or SetActivePage, which ask the current page for permission and then call Activate. Pages are
 * created on first activation, stay owned by the caller, and steer the sheet through their return
 * values and SetWizardButtons.
 */
#include "platform/mfc/propsheet.h"

#include <QKeyEvent>

#include <algorithm>

namespace platform::mfc {

// ---- CPropertyPage

CPropertyPage::CPropertyPage(UINT templateId) : CDialog(templateId, nullptr) {}

// Works once EnsureCreated has made the sheet the page's parent; before that it gives null and the
// page's OnOK and OnCancel do nothing.
CPropertySheet* CPropertyPage::GetSheet() const {
    return dynamic_cast<CPropertySheet*>(GetParent());
}

// The page's controls are built on its first activation, so OnInitDialog runs once and later
// visits keep what the user entered.
bool CPropertyPage::EnsureCreated(CPropertySheet* sheet) {
    if (m_bCreated)
        return true;
    if (!CreateFromTemplate(sheet, true))
        return false;
    move(17, 40);
    // Stays hidden until Activate has the page's consent from OnSetActive.
    hide();
    OnInitDialog();
    return true;
}

BOOL CPropertyPage::OnSetActive() {
    return TRUE;
}

// Copies the controls into the page's data; a failed exchange returns FALSE and keeps the user on
// this page.
BOOL CPropertyPage::OnKillActive() {
    return UpdateData(TRUE);
}

// PressButton reads the result of this and OnWizardNext: 0 moves to the neighbouring page, -1
// stays, and any other value is the template id of the page to jump to.
LRESULT CPropertyPage::OnWizardBack() {
    return 0;
}

LRESULT CPropertyPage::OnWizardNext() {
    return 0;
}

BOOL CPropertyPage::OnWizardFinish() {
    return TRUE;
}

BOOL CPropertyPage::OnQueryCancel() {
    return TRUE;
}

// Enter and Esc on a page are the sheet's default button and Cancel.
void CPropertyPage::OnOK() {
    if (CPropertySheet* s = GetSheet()) {
        const DWORD b = s->GetWizardButtons();
        s->PressButton((b & (PSWIZB_FINISH | PSWIZB_DISABLEDFINISH)) ? PSBTN_FINISH : PSBTN_NEXT);
    }
}

void CPropertyPage::OnCancel() {
    if (CPropertySheet* s = GetSheet())
        s->PressButton(PSBTN_CANCEL);
}

// ---- CPropertySheet

CPropertySheet::CPropertySheet(WStringView caption, CWnd* parent, UINT selectPage)
    : m_nStartPage(selectPage), m_pParentWnd(parent) {
    m_psh.pszCaption = WString(caption);
    m_dwStyle = WS_POPUP | WS_CAPTION | WS_SYSMENU;
    setWindowTitle(Q(caption));
}

CPropertySheet::~CPropertySheet() {
    // Pages belong to the caller: take them out of the widget tree before Qt deletes children.
    const QObjectList kids = children();  // a copy: setParent changes the list
    for (QObject* o : kids)
        if (auto* p = dynamic_cast<CPropertyPage*>(o))
            p->setParent(nullptr);
}

void CPropertySheet::AddPage(CPropertyPage* page) {
    // A page is listed once at most, so GetPageIndex has a single answer.
    if (page && std::find(m_pages.begin(), m_pages.end(), page) == m_pages.end())
        m_pages.push_back(page);
}

CPropertyPage* CPropertySheet::GetPage(int index) const {
    return index >= 0 && index < int(m_pages.size()) ? m_pages[size_t(index)] : nullptr;
}

int CPropertySheet::GetPageIndex(const CPropertyPage* page) const {
    for (size_t i = 0; i < m_pages.size(); ++i)
        if (m_pages[i] == page)
            return int(i);
    return -1;
}

CPropertyPage* CPropertySheet::GetActivePage() const {
    return GetPage(m_active);
}

BOOL CPropertySheet::SetActivePage(int index) {
    if (index < 0 || index >= GetPageCount())
        return FALSE;
    // Before the window exists the index is only remembered, and DoModal starts there.
    if (!m_created) {
        m_nStartPage = UINT(index);
        return TRUE;
    }
    if (CPropertyPage* cur = GetActivePage(); cur && !cur->OnKillActive())
        return FALSE;
    return Activate(index, 0);
}

// With dir 0 only the given page is tried. With 1 or -1, a page that cannot be created or refuses
// in OnSetActive is skipped in that direction: going to page 2 with dir 1 tries page 3 when page 2
// refuses. If no page accepts, the result is false and the earlier page stays active and visible.
bool CPropertySheet::Activate(int index, int dir) {
    while (index >= 0 && index < GetPageCount()) {
        CPropertyPage* page = m_pages[size_t(index)];
        if (page->EnsureCreated(this)) {
            const int old = m_active;
            m_active = index;  // the page sees itself as the active one while it decides
            if (page->OnSetActive()) {
                // The old page is hidden only after the new one has accepted, so a refusal leaves
                // the screen as it was.
                if (CPropertyPage* prev = GetPage(old); prev && prev != page)
                    prev->hide();
                page->show();
                update();
                return true;
            }
            m_active = old;
        }
        if (dir == 0)
            return false;
        index += dir;
    }
    return false;
}

void CPropertySheet::SetWizardButtons(DWORD flags) {
    // Posted, so the buttons change when the message is handled and not by the time this call
    // returns.
    PostMessage(PSM_SETWIZBUTTONS, 0, LPARAM(flags));
}

void CPropertySheet::SetFinishText(WStringView text) {
    WString copy(text);
    // Sent rather than posted because the message carries a pointer into the local copy, which
    // dies when this function returns.
    SendMessage(PSM_SETFINISHTEXTW, 0, reinterpret_cast<LPARAM>(copy.c_str()));
}

void CPropertySheet::ApplyWizardButtons() {
    const DWORD f = m_wizButtons;
    if (CWnd* back = GetDlgItem(ID_WIZBACK))
        back->EnableWindow((f & PSWIZB_BACK) != 0);
    CWnd* next = GetDlgItem(ID_WIZNEXT);
    CWnd* finish = GetDlgItem(ID_WIZFINISH);
    // Once a finish text is set, Back and Next stay hidden and just PSWIZB_DISABLEDFINISH can turn
    // Finish off; the other flags are ignored.
    if (m_finishText) {
        if (finish)
            finish->EnableWindow((f & PSWIZB_DISABLEDFINISH) == 0);
        return;
    }
    // Next and Finish occupy the same place, so one is hidden whenever the other is shown.
    // PSWIZB_DISABLEDFINISH alone shows Finish greyed out.
    if (f & (PSWIZB_FINISH | PSWIZB_DISABLEDFINISH)) {
        if (next)
            next->ShowWindow(SW_HIDE);
        if (finish) {
            finish->ShowWindow(SW_SHOW);
            finish->EnableWindow((f & PSWIZB_FINISH) != 0);
        }
    } else {
        if (finish)
            finish->ShowWindow(SW_HIDE);
        if (next) {
            next->ShowWindow(SW_SHOW);
            next->EnableWindow((f & PSWIZB_NEXT) != 0);
        }
    }
}

LRESULT CPropertySheet::DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case PSM_SETWIZBUTTONS:
            m_wizButtons = DWORD(lParam);
            ApplyWizardButtons();
            return 0;
        case PSM_SETFINISHTEXTW: {
            // Not reset in this handler, so later PSM_SETWIZBUTTONS messages take the finish-text
            // branch of ApplyWizardButtons.
            m_finishText = true;
            if (CWnd* b = GetDlgItem(ID_WIZBACK))
                b->ShowWindow(SW_HIDE);
            if (CWnd* n = GetDlgItem(ID_WIZNEXT))
                n->ShowWindow(SW_HIDE);
            if (CWnd* f = GetDlgItem(ID_WIZFINISH)) {
                f->SetWindowText(lParam ? WStringView(reinterpret_cast<const WCHAR*>(lParam))
                                        : WStringView());
                f->ShowWindow(SW_SHOW);
                f->EnableWindow(TRUE);
            }
            return 0;
        }
        case PSM_PRESSBUTTON:
            return PressButton(int(wParam));
        case PSM_SETCURSEL:
            return SetActivePage(int(wParam));
        case PSM_SETCURSELID: {
            // The first page with this template id wins; an unknown id changes nothing.
            for (int i = 0; i < GetPageCount(); ++i)
                if (m_pages[size_t(i)]->GetTemplateId() == UINT(lParam))
                    return SetActivePage(i);
            return FALSE;
        }
        case PSM_GETTABCONTROL:
            return 0;  // the wizard has none
        default:
            return CWnd::DefWindowProc(message, wParam, lParam);
    }
}

BOOL CPropertySheet::PressButton(int button) {
    CPropertyPage* page = GetActivePage();
    if (!page)
        return FALSE;
    // A hidden button counts as disabled. Without this, Enter or PSM_PRESSBUTTON could trigger a
    // step that the current button set does not offer.
    auto enabled = [this](UINT id) {
        CWnd* b = GetDlgItem(id);
        return b && b->IsWindowEnabled() && !b->GetWidget()->isHidden();
    };
    switch (button) {
        case PSBTN_BACK:
        case PSBTN_NEXT: {
            const bool next = button == PSBTN_NEXT;
            if (!enabled(next ? ID_WIZNEXT : ID_WIZBACK))
                return FALSE;
            const LRESULT r = next ? page->OnWizardNext() : page->OnWizardBack();
            if (r == -1)
                return FALSE;
            int target = -1;
            if (r == 0) {
                target = m_active + (next ? 1 : -1);
            } else {
                for (int i = 0; i < GetPageCount(); ++i)
                    if (m_pages[size_t(i)]->GetTemplateId() == UINT(r))
                        target = i;
            }
            // Checked before OnKillActive, so the page is not asked to save when there is nowhere
            // to go, as with Next on the last page.
            if (target < 0 || target >= GetPageCount())
                return FALSE;
            if (!page->OnKillActive())
                return FALSE;
            // The direction is passed on even for a jump by template id, so a refusing target is
            // skipped onward from there.
            return Activate(target, next ? 1 : -1);
        }
        case PSBTN_FINISH:
            if (!enabled(ID_WIZFINISH))
                return FALSE;
            // Finish asks OnWizardFinish alone; OnKillActive, and with it UpdateData, is not
            // called on this path.
            if (!page->OnWizardFinish())
                return FALSE;
            EndDialog(ID_WIZFINISH);
            return TRUE;
        case PSBTN_CANCEL:
            // A disabled Cancel button blocks Escape and window closing too, since both arrive
            // here.
            if (CWnd* c = GetDlgItem(IDCANCEL); c && !c->IsWindowEnabled())
                return FALSE;
            if (!page->OnQueryCancel())
                return FALSE;
            // Pages that were never activated have no parent yet and hold nothing to reset, so
            // they are passed over.
            for (CPropertyPage* p : m_pages)
                if (p->parentWidget() == this)
                    p->OnReset();
            EndDialog(IDCANCEL);
            return TRUE;
        default:
            return FALSE;
    }
}

BOOL CPropertySheet::OnCommand(WPARAM wParam, LPARAM lParam) {
    if (CWnd::OnCommand(wParam, lParam))
        return TRUE;
    if (HIWORD(wParam) != BN_CLICKED)
        return FALSE;
    switch (LOWORD(wParam)) {
        case ID_WIZBACK:
            PressButton(PSBTN_BACK);
            return TRUE;
        case ID_WIZNEXT:
            PressButton(PSBTN_NEXT);
            return TRUE;
        case ID_WIZFINISH:
            PressButton(PSBTN_FINISH);
            return TRUE;
        case IDCANCEL:
            PressButton(PSBTN_CANCEL);
            return TRUE;
        default:
            return FALSE;
    }
}

void CPropertySheet::OnClose() {
    if (CanClose())
        PressButton(PSBTN_CANCEL);
}

void CPropertySheet::keyPressEvent(QKeyEvent* e) {
    if (e->key() == Qt::Key_Escape) {
        PressButton(PSBTN_CANCEL);
        return;
    }
    if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) {
        // A finish text makes Finish the default even without the finish flags, because Next is
        // hidden then.
        PressButton((m_wizButtons & (PSWIZB_FINISH | PSWIZB_DISABLEDFINISH)) || m_finishText ? PSBTN_FINISH
                                                                                             : PSBTN_NEXT);
        return;
    }
    QDialog::keyPressEvent(e);
}

void CPropertySheet::reject() {
    if (CanClose())
        PressButton(PSBTN_CANCEL);
}

int CPropertySheet::OnCreate() {
    return 0;
}

BOOL CPropertySheet::OnInitDialog() {
    return TRUE;
}

// Replaces the CDialog version: the sheet always ends through done, without looking at m_bModal.
void CPropertySheet::EndDialog(int result) {
    m_nModalResult = result;
    QDialog::done(result);
}

BOOL CPropertySheet::CreateSheetWindow() {
    if (m_created)
        return TRUE;
    InstallIdleHook();
    int w = m_sizeClient.cx, h = m_sizeClient.cy;
    // With no explicit client size, the sheet takes the largest width and the largest height among
    // its page templates, which may come from different pages.
    if (w <= 0 || h <= 0) {
        int pw = 0, ph = 0;
        for (CPropertyPage* p : m_pages) {
            if (const DLGTEMPLATE* t = FindDialogTemplate(p->GetTemplateId())) {
                pw = std::max(pw, t->cx);
                ph = std::max(ph, t->cy);
            }
        }
        // Pages sit at (17, 40), so 34 leaves 17 pixels on both sides. A largest page of 300 by
        // 200 gives a sheet of 334 by 355.
        w = pw + 34;
        h = ph + 96 + 59;
    }
    QWidget* owner =
        m_pParentWnd ? m_pParentWnd->GetWidget() : (GetMainWnd() ? GetMainWnd()->GetWidget() : nullptr);
    Qt::WindowFlags f = Qt::Dialog;
    if (!(m_dwStyle & WS_CAPTION))
        f |= Qt::FramelessWindowHint;
    setParent(owner ? owner->window() : nullptr, f);
    resize(w, h);
    if (OnCreate() == -1)
        return FALSE;
    // Tested again because OnCreate runs in between and may have changed m_dwStyle.
    if (!(m_dwStyle & WS_CAPTION))
        setWindowFlags(windowFlags() | Qt::FramelessWindowHint);
    const int bw = 75, bh = 23, y = h - 17 - bh;
    struct B {
        UINT id;
        int x;
        const char16_t* text;
    };
    // Laid out from the right edge. For a sheet 334 wide, Cancel starts at 242, Next and Finish at
    // 159, and Back at 84, touching Next.
    const int cancelX = w - 17 - bw;
    const int nextX = cancelX - 8 - bw;
    const B buttons[] = {{ID_WIZBACK, nextX - bw, u"< Back"},
                         {ID_WIZNEXT, nextX, u"Next >"},
                         {ID_WIZFINISH, nextX, u"Finish"},
                         {IDCANCEL, cancelX, u"Cancel"}};
    for (const B& b : buttons) {
        auto* btn = new CButton;
        btn->Create(b.text, WS_CHILD | WS_VISIBLE | WS_TABSTOP, CRect(b.x, y, b.x + bw, y + bh), this, b.id);
    }
    m_created = true;
    return TRUE;
}

INT_PTR CPropertySheet::DoModal() {
    if (m_pages.empty() || !CreateSheetWindow())
        return IDCANCEL;
    // The answer if the event loop ends without EndDialog.
    m_nModalResult = IDCANCEL;
    setModal(true);
    OnInitDialog();
    // Set before Activate so that the first page can replace these defaults from OnSetActive.
    m_wizButtons = PSWIZB_BACK | PSWIZB_NEXT;
    ApplyWizardButtons();
    // A start index past the end is cut to the last page: 9 with three pages becomes 2. The empty
    // list was ruled out above, so the subtraction cannot wrap.
    if (!Activate(int(std::min<size_t>(m_nStartPage, m_pages.size() - 1)), 1))
        return IDCANCEL;
    exec();
    return m_nModalResult;
}

}  // namespace platform::mfc
