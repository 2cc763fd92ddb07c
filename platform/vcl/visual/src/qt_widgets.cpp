// The start of Qt, the widget that paints a control through its canvas and forwards its input, and the grab
// of a control's pixels.
#include <cstdlib>
#include <mutex>

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

#include "Forms.hpp"
#include "qt_controls.h"

namespace vcl::qt {

namespace {

// Starts Qt once and joins VCL controls to Qt widgets. Painting goes from a widget's paint event
// into the control's canvas, which is lent a painter for the length of the call. Input goes from
// Qt events through shared translation helpers to the control's handlers, either from
// ControlWidget's own overrides or from an event filter on a native Qt widget. The application
// object has to exist before widgets are made.
int argumentCount = 1;
char applicationName[] = "hcx824";
// QApplication refers to argc and argv for as long as it lives, so these have static storage. The
// null entry ends the list, as it does for main.
char* arguments[] = {applicationName, nullptr};
bool realDisplay = false;

} // namespace

void EnsureApplication() {
    static std::once_flag started;
    std::call_once(started, [] {
        // An application that exists already is used as it is: style, font and realDisplay stay
        // untouched.
        if (QApplication::instance() != nullptr)
            return;
        const char* platform = std::getenv("HCX_VCL_PLATFORM");
        // The variables have to be set before the constructor below, because Qt picks its platform
        // plugin there. An empty HCX_VCL_PLATFORM counts as unset; one with a value overwrites
        // QT_QPA_PLATFORM.
        if (platform != nullptr && *platform != 0) {
            setenv("QT_QPA_PLATFORM", platform, 1);
        } else if (std::getenv("QT_QPA_PLATFORM") == nullptr) {
            const char* display = std::getenv("DISPLAY");
            if (display == nullptr || *display == 0)
                setenv("QT_QPA_PLATFORM", "offscreen", 1);
        }
        // Pixel sizes as written: no scaling by the screen's density.
        setenv("QT_ENABLE_HIGHDPI_SCALING", "0", 1);
        new QApplication(argumentCount, arguments);
        realDisplay =
            QGuiApplication::platformName() != "offscreen" && QGuiApplication::platformName() != "minimal";
        QApplication::setStyle("Fusion");
        QApplication::setCursorFlashTime(0); // a steady caret: the same picture every time
        QFont font("Tahoma");
        font.setPixelSize(11);
        font.setStyleStrategy(QFont::NoAntialias);
        QApplication::setFont(font);
        if (realDisplay)
            InstallMessageBoxDisplay();
    });
}

bool UsingRealDisplay() {
    EnsureApplication();
    return realDisplay;
}

TShiftState ShiftOf(Qt::KeyboardModifiers modifiers, Qt::MouseButtons buttons) {
    TShiftState shift;
    if (modifiers & Qt::ShiftModifier)
        shift << ssShift;
    if (modifiers & Qt::AltModifier)
        shift << ssAlt;
    if (modifiers & Qt::ControlModifier)
        shift << ssCtrl;
    if (buttons & Qt::LeftButton)
        shift << ssLeft;
    if (buttons & Qt::RightButton)
        shift << ssRight;
    if (buttons & Qt::MiddleButton)
        shift << ssMiddle;
    return shift;
}

// On false the button is left unset, so callers must test the result before reading it.
bool ButtonOf(Qt::MouseButton qtButton, TMouseButton& button) {
    switch (qtButton) {
    case Qt::LeftButton:
        button = mbLeft;
        return true;
    case Qt::RightButton:
        button = mbRight;
        return true;
    case Qt::MiddleButton:
        button = mbMiddle;
        return true;
    default:
        return false;
    }
}

Qt::CursorShape CursorShapeOf(TCursor cursor) {
    switch (cursor) {
    case crNone:
        return Qt::BlankCursor;
    case crCross:
        return Qt::CrossCursor;
    case crIBeam:
        return Qt::IBeamCursor;
    case crSizeNESW:
        return Qt::SizeBDiagCursor;
    case crSizeNS:
        return Qt::SizeVerCursor;
    case crSizeNWSE:
        return Qt::SizeFDiagCursor;
    case crSizeWE:
        return Qt::SizeHorCursor;
    case crUpArrow:
        return Qt::UpArrowCursor;
    case crHourGlass:
        return Qt::WaitCursor;
    case crNo:
        return Qt::ForbiddenCursor;
    case crHandPoint:
        return Qt::PointingHandCursor;
    case crSizeAll:
        return Qt::SizeAllCursor;
    default:
        return Qt::ArrowCursor;
    }
}

ControlWidget::ControlWidget(TControl* control, QWidget* parent) : QWidget(parent), control_(control) {
    setMouseTracking(true);
    setAttribute(Qt::WA_OpaquePaintEvent, false);
}

void ControlWidget::paintEvent(QPaintEvent*) {
    if (control_ == nullptr)
        return;
    QPainter painter(this);
    TCanvas* canvas = control_->ControlCanvas();
    TCanvas::Target* target = canvas->DrawingTarget();
    // The painter lives on this stack frame. Putting the previous target back keeps the canvas
    // from holding a dead painter, and lets an outer paint of the same canvas go on after a nested
    // one.
    QPainter* previous = target->painter;
    QSize previousSize = target->size;
    target->painter = &painter;
    target->size = size();
    control_->PaintControl(canvas);
    target->painter = previous;
    target->size = previousSize;
}

namespace {

// Hands a mouse event to the control; a press and its release make a click when the release is inside.
bool DeliverMouse(TControl* control, QWidget* widget, QEvent* event, bool clicks, bool& pressed) {
    auto* mouse = static_cast<QMouseEvent*>(event);
    // On a release, Qt's buttons() no longer includes the button let go, so a left release lacks
    // ssLeft while a left press has it.
    TShiftState shift = ShiftOf(mouse->modifiers(), mouse->buttons());
    Integer x = Integer(mouse->position().x()), y = Integer(mouse->position().y());
    TMouseButton button;
    switch (event->type()) {
    case QEvent::MouseButtonPress:
        if (!ButtonOf(mouse->button(), button))
            return false;
        // A press of another button clears the flag as well: left down, right down, left up gives
        // no click.
        pressed = button == mbLeft;
        control->MouseDown(button, shift, x, y);
        return true;
    case QEvent::MouseButtonRelease: {
        if (!ButtonOf(mouse->button(), button))
            return false;
        // The click is decided and the flag cleared before a handler runs; Click then follows
        // MouseUp.
        bool click =
            clicks && pressed && button == mbLeft && widget->rect().contains(mouse->position().toPoint());
        pressed = false;
        control->MouseUp(button, shift, x, y);
        if (click)
            control->Click();
        return true;
    }
    case QEvent::MouseMove:
        control->MouseMove(shift, x, y);
        return true;
    case QEvent::MouseButtonDblClick:
        if (!ButtonOf(mouse->button(), button))
            return false;
        // The flag stays false, as the first release left it, so the release that ends a double
        // click raises no further Click.
        control->DblClick();
        control->MouseDown(button, shift << ssDouble, x, y);
        return true;
    default:
        return false;
    }
}

// The platform's virtual-key code of a Qt key (0: none).
Word VirtualKeyOf(int key) {
    // Qt's codes for letters, digits and function keys each run in sequence, so an offset is
    // enough: F5 becomes 0x70 + 4 = 0x74.
    if (key >= Qt::Key_A && key <= Qt::Key_Z)
        return Word('A' + (key - Qt::Key_A));
    if (key >= Qt::Key_0 && key <= Qt::Key_9)
        return Word('0' + (key - Qt::Key_0));
    if (key >= Qt::Key_F1 && key <= Qt::Key_F12)
        return Word(0x70 + (key - Qt::Key_F1));
    switch (key) {
    case Qt::Key_Backspace:
        return 0x08;
    case Qt::Key_Tab:
        return 0x09;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        return 0x0D;
    case Qt::Key_Shift:
        return 0x10;
    case Qt::Key_Control:
        return 0x11;
    case Qt::Key_Alt:
        return 0x12;
    case Qt::Key_Escape:
        return 0x1B;
    case Qt::Key_Space:
        return 0x20;
    case Qt::Key_PageUp:
        return 0x21;
    case Qt::Key_PageDown:
        return 0x22;
    case Qt::Key_End:
        return 0x23;
    case Qt::Key_Home:
        return 0x24;
    case Qt::Key_Left:
        return 0x25;
    case Qt::Key_Up:
        return 0x26;
    case Qt::Key_Right:
        return 0x27;
    case Qt::Key_Down:
        return 0x28;
    case Qt::Key_Insert:
        return 0x2D;
    case Qt::Key_Delete:
        return 0x2E;
    default:
        return 0;
    }
}

// Hands a key to the control (the form first when it previews keys); true when a handler took it.
bool DeliverKey(TControl* control, QKeyEvent* event) {
    auto* windowed = dynamic_cast<TWinControl*>(control);
    if (windowed == nullptr || !control->Enabled())
        return false;
    TCustomForm* form = nullptr;
    // The walk goes on past the first form found, so with nested forms the outermost one previews.
    for (TControl* outer = control->Parent(); outer != nullptr; outer = outer->Parent()) {
        if (auto* found = dynamic_cast<TCustomForm*>(outer))
            form = found;
    }
    bool preview = form != nullptr && form->KeyPreview();
    TShiftState shift = ShiftOf(event->modifiers(), Qt::NoButton);
    Word key = VirtualKeyOf(event->key());
    bool down = event->type() == QEvent::KeyPress;
    // A handler consumes the key by setting it to 0. When the form does so the control does not
    // see the key, and the event ends here without a KeyPress.
    if (key != 0) {
        if (preview)
            down ? form->KeyDown(key, shift) : form->KeyUp(key, shift);
        if (key != 0)
            down ? windowed->KeyDown(key, shift) : windowed->KeyUp(key, shift);
        if (key == 0)
            return true;
    }
    QString text = event->text();
    // KeyPress is for presses that yield one character up to 0xFF: "ä" (0xE4) gets there, "€"
    // (0x20AC) does not. Returning false leaves the event to the widget, which then handles the
    // text itself.
    if (!down || text.size() != 1 || text[0].unicode() > 0xFF)
        return false;
    char typed = text[0].toLatin1();
    if (preview)
        form->KeyPress(typed);
    if (typed != 0)
        windowed->KeyPress(typed);
    return typed == 0;
}

// Made as a child of the watched widget, so Qt deletes it together with that widget. It keeps a
// plain pointer to the control, so the widget must not outlive the control.
class MouseForwarder : public QObject {
public:
    MouseForwarder(QObject* parent, TControl* control) : QObject(parent), control_(control) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        auto* widget = qobject_cast<QWidget*>(watched);
        if (widget == nullptr)
            return false;
        switch (event->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseMove:
        case QEvent::MouseButtonDblClick:
            // Clicks are off because a native widget reports its own, as TButton's does through
            // the clicked signal; making them here too would run Click twice.
            DeliverMouse(control_, widget, event, false, pressed_);
            return false; // the widget still does its own part (a button's click)
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
            // True stops the event, so a key consumed by a handler does not reach the native
            // widget.
            return DeliverKey(control_, static_cast<QKeyEvent*>(event));
        case QEvent::Enter:
            control_->MouseEnter();
            return false;
        case QEvent::Leave:
            control_->MouseLeave();
            return false;
        default:
            return false;
        }
    }

private:
    TControl* control_;
    bool pressed_ = false;
};

} // namespace

