// The file dialogs: Qt's file dialog on a real display, a test script's answer otherwise.
#include <QFileDialog>

#include <windows.h>

#include "Dialogs.hpp"
#include "Forms.hpp"
#include "VclTesting.hpp"
#include "qt_controls.h"

namespace {

// Empty unless a test installs one, and TOpenDialog::Execute tests that emptiness to choose
// between the script and Qt's dialog. It is state of the whole process, so one script answers for
// each open and save dialog until it is replaced.
vcl::testing::FileDialogScript fileDialogScript;

// "Setup Files (*.mxi)|*.mxi|All files (*.*)|*.*" as Qt writes filters: "Setup Files (*.mxi);;All files
// (*.*)".
QString QtFilter(const String& filter) {
    // The parts alternate between label and masks. "Text|*.txt;*.log" splits into "Text" and
    // "*.txt;*.log" and comes out as "Text (*.txt *.log)", since Qt separates masks with spaces
    // and keeps ";;" for the gap between filters.
    QStringList parts = QString::fromStdString(filter).split('|');
    QStringList filters;
    // Testing i + 1 drops a last label that has no mask after it. An empty filter splits into a
    // single empty part, so the loop adds nothing and the result is empty.
    for (int i = 0; i + 1 < parts.size(); i += 2)
        filters << parts[i] + " (" + QString(parts[i + 1]).replace(';', ' ') + ")";
    return filters.join(";;");
}

} // namespace

namespace vcl::testing {

// Passing an empty function takes the script away again, and Execute goes back to the display.
void SetFileDialogScript(FileDialogScript script) {
    fileDialogScript = std::move(script);
}

} // namespace vcl::testing

const TIdentTable& OpenOptionIdents() {
    // A static inside the function, so the table is built on first call. The registrations below
    // run during static initialisation and can rely on it being ready.
    static const TIdentTable table = {{"ofReadOnly", ofReadOnly},
                                      {"ofOverwritePrompt", ofOverwritePrompt},
                                      {"ofHideReadOnly", ofHideReadOnly},
                                      {"ofNoChangeDir", ofNoChangeDir},
                                      {"ofShowHelp", ofShowHelp},
                                      {"ofNoValidate", ofNoValidate},
                                      {"ofAllowMultiSelect", ofAllowMultiSelect},
                                      {"ofExtensionDifferent", ofExtensionDifferent},
                                      {"ofPathMustExist", ofPathMustExist},
                                      {"ofFileMustExist", ofFileMustExist},
                                      {"ofCreatePrompt", ofCreatePrompt},
                                      {"ofShareAware", ofShareAware},
                                      {"ofNoReadOnlyReturn", ofNoReadOnlyReturn},
                                      {"ofNoTestFileCreate", ofNoTestFileCreate},
                                      {"ofNoNetworkButton", ofNoNetworkButton},
                                      {"ofNoLongNames", ofNoLongNames},
                                      {"ofOldStyleDialog", ofOldStyleDialog},
                                      {"ofNoDereferenceLinks", ofNoDereferenceLinks},
                                      {"ofEnableIncludeNotify", ofEnableIncludeNotify},
                                      {"ofEnableSizing", ofEnableSizing}};
    return table;
}

TOpenDialog::TOpenDialog(TComponent* AOwner) : TComponent(AOwner) {}

