/*
 * Maps a handle-and-message window model onto Qt widgets. A message sent on the GUI thread goes
 * straight to CWnd::WindowProc; one that reaches GuiTarget::Accept travels as a Qt event to the
 * process-wide Dispatcher, which finds the window by handle in WndRegistry. WindowProc tries
 * commands first, then the window's message map, then DefWindowProc. Qt's own events come in
 * separately through DispatchQtEvent, which turns them into calls of the On... virtuals. Before
 * the event loop sleeps, RunIdleUpdate visits the visible windows so that they can refresh their
 * controls. The registry, the idle flag and the capture pointer have no locks, so they belong to
 * the GUI thread.
 */
#include "platform/mfc/wnd.h"

#include <QAbstractButton>
#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QTextEdit>
#include <QThread>
#include <QTimerEvent>
#include <QWindow>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>

#include "platform/win32/window.h"

namespace platform::mfc {

using platform::win32::Delivery;
using platform::win32::WindowTarget;
namespace w32 = platform::win32;

// Without an application object there is no GUI thread, so the answer is then false on whatever
// thread asks.
bool IsGuiThread() {
    QCoreApplication* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

namespace {

// A message on its way to a window of the GUI thread.
class MsgEvent : public QEvent {
public:
    static QEvent::Type Kind() {
        // The static is initialised once even if several threads arrive together, so posting and
        // receiving code compare against the same type number.
        static const int t = QEvent::registerEventType();
        return QEvent::Type(t);
    }
    explicit MsgEvent(Delivery d) : QEvent(Kind()), delivery(std::move(d)) {}
    Delivery delivery;
};

// Carries a plain function to the GUI thread; Dispatcher::event runs it there, and Qt deletes the
// event afterwards.
class CallEvent : public QEvent {
public:
    static QEvent::Type Kind() {
        static const int t = QEvent::registerEventType();
        return QEvent::Type(t);
    }
    explicit CallEvent(std::function<void()> f) : QEvent(Kind()), fn(std::move(f)) {}
    std::function<void()> fn;
};

// The GUI thread's receiver of posted messages. It lives as long as the process, so that a worker
// can always post to it; the window is looked up when the message is handled.
class Dispatcher : public QObject {
public:
    bool event(QEvent* e) override;
};

Dispatcher* TheDispatcher() {
    static Dispatcher* d = [] {
        auto* p = new Dispatcher;
        // The first caller may be a worker, and a QObject starts out belonging to the thread that
        // creates it. Moving it to the application's thread makes events posted to it run there.
        if (QCoreApplication::instance())
            p->moveToThread(QCoreApplication::instance()->thread());
        return p;
    }();
    return d;
}

}  // namespace

// Live windows by handle; touched on the GUI thread only.
struct WndRegistry {
    // Holds only windows that have been given a handle by GetSafeHwnd; Live() also holds those
    // without one.
    static std::unordered_map<HWND, CWnd*>& Map() {
        static std::unordered_map<HWND, CWnd*> m;
        return m;
    }
    static std::set<CWnd*>& Live() {
        static std::set<CWnd*> s;
        return s;
    }
    // Numbers start at 1 and grow with construction, so sorting by them gives creation order,
    // which neither the pointer-ordered set nor Qt's child list guarantees.
    static int NextOrder() {
        static int n = 0;
        return ++n;
    }
    // Hands a queued message to its window, or returns 0 if the handle is no longer registered.
    static LRESULT Deliver(HWND hwnd, const w32::MSG& msg) {
        auto it = Map().find(hwnd);
        if (it == Map().end())
            return 0;
        LPARAM lParam = msg.lParam;
        // Text travels as a copy inside the message, so lParam is pointed at that copy instead of
        // the sender's buffer. The three text messages are named as well so that an empty text
        // still arrives as a valid pointer. The pointer lasts only as long as the message, so a
        // handler that wants to keep the text must copy it.
        if (!msg.text.empty() || msg.message == WM_SETTEXT || msg.message == WM_APPENDTEXT ||
            msg.message == EM_REPLACESEL)
            lParam = reinterpret_cast<LPARAM>(msg.text.c_str());
        return it->second->WindowProc(msg.message, msg.wParam, lParam);
    }
};

namespace {

bool Dispatcher::event(QEvent* e) {
    if (e->type() == MsgEvent::Kind()) {
        auto* m = static_cast<MsgEvent*>(e);
        const w32::MSG& msg = m->delivery.Msg();
        // The check comes at handling time because the window may have been destroyed while the
        // message was queued.
        if (WndRegistry::Map().count(msg.hwnd)) {
            const LRESULT r = WndRegistry::Deliver(msg.hwnd, msg);
            m->delivery.Reply(r);
        }
        return true;  // a window gone by now drops the message; a waiting sender gets 0
    }
    if (e->type() == CallEvent::Kind()) {
        auto* c = static_cast<CallEvent*>(e);
        if (c->fn)
            c->fn();
        return true;
    }
    return QObject::event(e);
}

// The window table's view of one GUI window.
class GuiTarget : public WindowTarget {
public:
    explicit GuiTarget(std::atomic<bool>* alive) : alive_(alive) {}
    bool IsOwnerThread() const override { return IsGuiThread(); }
    // Takes over the delivery and queues it for the GUI thread. False means there is no
    // application to queue it to.
    bool Accept(Delivery&& d) override {
        if (!QCoreApplication::instance())
            return false;
        // postEvent takes ownership of the event and may be called from any thread; the delivery
        // lives inside it until the handler has returned.
        QCoreApplication::postEvent(TheDispatcher(), new MsgEvent(std::move(d)));
        return true;
    }
    LRESULT Handle(const w32::MSG& msg) override { return WndRegistry::Deliver(msg.hwnd, msg); }

private:
    std::atomic<bool>* alive_;
};

// Set while RunIdleUpdate is running. A handler that opens a nested event loop makes that loop go
// idle too, which would otherwise start a second pass inside the first.
bool g_inIdle = false;

}  // namespace

// Runs fn on the GUI thread and returns when it has finished. On the GUI thread it must call
// directly: waiting there would block the very loop that has to run the event. With no application
// it runs on the calling thread.
void RunOnGuiThread(const std::function<void()>& fn) {
    if (IsGuiThread() || !QCoreApplication::instance()) {
        fn();
        return;
    }
    w32::Event done(true, false);
    // The lambda captures fn and done by reference, which holds only because this function stays
    // in Wait() until the lambda has called Set(). The caller must not hold a lock that fn or an
    // earlier queued event needs, or both threads stop.
    QCoreApplication::postEvent(TheDispatcher(), new CallEvent([&] {
                                    fn();
                                    done.Set();
                                }));
    done.Wait();
}

// Queues fn without waiting, even when called on the GUI thread, so whatever fn captures must
// outlive this call. With no application fn is dropped.
void PostToGuiThread(std::function<void()> fn) {
    if (!QCoreApplication::instance())
        return;
    QCoreApplication::postEvent(TheDispatcher(), new CallEvent(std::move(fn)));
}

// Gives the visible windows a chance to update their controls, in creation order. A window with a
// WM_KICKIDLE handler gets that message only; WM_IDLEUPDATECMDUI is the fallback.
void RunIdleUpdate() {
    if (g_inIdle || !IsGuiThread())
        return;
    g_inIdle = true;
    // A handler may create or destroy windows: work on a copy and check each is still alive.
    std::vector<CWnd*> wnds(WndRegistry::Live().begin(), WndRegistry::Live().end());
    // The set is ordered by address, which varies from run to run; sorting by m_nOrder makes the
    // order of the handlers repeatable.
    std::sort(wnds.begin(), wnds.end(), [](CWnd* a, CWnd* b) { return a->m_nOrder < b->m_nOrder; });
    for (CWnd* w : wnds) {
        // Looks up the pointer value without dereferencing it, so it works for a window that an
        // earlier handler has deleted.
        if (!WndRegistry::Live().count(w))
            continue;
        QWidget* qw = w->GetWidget();
        if (!qw || !qw->isVisible())
            continue;
        if (w->HasMessageHandler(WM_KICKIDLE))
            w->WindowProc(WM_KICKIDLE, 0, 0);
        else if (w->HasMessageHandler(WM_IDLEUPDATECMDUI))
            w->WindowProc(WM_IDLEUPDATECMDUI, TRUE, 0);
    }
    g_inIdle = false;
}

// Ties RunIdleUpdate to the event loop. Repeated calls connect once only.
void InstallIdleHook() {
    static bool installed = false;
    if (installed || !IsGuiThread())
        return;
    QAbstractEventDispatcher* d = QAbstractEventDispatcher::instance();
    if (!d)
        return;
    // Set only after a dispatcher was found, so a call made too early leaves the hook open for a
    // later attempt.
    installed = true;
    // Qt emits aboutToBlock when the loop is about to wait for new events, which makes it the
    // counterpart of an idle moment.
    QObject::connect(d, &QAbstractEventDispatcher::aboutToBlock, [] { RunIdleUpdate(); });
}

// ---- CCmdUI

void CCmdUI::Enable(BOOL on) {
    if (m_pOther)
        m_pOther->EnableWindow(on);
    // Set even without a control, so a caller can tell that the handler has decided the enabled
    // state.
    m_bEnableChanged = TRUE;
}

void CCmdUI::SetCheck(int check) {
    if (m_pOther)
        m_pOther->SendMessage(BM_SETCHECK, WPARAM(check), 0);
}

void CCmdUI::SetText(WStringView text) {
    // Update handlers run again at idle time; comparing first avoids setting the same text over
    // and over, which would repaint the control and could disturb an edit field's cursor.
    if (m_pOther && m_pOther->GetWindowText() != text)
        m_pOther->SetWindowText(text);
}

// ---- CWnd

CWnd::CWnd() {
    m_nOrder = WndRegistry::NextOrder();
    WndRegistry::Live().insert(this);
}

// Leaves the live set first, so an idle pass in progress skips this window. The handle then goes
// from both the local map and the window table, after which queued messages for it are dropped by
// Dispatcher::event.
CWnd::~CWnd() {
    WndRegistry::Live().erase(this);
    if (m_hwnd) {
        WndRegistry::Map().erase(m_hwnd);
        w32::UnregisterWindow(m_hwnd);
        m_hwnd = nullptr;
    }
    if (GetCapture() == this)
        ReleaseCapture();
}

// Creates the handle on first use, so a window that is never addressed by handle takes no entry in
// the table. Later calls return the same value.
HWND CWnd::GetSafeHwnd() {
    if (!m_hwnd) {
        m_hwnd = w32::RegisterWindow(std::make_shared<GuiTarget>(nullptr));
        WndRegistry::Map()[m_hwnd] = this;
        TheDispatcher();
    }
    return m_hwnd;
}

// The map has no lock, so other threads get null here instead of a lookup.
CWnd* CWnd::FromHandle(HWND hwnd) {
    if (!IsGuiThread())
        return nullptr;
    auto it = WndRegistry::Map().find(hwnd);
    return it == WndRegistry::Map().end() ? nullptr : it->second;
}

CWnd* CWnd::FromWidget(const QWidget* w) {
    // Every CWnd is its own widget (CWndT), so the cross cast finds it.
    return w ? dynamic_cast<CWnd*>(const_cast<QWidget*>(w)) : nullptr;
}

// Null also when the parent widget exists but is not a CWnd, such as a plain Qt container.
CWnd* CWnd::GetParent() const {
    QWidget* w = GetWidget();
    return w ? FromWidget(w->parentWidget()) : nullptr;
}

std::vector<CWnd*> CWnd::GetChildren() const {
    std::vector<CWnd*> out;
    QWidget* w = GetWidget();
    if (!w)
        return out;
    for (QObject* o : w->children()) {
        auto* qw = qobject_cast<QWidget*>(o);
        if (!qw)
            continue;
        if (CWnd* c = FromWidget(qw))
            out.push_back(c);
    }
    // Restores creation order, since raising or restacking widgets changes Qt's child list.
    // GetDlgItem and GetNextDlgGroupItem depend on this order.
    std::sort(out.begin(), out.end(), [](CWnd* a, CWnd* b) { return a->m_nOrder < b->m_nOrder; });
    return out;
}

// Searches direct children only; if several share an id, the one with the lowest m_nOrder wins.
CWnd* CWnd::GetDlgItem(UINT id) const {
    for (CWnd* c : GetChildren())
        if (c->m_nID == id)
            return c;
    return nullptr;
}

BOOL CWnd::ModifyStyle(DWORD remove, DWORD add) {
    const DWORD old = m_dwStyle;
    // Removal comes before addition, so a bit named in both ends up set: style 0x3 with remove 0x1
    // and add 0x5 gives 0x2 and then 0x7.
    m_dwStyle = (m_dwStyle & ~remove) | add;
    ApplyStyleBits();
    return old != m_dwStyle;
}

BOOL CWnd::ModifyStyleEx(DWORD remove, DWORD add) {
    const DWORD old = m_dwExStyle;
    m_dwExStyle = (m_dwExStyle & ~remove) | add;
    return old != m_dwExStyle;
}

void CWnd::ApplyStyleBits() {}

// On the GUI thread this is a plain call, so lParam pointers reach the handler unchanged and a
// handler may send further messages recursively. Other threads go through the window table by
// handle.
LRESULT CWnd::SendMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    if (IsGuiThread())
        return WindowProc(message, wParam, lParam);
    return w32::SendMessage(GetSafeHwnd(), message, wParam, lParam);
}

BOOL CWnd::PostMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    return w32::PostMessage(GetSafeHwnd(), message, wParam, lParam);
}