// This plain widget has no click signal, so DeliverMouse makes the clicks, with pressed_ carrying
// the state from press to release. A control that is disabled or was detached by forget() gets
// nothing.
void ControlWidget::mousePressEvent(QMouseEvent* event) {
    if (control_ != nullptr && control_->Enabled())
        DeliverMouse(control_, this, event, true, pressed_);
}

void ControlWidget::mouseReleaseEvent(QMouseEvent* event) {
    if (control_ != nullptr && control_->Enabled())
        DeliverMouse(control_, this, event, true, pressed_);
}

void ControlWidget::mouseMoveEvent(QMouseEvent* event) {
    if (control_ != nullptr && control_->Enabled())
        DeliverMouse(control_, this, event, true, pressed_);
}

void ControlWidget::mouseDoubleClickEvent(QMouseEvent* event) {
    if (control_ != nullptr && control_->Enabled())
        DeliverMouse(control_, this, event, true, pressed_);
}

void ControlWidget::enterEvent(QEnterEvent*) {
    if (control_ != nullptr)
        control_->MouseEnter();
}

void ControlWidget::leaveEvent(QEvent*) {
    if (control_ != nullptr)
        control_->MouseLeave();
}

void ForwardMouseInput(QWidget* widget, TControl* control) {
    widget->setMouseTracking(true);
    widget->installEventFilter(new MouseForwarder(widget, control));
}

QImage GrabControl(TControl* control) {
    QWidget* widget = control->NativeWidget()->widget;
    // Polishing applies style and font to a widget that has not been shown yet, so the grab does
    // not depend on it having been on screen.
    widget->ensurePolished();
    return widget->grab().toImage().convertToFormat(QImage::Format_RGB32);
}

} // namespace vcl::qt