// Returns true only when a file was chosen. Cancelling Qt's dialog leaves fileName_ as it was, so
// callers must look at the result before they use the name.
bool TOpenDialog::Execute() {
    // The script comes before the display test, so it also answers where no display exists. It
    // receives the dialog itself and its result is returned unchanged; any file name it picks has
    // to be set on the dialog by the script.
    if (fileDialogScript)
        return fileDialogScript(*this);
    // Without a real display nobody could close a modal dialog, so the call ends at once with the
    // same answer as a cancel.
    if (!vcl::qt::UsingRealDisplay())
        return false;
    QFileDialog dialog(nullptr, QString::fromStdString(title_), QString::fromStdString(initialDir_),
                       QtFilter(filter_));
    dialog.setAcceptMode(Saving() ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    // Saving is tested first because a new file has to be nameable; ofFileMustExist therefore
    // counts only when opening.
    dialog.setFileMode(Saving()                             ? QFileDialog::AnyFile
                       : options_.Contains(ofFileMustExist) ? QFileDialog::ExistingFile
                                                            : QFileDialog::AnyFile);
    // Qt's option is the negative of the VCL's: leaving out ofOverwritePrompt turns
    // DontConfirmOverwrite on.
    dialog.setOption(QFileDialog::DontConfirmOverwrite, !options_.Contains(ofOverwritePrompt));
    String extension = defaultExt_;
    // rfind with position 0 can match only at the start, so this is a prefix test. "*.mxi" becomes
    // "mxi", while "mxi" passes through untouched.
    if (extension.rfind("*.", 0) == 0)
        extension = extension.substr(2);
    dialog.setDefaultSuffix(QString::fromStdString(extension));
    if (!fileName_.empty())
        dialog.selectFile(QString::fromStdString(fileName_));
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return false;
    fileName_ = dialog.selectedFiles().first().toStdString();
    return true;
}

TSaveDialog::TSaveDialog(TComponent* AOwner) : TOpenDialog(AOwner) {}

// Runs before main for its side effect. The strings are the property names and each one is paired
// with the setter that takes its value.
static const auto registerOpenDialog = RegisterPublishedClass<TOpenDialog, TComponent>("TOpenDialog")
                                           .Property("FileName", &TOpenDialog::SetFileName)
                                           .Property("Filter", &TOpenDialog::SetFilter)
                                           .Property("FilterIndex", &TOpenDialog::SetFilterIndex)
                                           .Property("DefaultExt", &TOpenDialog::SetDefaultExt)
                                           .Property("InitialDir", &TOpenDialog::SetInitialDir)
                                           .Property("Title", &TOpenDialog::SetTitle)
                                           .Property("Options", &TOpenDialog::SetOptions, OpenOptionIdents());
// Names TOpenDialog as the base and lists no properties of its own.
static const auto registerSaveDialog = RegisterPublishedClass<TSaveDialog, TOpenDialog>("TSaveDialog");

// ---- message dialogs ----

namespace {

// The platform's button set that holds the buttons asked for (the VCL draws any set; the platform's message
// box has six).
UINT ButtonsOf(TMsgDlgButtons buttons) {
    // The first match wins, so the order matters. Retry and Yes/No are tested before Cancel,
    // because {mbRetry, mbCancel} would otherwise end as MB_OKCANCEL. The box may show more than
    // was asked for: mbYes alone gives MB_YESNO.
    if (buttons.Contains(mbAbort) || buttons.Contains(mbIgnore))
        return MB_ABORTRETRYIGNORE;
    if (buttons.Contains(mbYes) || buttons.Contains(mbNo))
        return buttons.Contains(mbCancel) ? MB_YESNOCANCEL : MB_YESNO;
    if (buttons.Contains(mbRetry))
        return MB_RETRYCANCEL;
    if (buttons.Contains(mbCancel))
        return MB_OKCANCEL;
    return MB_OK;
}

} // namespace

Integer MessageDlg(const String& message, TMsgDlgType type, TMsgDlgButtons buttons, Integer) {
    // captions and icons are both indexed by the dialog type, so their entries must stay in the
    // order of TMsgDlgType and change together.
    static const char* const captions[] = {"Warning", "Error", "Information", "Confirm", ""};
    static const UINT icons[] = {MB_ICONWARNING, MB_ICONERROR, MB_ICONINFORMATION, MB_ICONQUESTION, 0};
    String caption = type == mtCustom && Application != nullptr ? Application->Title() : captions[type];
    // The platform's answers (IDOK 1 ... IDNO 7) are the modal results of the same buttons.
    return Application->MessageBox(message, caption, Integer(ButtonsOf(buttons) | icons[type]));
}

void ShowMessage(const String& message) {
    Application->MessageBox(message, Application->Title(), MB_OK);
}
