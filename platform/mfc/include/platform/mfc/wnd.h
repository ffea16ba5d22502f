// Our small window framework over Qt Widgets: integer control ids, message tables dispatched by a
// virtual WindowProc, WM_COMMAND from controls to their parent, idle command update and window handles
// that go through the platform's window table.
//
// Every window class is a Qt widget class and a CWnd at once (CWndT<QBase>). Events Qt delivers
// (paint, mouse, size, timers) call the CWnd's virtual handlers; a handler that wants the base
// behaviour calls Default(). Numbered messages (WM_COMMAND, WM_USER + n, the workers' 2024/2025) go
// through WindowProc and the message table. GetSafeHwnd() registers the window in the platform's
// table; a message posted from any thread reaches the window on the GUI thread, or is dropped cleanly
// when the window is gone by then.
#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>
#include <map>
#include <optional>
#include <unordered_map>
#include <vector>

#include "platform/mfc/consts.h"
#include "platform/mfc/types.h"

class QPaintEvent;

namespace platform::mfc {

class CWnd;
class CDC;

// The state a command-update handler sets for one control.
class CCmdUI {
public:
    UINT m_nID = 0;
    CWnd* m_pOther = nullptr;  // the control, or null
    BOOL m_bEnableChanged = FALSE;
    virtual ~CCmdUI() = default;
    virtual void Enable(BOOL on = TRUE);
    virtual void SetCheck(int check = 1);
    virtual void SetText(WStringView text);
};

// Runs the idle command update of every live window that maps WM_KICKIDLE or WM_IDLEUPDATECMDUI
// (the event loop does it whenever it goes idle; tests may call it directly).
void RunIdleUpdate();
// Installs the idle hook on the GUI thread's event dispatcher (once).
void InstallIdleHook();

// Runs fn on the GUI thread and waits for it (directly when already there). The GUI thread never
// waits for a worker, so this cannot deadlock as long as that holds.
void RunOnGuiThread(const std::function<void()>& fn);
// Queues fn for the GUI thread without waiting.
void PostToGuiThread(std::function<void()> fn);
bool IsGuiThread();

class CWnd {
public:
    CWnd();
    virtual ~CWnd();
    CWnd(const CWnd&) = delete;
    CWnd& operator=(const CWnd&) = delete;

    virtual QWidget* GetWidget() const = 0;

    // Window handle through the platform's window table (registered at the first call).
    HWND GetSafeHwnd();
    // The live window of a handle on the GUI thread, or null.
    static CWnd* FromHandle(HWND hwnd);
    // The CWnd that is the widget, or null.
    static CWnd* FromWidget(const QWidget* w);

    UINT GetDlgCtrlID() const { return m_nID; }
    void SetDlgCtrlID(UINT id) { m_nID = id; }
    CWnd* GetParent() const;
    CWnd* GetDlgItem(UINT id) const;
    // Direct children that are CWnds, in stacking (creation) order.
    std::vector<CWnd*> GetChildren() const;

    // Styles as bits; the classes give them meaning where the Parts rely on them.
    DWORD GetStyle() const { return m_dwStyle; }
    DWORD GetExStyle() const { return m_dwExStyle; }
    BOOL ModifyStyle(DWORD remove, DWORD add);
    BOOL ModifyStyleEx(DWORD remove, DWORD add);

