// A small form of our own for the rendering tests: a panel with a label, an edit, a check box and a button, a
// shape and a bevel, and two inline strip frames; the same form is rendered offscreen and on an X server.
#pragma once

#include "ExtCtrls.hpp"
#include "Forms.hpp"
#include "StdCtrls.hpp"

class TfrDemoStrip : public TFrame {
public:
    explicit TfrDemoStrip(TComponent* AOwner, const TCreation& creation = TCreation())
        : TFrame(AOwner, creation) {}
    TShape* shLed = nullptr;
    TLabel* lbName = nullptr;
};

class TfrmDemo : public TForm {
public:
    explicit TfrmDemo(TComponent* AOwner, const TCreation& creation = TCreation())
        : TForm(AOwner, creation) {}
    void btnOkClick(TObject*) { ++okClicks; }
    TPanel* pnTop = nullptr;
    TLabel* lbName = nullptr;
    TEdit* edName = nullptr;
    TCheckBox* chkActive = nullptr;
    TButton* btnOk = nullptr;
    TfrDemoStrip* frLeft = nullptr;
    TfrDemoStrip* frRight = nullptr;
    int okClicks = 0;
};

// Registers the two classes and their descriptions (once).
void RegisterDemoForm();
