// The test hooks that need no more than the rendering layer: saving a control's pixels, the platform's name.
#include <QApplication>
#include <QWidget>

#include "VclTesting.hpp"
#include "qt_controls.h"

namespace vcl::testing {

bool SaveControlImage(TControl* control, const String& fileName) {
    return vcl::qt::GrabControl(control).save(QString::fromStdString(fileName), "PNG");
}

void ShowForCapture(TCustomForm* form) {
    // No widget of the form may take the focus, whenever the platform activates the window (on an X
    // server that comes later and may give the first edit its caret).
    QWidget* window = form->NativeWidget()->widget;
    window->setFocusPolicy(Qt::NoFocus);
    for (QWidget* child : window->findChildren<QWidget*>())
        child->setFocusPolicy(Qt::NoFocus);
    form->Show();
    Application->ProcessMessages();
    if (QWidget* focused = QApplication::focusWidget())
        focused->clearFocus();
    Application->ProcessMessages();
}

String PlatformName() {
    vcl::qt::EnsureApplication();
    return QGuiApplication::platformName().toStdString();
}

} // namespace vcl::testing