// A second mapping for the same message replaces the first.
void CWnd::MapMessage(UINT message, MsgHandler handler) {
    m_messageMap[message] = std::move(handler);
}

void CWnd::MapCommand(UINT id, std::function<void()> handler, UINT code) {
    m_commandMap[{id, code}] = std::move(handler);
}

void CWnd::MapCommandRange(UINT first, UINT last, std::function<void(UINT)> handler) {
    m_commandRanges.emplace_back(first, last, std::move(handler));
}

void CWnd::MapUpdateCommandUI(UINT id, std::function<void(CCmdUI*)> handler) {
    m_updateMap[id] = std::move(handler);
}

// A WM_COMMAND that OnCommand does not handle goes on to the message map like other messages. A
// mapped handler ends the search: DefWindowProc runs only if there is no entry.
LRESULT CWnd::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_COMMAND) {
        if (OnCommand(wParam, lParam))
            return 0;
    }
    auto it = m_messageMap.find(message);
    if (it != m_messageMap.end()) {
        MsgHandler h = it->second;  // the handler may replace the table entry
        return h(wParam, lParam);
    }
    return DefWindowProc(message, wParam, lParam);
}

// An exact id and code pair takes precedence over a range. Ranges include both ends, apply to
// BN_CLICKED only, and the first one registered that contains the id wins.
BOOL CWnd::OnCmdMsg(UINT id, UINT code) {
    auto it = m_commandMap.find({id, code});
    if (it != m_commandMap.end()) {
        // Works on a copy, because the handler may remap its own command and so destroy the
        // function object being run.
        auto h = it->second;
        h();
        return TRUE;
    }
    if (code == BN_CLICKED) {
        for (auto& [first, last, h] : m_commandRanges) {
            if (id >= first && id <= last) {
                auto f = h;
                f(id);
                return TRUE;
            }
        }
    }
    return FALSE;
}

