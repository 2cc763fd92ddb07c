// TApplication and TScreen: the message loop of the program's window thread (Qt's events and the VCL's
// deferred work), modal runs, the screen's size and the active form.
#include <windows.h>

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QScreen>
#include <QThread>

#include "Forms.hpp"
#include "qt_controls.h"

namespace {

TApplication theApplication(nullptr);
TScreen theScreen(nullptr);

} // namespace

TApplication* Application = &theApplication;
TScreen* Screen = &theScreen;

TApplication::TApplication(TComponent* AOwner) : TComponent(AOwner) {}

TApplication::~TApplication() {
    // Forms owned by the application go before the screen that lists them.
    DestroyComponents();
}

void TApplication::Initialize() {
    vcl::qt::EnsureApplication();
}

void TApplication::Terminate() {
    terminated_ = true;
}

void TApplication::Defer(std::function<void()> proc) {
    deferred_.push_back(std::move(proc));
}

bool TApplication::RunDeferred() {
    if (deferred_.empty())
        return false;
    // Taken out first: a deferred proc may defer more, or run a nested loop.
    std::vector<std::function<void()>> due;
    due.swap(deferred_);
    for (auto& proc : due)
        proc();
    return true;
}

namespace {

// The methods other threads hand to this one with TThread::Synchronize, when it is the process's main thread.
bool RunSynchronized() {
    if (!vcl::InEmulatedProcess())
        return false;
    LongWord main = MainThreadID();
    if (main != 0 && main != GetCurrentThreadId())
        return false;
    return CheckSynchronize(0);
}

// Qt's events of this thread, when Qt runs on it: true when any was handled.
bool ProcessWindowSystemEvents() {
    QCoreApplication* qt = QCoreApplication::instance();
    if (qt == nullptr || qt->thread() != QThread::currentThread())
        return false;
    QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
    return dispatcher != nullptr && dispatcher->processEvents(QEventLoop::AllEvents);
}

} // namespace

// One message of the thread's queue, without waiting: true when there was one.
bool TApplication::ProcessMessage() {
    if (!vcl::InEmulatedProcess())
        return false;
    MSG msg;
    if (!PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE))
        return false;
    if (msg.message == WM_QUIT) {
        terminated_ = true;
        return true;
    }
    TMessage message{msg.message, msg.wParam, msg.lParam, 0};
    bool handled = false;
    OnMessage(message, handled);
    if (!handled) {
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
    return true;
}

void TApplication::ProcessMessages() {
    // Each round takes what is pending now; a handler may run a round of its own meanwhile.
    for (;;) {
        bool any = ProcessMessage();
        any = RunSynchronized() || any;
        any = RunDeferred() || any;
        any = ProcessWindowSystemEvents() || any;
        if (!any)
            return;
    }
}

void TApplication::HandleMessage() {
    if (ProcessMessage() || RunSynchronized() || RunDeferred() || ProcessWindowSystemEvents())
        return;
    OnIdle(this);
    if (!deferred_.empty())
        return;
    // Nothing pending: wait for a message of the queue. Qt's own input (a real display) has no handle to
    // wait on here, so the wait then ends every 10 ms to look at it.
    DWORD timeout = QCoreApplication::instance() != nullptr && vcl::qt::UsingRealDisplay() ? 10 : INFINITE;
    if (!vcl::InEmulatedProcess()) {
        // A thread outside the emulated machine has no queue: Qt's loop is all there is.
        if (QCoreApplication::instance() != nullptr)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        return;
    }
    // The main thread also wakes for a method that another thread synchronizes with it.
    HANDLE synchronize = MainThreadID() == GetCurrentThreadId() ? SyncEvent() : nullptr;
    MsgWaitForMultipleObjects(synchronize != nullptr ? 1 : 0, &synchronize, FALSE, timeout, QS_ALLINPUT);
    if (!ProcessMessage()) {
        RunSynchronized();
        RunDeferred();
        ProcessWindowSystemEvents();
    }
}

void TApplication::Run() {
    if (mainForm_ != nullptr && showMainForm_)
        mainForm_->Show();
    while (!terminated_)
        HandleMessage();
}

Integer TApplication::MessageBox(const String& text, const String& caption, Integer flags) {
    if (!vcl::InEmulatedProcess())
        throw EInvalidOperation("A message box needs a thread of a process of the machine");
    HWND owner = mainForm_ != nullptr && mainForm_->HandleAllocated() ? mainForm_->Handle() : nullptr;
    // The VCL's strings are UTF-8: the wide function keeps every character (the A function would read them as
    // the ANSI code page).
    return MessageBoxW(owner, vcl::Utf16(text).c_str(), vcl::Utf16(caption).c_str(), UINT(flags));
}

TScreen::TScreen(TComponent* AOwner) : TComponent(AOwner) {}

TScreen::~TScreen() {
    if (Screen == this)
        Screen = nullptr;
}

Integer TScreen::Width() const {
    vcl::qt::EnsureApplication();
    QScreen* screen = QGuiApplication::primaryScreen();
    return screen != nullptr ? screen->geometry().width() : 1024;
}

Integer TScreen::Height() const {
    vcl::qt::EnsureApplication();
    QScreen* screen = QGuiApplication::primaryScreen();
    return screen != nullptr ? screen->geometry().height() : 768;
}

TCustomForm* TScreen::ActiveForm() const {
    QWidget* active = QApplication::instance() != nullptr ? QApplication::activeWindow() : nullptr;
    for (TCustomForm* form : forms_) {
        TNativeWidget* native = form->NativeWidgetIfMade();
        if (native != nullptr && native->widget == active && active != nullptr)
            return form;
    }
    // Without a window manager to activate windows, the form last brought to the front counts.
    if (lastActive_ != nullptr && lastActive_->Visible())
        return lastActive_;
    return nullptr;
}

void TScreen::SetCursor(TCursor cursor) {
    cursor_ = cursor;
    vcl::qt::EnsureApplication();
    if (cursor == crDefault) {
        while (QApplication::overrideCursor() != nullptr)
            QApplication::restoreOverrideCursor();
    } else {
        QApplication::setOverrideCursor(QCursor(vcl::qt::CursorShapeOf(cursor)));
    }
}
