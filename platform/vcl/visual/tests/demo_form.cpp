// The demo form's classes and descriptions.
#include "demo_form.h"

// Makes the demo form known to the form loader in two steps: first the classes, with their fields
// and the click handler bound to names, then the textual descriptions that use those names. The
// names in both parts must agree, as in OnClick = btnOkClick and the method registered under that
// name.
void RegisterDemoForm() {
    // The initialiser of a static local runs once, even with several threads calling, so later
    // calls register nothing again.
    static const bool registered = [] {
        RegisterPublishedClass<TfrDemoStrip, TFrame>("TfrDemoStrip")
            .Field("shLed", &TfrDemoStrip::shLed)
            .Field("lbName", &TfrDemoStrip::lbName);
        // bvLine and shBox appear in the description below but have no member in TfrmDemo, so no
        // field is bound for them.
        RegisterPublishedClass<TfrmDemo, TForm>("TfrmDemo")
            .Field("pnTop", &TfrmDemo::pnTop)
            .Field("lbName", &TfrmDemo::lbName)
            .Field("edName", &TfrmDemo::edName)
            .Field("chkActive", &TfrmDemo::chkActive)
            .Field("btnOk", &TfrmDemo::btnOk)
            .Field("frLeft", &TfrmDemo::frLeft)
            .Field("frRight", &TfrmDemo::frRight)
            .Method("btnOkClick", &TfrmDemo::btnOkClick);
        RegisterFormDescription(R"(object frDemoStrip: TfrDemoStrip
  Left = 0
  Top = 0
  Width = 60
  Height = 90
  Color = clBlack
  object shLed: TShape
    Left = 22
    Top = 10
    Width = 16
    Height = 16
    Brush.Color = clLime
    Pen.Color = clGray
    Shape = stCircle
  end
  object lbName: TLabel
    Left = 4
    Top = 60
    Caption = 'Strip'
    Font.Color = clWhite
    Transparent = True
  end
end
)");
        // The inline strips state only what differs from TfrDemoStrip: frLeft keeps the clLime
        // lamp and changes the caption, frRight changes both. At 60 wide, frLeft covers 8 to 68
        // and frRight starts at 72, which leaves a gap of 4.
        RegisterFormDescription(R"(object frmDemo: TfrmDemo
  Left = 40
  Top = 30
  BorderStyle = bsSingle
  Caption = 'Halyx CX 824 Demo'
  ClientWidth = 240
  ClientHeight = 180
  Color = clBtnFace
  object pnTop: TPanel
    Left = 0
    Top = 0
    Width = 240
    Height = 74
    Align = alTop
    BevelOuter = bvLowered
    object lbName: TLabel
      Left = 8
      Top = 10
      Caption = '&Name:'
      FocusControl = edName
    end
    object edName: TEdit
      Left = 60
      Top = 6
      Width = 100
      Height = 21
      Text = 'Karte 1'
    end
    object chkActive: TCheckBox
      Left = 8
      Top = 40
      Width = 80
      Height = 17
      Caption = 'Aktiv'
      Checked = True
    end
    object btnOk: TButton
      Left = 160
      Top = 38
      Width = 70
      Height = 25
      Caption = 'OK'
      ModalResult = 1
      OnClick = btnOkClick
    end
  end
  object bvLine: TBevel
    Left = 8
    Top = 80
    Width = 224
    Height = 2
    Shape = bsTopLine
  end
  inline frLeft: TfrDemoStrip
    Left = 8
    Top = 86
    inherited lbName: TLabel
      Caption = 'Links'
    end
  end
  inline frRight: TfrDemoStrip
    Left = 72
    Top = 86
    inherited shLed: TShape
      Brush.Color = clRed
    end
    inherited lbName: TLabel
      Caption = 'Rechts'
    end
  end
  object shBox: TShape
    Left = 150
    Top = 96
    Width = 80
    Height = 70
    Brush.Color = $00C08040
    Pen.Width = 2
    Shape = stEllipse
  end
end
)");
        return true;
    }();
    (void)registered;
}