BOOL CWnd::OnCommand(WPARAM wParam, LPARAM) {
    // The id is in the low word and the notification code in the high word: 0x000103E9 is id 1001
    // with code 1. NotifyParent packs them the same way.
    return OnCmdMsg(LOWORD(wParam), HIWORD(wParam));
}

LRESULT CWnd::DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_SETTEXT:
            SetWindowText(lParam ? WStringView(reinterpret_cast<const WCHAR*>(lParam)) : WStringView());
            return TRUE;
        case WM_APPENDTEXT:
        case EM_REPLACESEL:
            AppendText(lParam ? WStringView(reinterpret_cast<const WCHAR*>(lParam)) : WStringView());
            return 0;
        case WM_GETTEXTLENGTH:
            return LRESULT(GetWindowText().size());
        case WM_SYSCOMMAND:
            OnSysCommand(UINT(wParam), lParam);
            return 0;
        case WM_CLOSE:
            OnClose();
            return 0;
        case WM_SETFONT:
            // The font comes as a QFont pointer in lParam and the redraw flag in wParam, the other
            // way round from Win32's WM_SETFONT.
            if (lParam)
                SetFont(*reinterpret_cast<const QFont*>(lParam), BOOL(wParam));
            return 0;
        case WM_GETFONT:
            // The caller gets a pointer, so the font has to be stored in a member. The next
            // WM_GETFONT overwrites it, and it dies with the window.
            m_fontCache = GetFont();
            return reinterpret_cast<LRESULT>(&m_fontCache);
        case WM_ENABLE:
            OnEnable(BOOL(wParam));
            return 0;
        default:
            return 0;
    }
}