    // Messages. SendMessage on the GUI thread calls WindowProc at once; from another thread it goes
    // through the window table and waits for the GUI thread.
    LRESULT SendMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0);
    BOOL PostMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0);
    virtual LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam);
    // What the framework does with a message nobody mapped.
    virtual LRESULT DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam);
    // WM_COMMAND: the command table first (id, code); TRUE when a handler took it.
    virtual BOOL OnCommand(WPARAM wParam, LPARAM lParam);
    virtual BOOL OnCmdMsg(UINT id, UINT code);

    // The message table, filled by constructors (a later entry for the same key replaces an earlier
    // one, so a derived class overrides its base's entry).
    using MsgHandler = std::function<LRESULT(WPARAM, LPARAM)>;
    void MapMessage(UINT message, MsgHandler handler);
    void MapCommand(UINT id, std::function<void()> handler, UINT code = BN_CLICKED);
    void MapCommandRange(UINT first, UINT last, std::function<void(UINT)> handler);
    void MapUpdateCommandUI(UINT id, std::function<void(CCmdUI*)> handler);
    bool HasMessageHandler(UINT message) const { return m_messageMap.count(message) != 0; }
    bool HasUpdateHandler(UINT id) const { return m_updateMap.count(id) != 0; }

    // Runs the command-update handlers of target for every child control with a handler.
    void UpdateDialogControls(CWnd* target, BOOL disableIfNoHandler);

    // Window operations.
    virtual void SetWindowText(WStringView text);
    virtual WString GetWindowText() const;
    BOOL EnableWindow(BOOL enable = TRUE);
    BOOL IsWindowEnabled() const;
    BOOL ShowWindow(int cmd);
    BOOL IsWindowVisible() const;
    BOOL IsIconic() const;
    BOOL IsZoomed() const;
    void MoveWindow(int x, int y, int cx, int cy, BOOL repaint = TRUE);
    void MoveWindow(const CRect& rect, BOOL repaint = TRUE);
    void SetWindowPos(int x, int y, int cx, int cy);
    void GetClientRect(CRect* rect) const;
    // Screen coordinates (for child windows: of the top-level window's screen position).
    void GetWindowRect(CRect* rect) const;
    // The window's rectangle in its parent's client coordinates.
    CRect GetRectInParent() const;
    void ScreenToClient(CPoint* p) const;
    void ScreenToClient(CRect* r) const;
    void ClientToScreen(CPoint* p) const;
    void ClientToScreen(CRect* r) const;
    void Invalidate(BOOL erase = TRUE);
    void InvalidateRect(const CRect* rect, BOOL erase = TRUE);
    void UpdateWindow();
    void SetFont(const QFont& font, BOOL redraw = TRUE);
    QFont GetFont() const;
    void SetFocus();
    CWnd* SetCapture();
    static void ReleaseCapture();
    virtual BOOL DestroyWindow();
    void SetRedraw(BOOL) {}

    // Timers (ids are ours; Qt's are kept behind them).
    UINT_PTR SetTimer(UINT_PTR id, UINT elapseMs);
    BOOL KillTimer(UINT_PTR id);

    // Sends WM_COMMAND (id, code) with this window's handle to the parent.
    void NotifyParent(UINT code);

    // Handlers for what Qt delivers. A handler that wants the toolkit's own behaviour calls Default().
    virtual void OnPaint();
    virtual void OnSize(UINT type, int cx, int cy);
    virtual void OnMove(int x, int y);
    virtual void OnLButtonDown(UINT flags, CPoint point);
    virtual void OnLButtonUp(UINT flags, CPoint point);
    virtual void OnLButtonDblClk(UINT flags, CPoint point);
    virtual void OnRButtonDown(UINT flags, CPoint point);
    virtual void OnRButtonUp(UINT flags, CPoint point);
    virtual void OnMouseMove(UINT flags, CPoint point);
    virtual void OnMouseLeave();
    virtual void OnTimer(UINT_PTR id);
    virtual void OnEnable(BOOL enable);
    virtual void OnSetFocus();
    virtual void OnKillFocus();
    virtual BOOL OnKeyDown(UINT vk, UINT repeat, UINT flags);
    virtual void OnClose();
    virtual void OnSysCommand(UINT id, LPARAM lParam);
    // Called by SubclassDlgItem after the window has taken the template control's place.
    virtual void PreSubclassWindow() {}

    // Takes the place of the template control id of parent: geometry, text, font, style bits,
    // enabled and visible state, stacking position and group; the placeholder is deleted.
    BOOL SubclassDlgItem(UINT id, CWnd* parent);
    // Creates the window as a child of parent (no template).
    BOOL CreateChild(DWORD style, const CRect& rect, CWnd* parent, UINT id);

    // The member of a group that starts a radio group (WS_GROUP), for the group walk.
    CWnd* GetNextDlgGroupItem(CWnd* control, BOOL previous = FALSE) const;

    // Asks for a mouse-leave notification; always granted here.
    BOOL TrackMouseLeave();

    // Marks that a handler asked for the toolkit's default handling.
    void Default() { m_bDefault = true; }
    bool TakeDefault() {
        bool d = m_bDefault;
        m_bDefault = false;
        return d;
    }

    // Mouse capture state (the widget grabs the mouse).
    static CWnd* GetCapture();

    // Text appended at the end (WM_APPENDTEXT, EM_REPLACESEL); a plain window appends to its text.
    virtual void AppendText(WStringView text);

    // Moving and sizing a window from a button press (SC_MOVE, SC_SIZE + edge): through the window
    // system when it can, else by following the mouse until the button is released.
    void BeginWindowMove(CPoint screen);
    void BeginWindowResize(UINT edge, CPoint screen);
    // Creation order among siblings (kept by SubclassDlgItem).
    int m_nOrder = 0;
    // WS_GROUP in a template: the control starts a group.
    bool IsGroupStart() const { return (m_dwStyle & WS_GROUP) != 0; }

protected:
    // Routes Qt events of the widget to the handlers; called by CWndT.
    bool DispatchQtEvent(QEvent* e);
    void ApplyStyleBits();

    UINT m_nID = 0;
    DWORD m_dwStyle = WS_CHILD | WS_VISIBLE;
    DWORD m_dwExStyle = 0;
    bool m_bDefault = false;

private:
    friend struct WndRegistry;
    std::unordered_map<UINT, MsgHandler> m_messageMap;
    std::map<std::pair<UINT, UINT>, std::function<void()>> m_commandMap;
    std::vector<std::tuple<UINT, UINT, std::function<void(UINT)>>> m_commandRanges;
    std::unordered_map<UINT, std::function<void(CCmdUI*)>> m_updateMap;
    std::unordered_map<UINT_PTR, int> m_timers;  // our id -> Qt's
    HWND m_hwnd = nullptr;
    QFont m_fontCache;
    // Manual move or resize in progress.
    UINT m_dragEdge = 0;  // 0 none, 9 move, 1..8 the SC_SIZE edges
    QPoint m_dragStart;
    QRect m_dragGeometry;
};

// A Qt widget class that is also a CWnd: forwards the widget's events to the handlers.
template <class QBase>
class CWndT : public QBase, public CWnd {
public:
    template <class... A>
    explicit CWndT(A&&... a) : QBase(std::forward<A>(a)...) {
        this->setMouseTracking(true);
    }
    QWidget* GetWidget() const override { return const_cast<CWndT*>(this); }

protected:
    bool event(QEvent* e) override {
        if (DispatchQtEvent(e))
            return true;
        return QBase::event(e);
    }
    void paintEvent(QPaintEvent* e) override {
        m_bDefault = false;
        m_inPaint = e;
        OnPaint();
        m_inPaint = nullptr;
        if (TakeDefault())
            QBase::paintEvent(e);
    }

public:
    QPaintEvent* m_inPaint = nullptr;
};

// A plain child window.
class CGenericWnd : public CWndT<QWidget> {
public:
    explicit CGenericWnd(QWidget* parent = nullptr) : CWndT<QWidget>(parent) {}
};

}  // namespace platform::mfc
