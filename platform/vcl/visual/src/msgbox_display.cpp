// The message boxes of the platform shown as Qt dialogs when Qt runs on a real display.
#include <QCoreApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QThread>

#include <win32emu/shell.h>

#include "qt_controls.h"

namespace vcl::qt {

namespace {

const char* ButtonText(int id) {
    switch (id) {
    case IDOK:
        return "OK";
    case IDCANCEL:
        return "Abbrechen";
    case IDABORT:
        return "Abbrechen";
    case IDRETRY:
        return "Wiederholen";
    case IDIGNORE:
        return "Ignorieren";
    case IDYES:
        return "Ja";
    case IDNO:
        return "Nein";
    default:
        return "?";
    }
}

QMessageBox::Icon IconOf(UINT type) {
    switch (type & 0xF0) {
    case MB_ICONERROR:
        return QMessageBox::Critical;
    case MB_ICONQUESTION:
        return QMessageBox::Question;
    case MB_ICONWARNING:
        return QMessageBox::Warning;
    case MB_ICONINFORMATION:
        return QMessageBox::Information;
    default:
        return QMessageBox::NoIcon;
    }
}

int ShowMessageBox(const win32emu::MessageBoxCall& call) {
    // Only the thread Qt runs on can show a dialog; others leave the answer to the default button.
    if (QCoreApplication::instance() == nullptr ||
        QCoreApplication::instance()->thread() != QThread::currentThread())
        return 0;
    QMessageBox box(IconOf(call.type), QString::fromStdU16String(call.caption),
                    QString::fromStdU16String(call.text));
    std::vector<std::pair<QPushButton*, int>> buttons;
    for (int id : win32emu::MessageBoxButtons(call.type)) {
        QPushButton* button = box.addButton(ButtonText(id), QMessageBox::AcceptRole);
        if (id == win32emu::DefaultMessageBoxButton(call.type))
            box.setDefaultButton(button);
        buttons.emplace_back(button, id);
    }
    box.exec();
    for (auto& [button, id] : buttons) {
        if (box.clickedButton() == button)
            return id;
    }
    return 0;
}

} // namespace

void InstallMessageBoxDisplay() {
    win32emu::SetMessageBoxDisplay(ShowMessageBox);
}

} // namespace vcl::qt