// For each child control, runs the update handler that target has for its id. With
// disableIfNoHandler, a control that has neither an update handler nor a click handler in
// m_commandMap is disabled.
void CWnd::UpdateDialogControls(CWnd* target, BOOL disableIfNoHandler) {
    if (!target)
        return;
    for (CWnd* c : GetChildren()) {
        const UINT id = c->GetDlgCtrlID();
        // Controls with these ids cannot be told apart by id, so no handler could be meant for one
        // of them.
        if (id == 0 || id == IDC_STATIC)
            continue;
        auto it = target->m_updateMap.find(id);
        if (it != target->m_updateMap.end()) {
            CCmdUI ui;
            ui.m_nID = id;
            ui.m_pOther = c;
            auto h = it->second;
            h(&ui);
        } else if (disableIfNoHandler && !target->m_commandMap.count({id, BN_CLICKED})) {
            c->EnableWindow(FALSE);
        }
    }
}

// Picks the Qt setter by widget class; a widget of another class takes the text as its window
// title. GetWindowText must test the same classes, or text set here would not read back.
void CWnd::SetWindowText(WStringView text) {
    QWidget* w = GetWidget();
    const QString q = Q(text);
    if (auto* b = qobject_cast<QAbstractButton*>(w))
        b->setText(q);
    else if (auto* l = qobject_cast<QLabel*>(w))
        l->setText(q);
    else if (auto* e = qobject_cast<QLineEdit*>(w))
        e->setText(q);
    else if (auto* t = qobject_cast<QTextEdit*>(w))
        t->setPlainText(q);
    else
        w->setWindowTitle(q);
    w->update();
}

