// Hooks by which test scripts drive what would wait for a user: popup menus and file dialogs answer from a
// script and are recorded; a control's pixels can be saved as a PNG file. Not for the program's own code.
#pragma once

#include <functional>
#include <vector>

#include "Controls.hpp"
#include "Dialogs.hpp"
#include "Forms.hpp"
#include "Menus.hpp"

namespace vcl::testing {

struct PopupRecord {
    String menu;                  // the popup menu's name
    Integer x = 0, y = 0;         // where on the screen it was asked to show
    std::vector<String> captions; // the visible items of its first level, in order
    String defaultCaption;        // the item shown in bold, empty when none
    std::vector<String> checked;  // the checked items' captions
};

// While a script is set, Popup asks it for the item to choose (null: the menu is closed without a choice)
// instead of showing the menu. Without a script, on the offscreen platform, a popup chooses nothing.
using PopupScript = std::function<TMenuItem*(TPopupMenu& menu, Integer x, Integer y)>;
void SetPopupScript(PopupScript script);
const std::vector<PopupRecord>& RecordedPopups();
void ClearRecordedPopups();

// While set, Execute of the open and save dialogs asks the script (it may set FileName); its result is
// Execute's. Without a script, on the offscreen platform, Execute gives false.
using FileDialogScript = std::function<bool(TOpenDialog& dialog)>;
void SetFileDialogScript(FileDialogScript script);

// Renders the control as it shows and writes the picture as a PNG file; false when it cannot be written.
bool SaveControlImage(TControl* control, const String& fileName);
// Shows the form, handles what its showing queued and takes the keyboard focus away, so that its picture does
// not depend on which window the platform activated.
void ShowForCapture(TCustomForm* form);
// The platform Qt runs on ("offscreen", "xcb", "vnc").
String PlatformName();

} // namespace vcl::testing
