// TApplication and TScreen: the message loop of the program's window thread (Qt's events and the VCL's
// deferred work), modal runs, the screen's size and the active form.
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

// One round of pending work without waiting: true when anything was done.
bool TApplication::ProcessMessage() {
    vcl::qt::EnsureApplication();
    bool handled = RunDeferred();
    if (QCoreApplication::instance()->thread() == QThread::currentThread()) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    }
    return handled;
}

void TApplication::ProcessMessages() {
    while (ProcessMessage()) {
    }
}

void TApplication::HandleMessage() {
    if (ProcessMessage())
        return;
    // Nothing pending: wait for the window system's next event.
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    RunDeferred();
    OnIdle(this);
}

void TApplication::Run() {
    if (mainForm_ != nullptr && showMainForm_)
        mainForm_->Show();
    while (!terminated_)
        HandleMessage();
}

Integer TApplication::MessageBox(const String&, const String&, Integer) {
    // not built yet: message boxes come with the window side of Win32 (recorded, with scripted answers)
    return 0;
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