WString CWnd::GetWindowText() const {
    QWidget* w = GetWidget();
    if (auto* b = qobject_cast<QAbstractButton*>(w))
        return FromQ(b->text());
    if (auto* l = qobject_cast<QLabel*>(w))
        return FromQ(l->text());
    if (auto* e = qobject_cast<QLineEdit*>(w))
        return FromQ(e->text());
    if (auto* t = qobject_cast<QTextEdit*>(w))
        return FromQ(t->toPlainText());
    return FromQ(w->windowTitle());
}

void CWnd::AppendText(WStringView text) {
    // Reads and sets the whole text again, so the cost of an append grows with the text already
    // there.
    SetWindowText(GetWindowText() + WString(text));
}

BOOL CWnd::EnableWindow(BOOL enable) {
    QWidget* w = GetWidget();
    // As in Win32, the result tells whether the window was disabled before the call, not whether
    // the call succeeded.
    const BOOL wasDisabled = !w->isEnabled();
    if (w->isEnabled() != bool(enable)) {
        w->setEnabled(enable);
        if (enable)
            m_dwStyle &= ~WS_DISABLED;
        else
            m_dwStyle |= WS_DISABLED;
    }
    return wasDisabled;
}

BOOL CWnd::IsWindowEnabled() const {
    return GetWidget()->isEnabled();
}

BOOL CWnd::ShowWindow(int cmd) {
    QWidget* w = GetWidget();
    // Read before the switch, because the result is the visibility before the call.
    const BOOL was = w->isVisible();
    switch (cmd) {
        case SW_HIDE:
            w->hide();
            m_dwStyle &= ~WS_VISIBLE;
            break;
        case SW_SHOWMINIMIZED:
        case SW_MINIMIZE:
            w->showMinimized();
            break;
        case SW_SHOWMAXIMIZED:
            w->showMaximized();
            break;
        case SW_RESTORE:
            w->showNormal();
            break;
        default:
            w->show();
            m_dwStyle |= WS_VISIBLE;
            break;
    }
    return was;
}

BOOL CWnd::IsWindowVisible() const {
    return GetWidget()->isVisible();
}

BOOL CWnd::IsIconic() const {
    return GetWidget()->isMinimized();
}

BOOL CWnd::IsZoomed() const {
    return GetWidget()->isMaximized();
}

void CWnd::MoveWindow(int x, int y, int cx, int cy, BOOL repaint) {
    // Negative sizes, for instance from an inverted rectangle, become 0.
    GetWidget()->setGeometry(x, y, std::max(cx, 0), std::max(cy, 0));
    if (repaint)
        GetWidget()->update();
}

void CWnd::MoveWindow(const CRect& r, BOOL repaint) {
    MoveWindow(r.left, r.top, r.Width(), r.Height(), repaint);
}

void CWnd::SetWindowPos(int x, int y, int cx, int cy) {
    MoveWindow(x, y, cx, cy, TRUE);
}

void CWnd::GetClientRect(CRect* rect) const {
    const QSize s = GetWidget()->size();
    *rect = CRect(0, 0, s.width(), s.height());
}

void CWnd::GetWindowRect(CRect* rect) const {
    QWidget* w = GetWidget();
    const QPoint p = w->isWindow() ? w->pos() : w->mapToGlobal(QPoint(0, 0));
    *rect = CRect(p.x(), p.y(), p.x() + w->width(), p.y() + w->height());
}

CRect CWnd::GetRectInParent() const {
    return CRect(GetWidget()->geometry());
}

namespace {
QPoint Origin(const QWidget* w) {
    return w->isWindow() ? w->pos() : w->mapToGlobal(QPoint(0, 0));
}
}  // namespace

// Subtracts the origin that ClientToScreen adds, so the two undo each other: with the origin at
// (100, 50), screen point (130, 70) becomes (30, 20).
void CWnd::ScreenToClient(CPoint* p) const {
    const QPoint o = Origin(GetWidget());
    p->x -= o.x();
    p->y -= o.y();
}

void CWnd::ScreenToClient(CRect* r) const {
    const QPoint o = Origin(GetWidget());
    r->OffsetRect(-o.x(), -o.y());
}

void CWnd::ClientToScreen(CPoint* p) const {
    const QPoint o = Origin(GetWidget());
    p->x += o.x();
    p->y += o.y();
}

void CWnd::ClientToScreen(CRect* r) const {
    const QPoint o = Origin(GetWidget());
    r->OffsetRect(o.x(), o.y());
}

void CWnd::Invalidate(BOOL) {
    GetWidget()->update();
}

void CWnd::InvalidateRect(const CRect* rect, BOOL) {
    if (rect)
        GetWidget()->update(rect->ToQt());
    else
        GetWidget()->update();
}

