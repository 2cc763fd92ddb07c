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
