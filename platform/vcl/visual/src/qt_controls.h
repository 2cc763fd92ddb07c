// The rendering layer behind Controls.hpp: the Qt widget of a control, the widget that paints a control
// through its canvas and forwards input, and the start of Qt itself. Only the VCL's own sources include this.
#pragma once

#include <string>

#include <QPointer>
#include <QWidget>

#include "Controls.hpp"
#include "qt_graphics.h"

struct TNativeWidget {
    explicit TNativeWidget(QWidget* made) : widget(made), container(made) {}
    ~TNativeWidget() { delete widget.data(); }

    QPointer<QWidget> widget;
    // Where the widgets of child controls go (the viewport's content of a scroll box).
    QPointer<QWidget> container;
};

namespace vcl {
// Whether the calling thread belongs to a process of the emulated machine (and so has a message queue).
bool InEmulatedProcess();
// A VCL string (UTF-8) for the platform's wide functions.
std::u16string Utf16(const String& text);
} // namespace vcl

namespace vcl::qt {

// Starts Qt once for the process (the platform from HCX_VCL_PLATFORM or QT_QPA_PLATFORM, else offscreen when
// no X display is set), on the calling thread, which becomes the thread of every window.
void EnsureApplication();
bool UsingRealDisplay();
// Shows the platform's message boxes as Qt dialogs (on a real display).
void InstallMessageBoxDisplay();

// A widget that paints its control through the control's canvas and hands mouse input to it.
class ControlWidget : public QWidget {
public:
    ControlWidget(TControl* control, QWidget* parent = nullptr);
    TControl* control() const { return control_; }
    void forget() { control_ = nullptr; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    TControl* control_;
    bool pressed_ = false;
};

// Forwards the mouse input of a native widget (a push button, an edit) to its control.
void ForwardMouseInput(QWidget* widget, TControl* control);

TShiftState ShiftOf(Qt::KeyboardModifiers modifiers, Qt::MouseButtons buttons);
bool ButtonOf(Qt::MouseButton qtButton, TMouseButton& button);
Qt::CursorShape CursorShapeOf(TCursor cursor);

// The pixels a control shows, as its widget renders them (the control's widget is made when needed).
QImage GrabControl(TControl* control);

} // namespace vcl::qt