void CWnd::UpdateWindow() {
    // repaint() draws before returning, whereas the update() used by Invalidate only schedules a
    // paint for the event loop.
    GetWidget()->repaint();
}

void CWnd::SetFont(const QFont& font, BOOL redraw) {
    GetWidget()->setFont(font);
    if (redraw)
        GetWidget()->update();
}

QFont CWnd::GetFont() const {
    return GetWidget()->font();
}

void CWnd::SetFocus() {
    GetWidget()->setFocus(Qt::OtherFocusReason);
}

namespace {
CWnd* g_capture = nullptr;
}

// Returns the previous holder, as Win32 does, so that a caller can give the capture back.
CWnd* CWnd::SetCapture() {
    CWnd* old = g_capture;
    g_capture = this;
    GetWidget()->grabMouse();
    return old;
}

void CWnd::ReleaseCapture() {
    if (g_capture) {
        g_capture->GetWidget()->releaseMouse();
        g_capture = nullptr;
    }
}

CWnd* CWnd::GetCapture() {
    return g_capture;
}

BOOL CWnd::DestroyWindow() {
    GetWidget()->hide();
    // Deletion waits for the event loop, so a window may destroy itself from one of its own
    // handlers and that handler can still finish.
    GetWidget()->deleteLater();
    return TRUE;
}

// Qt chooses its own timer numbers, so m_timers maps the caller's id to Qt's; DispatchQtEvent
// searches it the other way round. Reusing an id restarts that timer with the new interval.
UINT_PTR CWnd::SetTimer(UINT_PTR id, UINT elapseMs) {
    KillTimer(id);
    const int q = GetWidget()->startTimer(int(elapseMs));
    // Qt reports failure to start a timer with 0; nothing is stored then.
    if (q == 0)
        return 0;
    m_timers[id] = q;
    return id;
}

BOOL CWnd::KillTimer(UINT_PTR id) {
    auto it = m_timers.find(id);
    if (it == m_timers.end())
        return FALSE;
    GetWidget()->killTimer(it->second);
    m_timers.erase(it);
    return TRUE;
}

// Sends, not posts, so the parent has handled the notification when this returns. Without a CWnd
// parent nothing happens.
void CWnd::NotifyParent(UINT code) {
    if (CWnd* p = GetParent())
        p->SendMessage(WM_COMMAND, MAKEWPARAM(WORD(m_nID), WORD(code)),
                       reinterpret_cast<LPARAM>(GetSafeHwnd()));
}

void CWnd::OnPaint() {
    Default();
}
void CWnd::OnSize(UINT, int, int) {}
void CWnd::OnMove(int, int) {}
void CWnd::OnLButtonDown(UINT, CPoint) {
    Default();
}
void CWnd::OnLButtonUp(UINT, CPoint) {
    Default();
}
void CWnd::OnLButtonDblClk(UINT, CPoint) {
    Default();
}
void CWnd::OnRButtonDown(UINT, CPoint) {
    Default();
}
void CWnd::OnRButtonUp(UINT, CPoint) {
    Default();
}
void CWnd::OnMouseMove(UINT, CPoint) {
    Default();
}
void CWnd::OnMouseLeave() {}
void CWnd::OnTimer(UINT_PTR) {}
void CWnd::OnEnable(BOOL) {}
void CWnd::OnSetFocus() {}
void CWnd::OnKillFocus() {}
BOOL CWnd::OnKeyDown(UINT, UINT, UINT) {
    return FALSE;
}
void CWnd::OnClose() {
    GetWidget()->close();
}

void CWnd::OnSysCommand(UINT id, LPARAM lParam) {
    QWidget* w = GetWidget();
    // The low four bits are not part of the command; for SC_SIZE they hold the edge. 0xF008 splits
    // into SC_SIZE (0xF000) and edge 8, the bottom right corner.
    const UINT cmd = id & 0xFFF0;
    const CPoint pt(GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam));
    if (cmd == SC_MINIMIZE)
        w->showMinimized();
    else if (cmd == SC_MAXIMIZE)
        w->showMaximized();
    else if (cmd == SC_RESTORE)
        w->showNormal();
    else if (cmd == SC_CLOSE)
        w->close();
    else if (cmd == SC_MOVE)
        BeginWindowMove(pt);
    else if (cmd == SC_SIZE)
        BeginWindowResize(id & 0xF, pt);
}

// Qt delivers Leave events without being asked, so there is nothing to arm.
BOOL CWnd::TrackMouseLeave() {
    return TRUE;
}

