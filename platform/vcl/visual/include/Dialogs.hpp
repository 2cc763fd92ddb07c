// The Dialogs unit: the open and save file dialogs and the message dialogs.
#pragma once

#include "Classes.hpp"

enum TOpenOption {
    ofReadOnly,
    ofOverwritePrompt,
    ofHideReadOnly,
    ofNoChangeDir,
    ofShowHelp,
    ofNoValidate,
    ofAllowMultiSelect,
    ofExtensionDifferent,
    ofPathMustExist,
    ofFileMustExist,
    ofCreatePrompt,
    ofShareAware,
    ofNoReadOnlyReturn,
    ofNoTestFileCreate,
    ofNoNetworkButton,
    ofNoLongNames,
    ofOldStyleDialog,
    ofNoDereferenceLinks,
    ofEnableIncludeNotify,
    ofEnableSizing
};
using TOpenOptions = Set<TOpenOption>;

class TOpenDialog : public TComponent {
public:
    explicit TOpenDialog(TComponent* AOwner);
    const String& FileName() const { return fileName_; }
    void SetFileName(const String& value) { fileName_ = value; }
    const String& Filter() const { return filter_; }
    void SetFilter(const String& value) { filter_ = value; }
    Integer FilterIndex() const { return filterIndex_; }
    void SetFilterIndex(Integer value) { filterIndex_ = value; }
    const String& DefaultExt() const { return defaultExt_; }
    void SetDefaultExt(const String& value) { defaultExt_ = value; }
    const String& InitialDir() const { return initialDir_; }
    void SetInitialDir(const String& value) { initialDir_ = value; }
    const String& Title() const { return title_; }
    void SetTitle(const String& value) { title_ = value; }
    TOpenOptions Options() const { return options_; }
    void SetOptions(TOpenOptions value) { options_ = value; }
    // Shows the dialog; true with FileName set when the user chose a file.
    virtual bool Execute();
    virtual bool Saving() const { return false; }

private:
    String fileName_, filter_, defaultExt_, initialDir_, title_;
    Integer filterIndex_ = 1;
    TOpenOptions options_ = TOpenOptions{ofHideReadOnly, ofEnableSizing};
};

class TSaveDialog : public TOpenDialog {
public:
    explicit TSaveDialog(TComponent* AOwner);
    bool Saving() const override { return true; }
};

const TIdentTable& OpenOptionIdents();

enum TMsgDlgType { mtWarning, mtError, mtInformation, mtConfirmation, mtCustom };
enum TMsgDlgBtn {
    mbYes,
    mbNo,
    mbOK,
    mbCancel,
    mbAbort,
    mbRetry,
    mbIgnore,
    mbAll,
    mbNoToAll,
    mbYesToAll,
    mbHelp
};
using TMsgDlgButtons = Set<TMsgDlgBtn>;

// A message box of the platform (recorded, answered by a test script or shown on a real display) with the
// type's caption ("Warning", "Error", "Information", "Confirm") and icon and the buttons asked for; gives the
// modal result of the button pressed (mrYes, mrNo, mrOk ...).
Integer MessageDlg(const String& message, TMsgDlgType type, TMsgDlgButtons buttons, Integer helpContext);
void ShowMessage(const String& message);