// Lets the window system do the move if it can. Otherwise the start point and geometry are stored,
// and DispatchQtEvent moves the window as mouse moves arrive.
void CWnd::BeginWindowMove(CPoint screen) {
    QWidget* top = GetWidget()->window();
    if (top->windowHandle() && top->windowHandle()->startSystemMove())
        return;
    // 9 lies just past the resize edges 1 to 8 and marks a move; 0 means no drag.
    m_dragEdge = 9;
    m_dragStart = screen.ToQt();
    m_dragGeometry = top->geometry();
}

void CWnd::BeginWindowResize(UINT edge, CPoint screen) {
    // Indexed by the Win32 WMSZ_ edge codes, 1 for left up to 8 for bottom right. Entry 0 is a
    // filler, and the range check below keeps it from being used.
    static const Qt::Edges edges[9] = {{},
                                       Qt::LeftEdge,
                                       Qt::RightEdge,
                                       Qt::TopEdge,
                                       Qt::TopEdge | Qt::LeftEdge,
                                       Qt::TopEdge | Qt::RightEdge,
                                       Qt::BottomEdge,
                                       Qt::BottomEdge | Qt::LeftEdge,
                                       Qt::BottomEdge | Qt::RightEdge};
    if (edge < 1 || edge > 8)
        return;
    QWidget* top = GetWidget()->window();
    if (top->windowHandle() && top->windowHandle()->startSystemResize(edges[edge]))
        return;
    m_dragEdge = edge;
    m_dragStart = screen.ToQt();
    m_dragGeometry = top->geometry();
}

// Puts this window in the place of the child with the given id, taking over its geometry, font,
// styles, text and state, and then deletes that child. Pointers to the old control are invalid
// afterwards. Calling it again for a control already replaced by this window just returns TRUE.
BOOL CWnd::SubclassDlgItem(UINT id, CWnd* parent) {
    if (!parent)
        return FALSE;
    CWnd* old = parent->GetDlgItem(id);
    if (!old || old == this)
        return old == this;
    QWidget* ow = old->GetWidget();
    QWidget* nw = GetWidget();
    nw->setParent(parent->GetWidget());
    nw->setGeometry(ow->geometry());
    nw->setFont(ow->font());
    m_nID = id;
    m_dwStyle = old->m_dwStyle;
    m_dwExStyle = old->m_dwExStyle;
    // Taking over the order number keeps the control's place in the child order, and so in its
    // radio group.
    m_nOrder = old->m_nOrder;
    SetWindowText(old->GetWindowText());
    nw->setEnabled(ow->isEnabled());
    nw->stackUnder(ow);
    // isHidden() tells whether the control itself was hidden; isVisible() would also be false
    // merely because the dialog is not shown yet. It must be read before the delete.
    const bool visible = !ow->isHidden();
    delete ow;
    PreSubclassWindow();
    nw->setVisible(visible);
    return TRUE;
}

// The parent is set before the geometry because the rectangle is relative to it. PreSubclassWindow
// runs with id, style and size in place but before the window is shown.
BOOL CWnd::CreateChild(DWORD style, const CRect& rect, CWnd* parent, UINT id) {
    QWidget* w = GetWidget();
    if (parent)
        w->setParent(parent->GetWidget());
    m_dwStyle = style | WS_CHILD;
    m_nID = id;
    w->setGeometry(rect.ToQt());
    w->setEnabled(!(style & WS_DISABLED));
    PreSubclassWindow();
    // setParent() hides a widget, so visibility has to be set explicitly at the end.
    w->setVisible(style & WS_VISIBLE);
    return TRUE;
}

CWnd* CWnd::GetNextDlgGroupItem(CWnd* control, BOOL previous) const {
    // The group runs from a control with WS_GROUP up to (not including) the next one; it wraps.
    std::vector<CWnd*> all = GetChildren();
    auto it = std::find(all.begin(), all.end(), control);
    if (it == all.end())
        return nullptr;
    size_t i = size_t(it - all.begin());
    size_t start = i;
    while (start > 0 && !all[start]->IsGroupStart()) --start;
    size_t end = i + 1;
    while (end < all.size() && !all[end]->IsGroupStart()) ++end;
    const size_t n = end - start;
    const size_t pos = i - start;
    // Adding n before subtracting 1 keeps the unsigned value from wrapping below zero. In a group
    // at indices 4 to 6, next from 6 has pos 2 and gives 0, index 4; previous from 4 gives (0 + 3
    // - 1) % 3 = 2, index 6.
    const size_t next = previous ? (pos + n - 1) % n : (pos + 1) % n;
    return all[start + next];
}

// Translates Qt events into the On... calls. Mouse events return the negation of TakeDefault(),
// resize, move, focus and similar events return false after notifying, and a timer event returns
// true only if its timer is in m_timers.
bool CWnd::DispatchQtEvent(QEvent* e) {
    auto flags = [](const QMouseEvent* m) {
        UINT f = 0;
        if (m->buttons() & Qt::LeftButton)
            f |= MK_LBUTTON;
        if (m->buttons() & Qt::RightButton)
            f |= MK_RBUTTON;
        if (m->modifiers() & Qt::ShiftModifier)
            f |= MK_SHIFT;
        if (m->modifiers() & Qt::ControlModifier)
            f |= MK_CONTROL;
        return f;
    };
    switch (e->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::MouseMove: {
            auto* m = static_cast<QMouseEvent*>(e);
            const CPoint pt(m->position().toPoint());
            // A fallback drag takes mouse moves before the handlers see them.
            if (m_dragEdge && e->type() == QEvent::MouseMove) {
                // The distance is measured from the start of the drag and applied to the start
                // geometry, so skipped moves or clamping add no drift.
                const QPoint d = m->globalPosition().toPoint() - m_dragStart;
                QRect g = m_dragGeometry;
                QWidget* top = GetWidget()->window();
                if (m_dragEdge == 9) {
                    g.moveTo(g.topLeft() + d);
                } else {
                    const UINT ed = m_dragEdge;
                    // The left edge stops short of the minimum width; past that point Qt would
                    // hold the size and push the whole window along. With left 100, right 499 and
                    // minimum width 200, a drag of 250 stops at 299 instead of 350. The top edge
                    // works alike; right and bottom need no limit, as the opposite corner stays
                    // put.
                    if (ed == 1 || ed == 4 || ed == 7)
                        g.setLeft(std::min(g.left() + d.x(), g.right() - top->minimumWidth()));
                    if (ed == 2 || ed == 5 || ed == 8)
                        g.setRight(g.right() + d.x());
                    if (ed == 3 || ed == 4 || ed == 5)
                        g.setTop(std::min(g.top() + d.y(), g.bottom() - top->minimumHeight()));
                    if (ed == 6 || ed == 7 || ed == 8)
                        g.setBottom(g.bottom() + d.y());
                }
                top->setGeometry(g);
                return true;
            }
            if (m_dragEdge && e->type() == QEvent::MouseButtonRelease) {
                m_dragEdge = 0;
                return true;
            }
            // Cleared before the handler runs so that a value left from an earlier event cannot
            // decide this one.
            m_bDefault = false;
            if (e->type() == QEvent::MouseMove) {
                OnMouseMove(flags(m), pt);
            } else if (m->button() == Qt::LeftButton) {
                if (e->type() == QEvent::MouseButtonPress)
                    OnLButtonDown(flags(m), pt);
                else if (e->type() == QEvent::MouseButtonRelease)
                    OnLButtonUp(flags(m), pt);
                else
                    OnLButtonDblClk(flags(m), pt);
            } else if (m->button() == Qt::RightButton) {
                if (e->type() == QEvent::MouseButtonPress)
                    OnRButtonDown(flags(m), pt);
                else if (e->type() == QEvent::MouseButtonRelease)
                    OnRButtonUp(flags(m), pt);
                else
                    Default();
            } else {
                Default();
            }
            return !TakeDefault();
        }
        case QEvent::Leave:
            OnMouseLeave();
            return false;
        case QEvent::Resize: {
            QWidget* w = GetWidget();
            OnSize(w->isMaximized() ? SIZE_MAXIMIZED : (w->isMinimized() ? SIZE_MINIMIZED : SIZE_RESTORED),
                   w->width(), w->height());
            return false;
        }
        case QEvent::Move:
            OnMove(GetWidget()->x(), GetWidget()->y());
            return false;
        case QEvent::Timer: {
            const int q = static_cast<QTimerEvent*>(e)->timerId();
            for (auto& [id, qid] : m_timers) {
                if (qid == q) {
                    OnTimer(id);
                    // Returns at once, since OnTimer may have called SetTimer or KillTimer and
                    // changed the map being walked.
                    return true;
                }
            }
            return false;
        }
        case QEvent::EnabledChange:
            OnEnable(GetWidget()->isEnabled());
            return false;
        case QEvent::FocusIn:
            OnSetFocus();
            return false;
        case QEvent::FocusOut:
            OnKillFocus();
            return false;
        case QEvent::KeyPress: {
            auto* k = static_cast<QKeyEvent*>(e);
            // The handler receives Qt's key code, which matches Win32 virtual keys for A to Z and
            // 0 to 9 but not for keys such as the arrows. The repeat count is fixed at 1 and the
            // flags at 0.
            return OnKeyDown(UINT(k->key()), 1, 0);
        }
        case QEvent::Close: {
            // A close from the window system goes through WM_SYSCOMMAND SC_CLOSE's handler.
            m_bDefault = false;
            return false;
        }
        default:
            return false;
    }
}

}  // namespace platform::mfc
