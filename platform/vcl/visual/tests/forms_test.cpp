// Forms and controls on the offscreen platform: a described form with inline frames renders as its golden
// picture (saved into the test output), children go with their parent whoever owns them, aligned children
// share the client area, a popup menu is driven by a test script, the application's loop re-enters safely.
#include <gtest/gtest.h>

#include "../src/qt_controls.h"
#include "ComCtrls.hpp"
#include "Menus.hpp"
#include "VclTesting.hpp"
#include "demo_form.h"
#include "golden_image.h"
#include "jpeg.hpp"

#include <QCoreApplication>
#include <QKeyEvent>

namespace {

class FormsTest : public ::testing::Test {
protected:
    void SetUp() override {
        RegisterDemoForm();
        Application->Initialize();
        ASSERT_EQ(vcl::testing::PlatformName(), "offscreen");
    }
};

TEST_F(FormsTest, DescribedFormWithInlineFramesRendersAsItsGoldenPicture) {
    std::unique_ptr<TfrmDemo> form(new TfrmDemo(nullptr));
    ASSERT_NE(form->frRight, nullptr);
    EXPECT_EQ(form->ClientWidth(), 240);
    EXPECT_EQ(form->Width(), 240 + 2 * 3); // a single border of 3 pixels each side
    EXPECT_EQ(form->pnTop->Width(), 240);  // aligned to the top over the whole client width
    EXPECT_EQ(form->frLeft->lbName->Caption(), "Links");
    EXPECT_EQ(form->frRight->shLed->Brush()->Color(), clRed);
    EXPECT_EQ(form->frLeft->shLed->Brush()->Color(), clLime);
    EXPECT_EQ(form->lbName->FocusControl(), form->edName);
    EXPECT_TRUE(form->chkActive->Checked());
    EXPECT_EQ(form->edName->Text(), "Karte 1");
    vcl::testing::ShowForCapture(form.get());
    QImage picture = vcl::qt::GrabControl(form.get());
    ASSERT_TRUE(vcl::testing::SaveControlImage(form.get(), vcl_test::OutputPath("demo-form-offscreen.png")));
    EXPECT_TRUE(vcl_test::MatchesGolden(picture, "demo_form.png"));

    form->btnOk->Click();
    EXPECT_EQ(form->okClicks, 1);
    EXPECT_EQ(form->ModalResult(), mrOk);
}

TEST_F(FormsTest, ControlsParentedToAnotherOwnersControlGoWithEitherEnd) {
    // Owner first: the control leaves the parent's list of children.
    {
        TForm host(nullptr);
        auto* owner = new TComponent(nullptr);
        auto* panel = new TPanel(owner);
        panel->SetParent(&host);
        auto* label = new TLabel(owner);
        label->SetParent(panel);
        EXPECT_EQ(host.ControlCount(), 1);
        delete owner;
        EXPECT_EQ(host.ControlCount(), 0);
    }
    // Parent first: the children go with it and leave their owner's list.
    {
        TComponent owner(nullptr);
        auto* host = new TForm(nullptr);
        auto* panel = new TPanel(host);
        panel->SetParent(host);
        auto* label = new TLabel(&owner);
        label->SetName("lbElsewhere");
        label->SetParent(panel);
        auto* edit = new TEdit(&owner);
        edit->SetParent(panel);
        edit->NativeWidget(); // with its widget made, which goes with it
        EXPECT_EQ(owner.ComponentCount(), 2);
        delete host;
        EXPECT_EQ(owner.ComponentCount(), 0);
        EXPECT_EQ(owner.FindComponent("lbElsewhere"), nullptr);
    }
    // A control cannot become its own parent's parent.
    TPanel outer(nullptr), inner(nullptr);
    inner.SetParent(&outer);
    EXPECT_THROW(outer.SetParent(&inner), EInvalidOperation);
    inner.SetParent(nullptr);
}

TEST_F(FormsTest, AlignedChildrenShareTheClientAreaInTheirOrder) {
    TForm form(nullptr);
    form.SetBorderStyle(bsNone);
    form.SetBounds(0, 0, 200, 100);
    auto make = [&](TAlign align, Integer size) {
        auto* panel = new TPanel(&form);
        panel->SetBounds(0, 0, size, size);
        panel->SetParent(&form);
        panel->SetAlign(align);
        return panel;
    };
    TPanel* top = make(alTop, 20);
    TPanel* client = make(alClient, 5);
    TPanel* left = make(alLeft, 30);
    TPanel* bottom = make(alBottom, 10);
    EXPECT_EQ(top->BoundsRect(), Rect(0, 0, 200, 20));
    EXPECT_EQ(bottom->BoundsRect(), Rect(0, 90, 200, 100));
    EXPECT_EQ(left->BoundsRect(), Rect(0, 20, 30, 90));
    EXPECT_EQ(client->BoundsRect(), Rect(30, 20, 200, 90));
    form.SetWidth(300);
    EXPECT_EQ(client->BoundsRect(), Rect(30, 20, 300, 90));
    bottom->SetVisible(false);
    EXPECT_EQ(client->BoundsRect(), Rect(30, 20, 300, 100));
    // A child anchored right keeps its distance to the right edge.
    auto* corner = new TButton(&form);
    corner->SetParent(&form);
    corner->SetBounds(250, 40, 40, 20);
    corner->SetAnchors(TAnchors{akTop, akRight});
    form.SetWidth(320);
    EXPECT_EQ(corner->Left(), 270);
}

class TfrmMenuHost : public TForm {
public:
    explicit TfrmMenuHost(TComponent* AOwner, const TCreation& creation = TCreation())
        : TForm(AOwner, creation) {}
    void mnClick(TObject* sender) { clicked.push_back(static_cast<TMenuItem*>(sender)->Name()); }
    TPopupMenu* popMain = nullptr;
    std::vector<String> clicked;
};

TEST_F(FormsTest, PopupMenuDrivenByATestScript) {
    static const bool registered = [] {
        RegisterPublishedClass<TfrmMenuHost, TForm>("TfrmMenuHost")
            .Field("popMain", &TfrmMenuHost::popMain)
            .Method("mnClick", &TfrmMenuHost::mnClick);
        RegisterFormDescription(R"(object frmMenuHost: TfrmMenuHost
  object popMain: TPopupMenu
    AutoPopup = False
    object mnMixer: TMenuItem
      Caption = 'Mixer'
      Default = True
      OnClick = mnClick
    end
    object mnLine: TMenuItem
      Caption = '-'
    end
    object mnRate44: TMenuItem
      Caption = '44,1 kHz'
      RadioItem = True
      GroupIndex = 1
      Checked = True
      OnClick = mnClick
    end
    object mnRate48: TMenuItem
      Caption = '48 kHz'
      RadioItem = True
      GroupIndex = 1
      OnClick = mnClick
    end
    object mnHidden: TMenuItem
      Caption = 'Versteckt'
      Visible = False
    end
    object mnEnd: TMenuItem
      Caption = 'Beenden'
      OnClick = mnClick
    end
  end
end
)");
        return true;
    }();
    ASSERT_TRUE(registered);
    std::unique_ptr<TfrmMenuHost> host(new TfrmMenuHost(nullptr));
    ASSERT_NE(host->popMain, nullptr);
    TMenuItem* items = host->popMain->Items();
    ASSERT_EQ(items->Count(), 6);

    // The script picks "48 kHz", checks it (unchecking its group) and then ends the program from the menu.
    vcl::testing::ClearRecordedPopups();
    std::vector<String> answers = {"48 kHz", "Beenden"};
    size_t next = 0;
    vcl::testing::SetPopupScript([&](TPopupMenu& menu, Integer, Integer) -> TMenuItem* {
        TMenuItem* item = menu.Items()->Find(answers.at(next++));
        if (item != nullptr && item->RadioItem())
            item->SetChecked(true);
        return item;
    });
    host->popMain->Popup(100, 200);
    host->popMain->Popup(110, 210);
    vcl::testing::SetPopupScript(nullptr);

    EXPECT_EQ(host->clicked, (std::vector<String>{"mnRate48", "mnEnd"}));
    const auto& popups = vcl::testing::RecordedPopups();
    ASSERT_EQ(popups.size(), 2u);
    EXPECT_EQ(popups[0].menu, "popMain");
    EXPECT_EQ(popups[0].x, 100);
    EXPECT_EQ(popups[0].captions, (std::vector<String>{"Mixer", "-", "44,1 kHz", "48 kHz", "Beenden"}));
    EXPECT_EQ(popups[0].defaultCaption, "Mixer");
    EXPECT_EQ(popups[0].checked, (std::vector<String>{"44,1 kHz"}));
    EXPECT_EQ(popups[1].checked, (std::vector<String>{"48 kHz"}));

    // Items built at run time: inserted, deleted, and freed with their parent item.
    auto* extra = new TMenuItem(host.get());
    extra->SetCaption("Einstellungen");
    items->Insert(1, extra);
    EXPECT_EQ(items->IndexOf(extra), 1);
    EXPECT_EQ(extra->MenuIndex(), 1);
    items->Delete(1);
    EXPECT_EQ(items->Count(), 6);
    EXPECT_EQ(host->FindComponent(""), nullptr);
}

TEST_F(FormsTest, ProcessMessagesReentersFromAHandlerAndReleaseFreesLater) {
    std::vector<int> order;
    Application->Defer([&] {
        order.push_back(1);
        Application->Defer([&] { order.push_back(3); });
        Application->ProcessMessages(); // runs the work queued meanwhile, inside this one
        order.push_back(2);
    });
    Application->ProcessMessages();
    EXPECT_EQ(order, (std::vector<int>{1, 3, 2}));

    auto* owner = new TComponent(nullptr);
    auto* form = new TForm(owner);
    form->Release();
    EXPECT_EQ(owner->ComponentCount(), 1);
    Application->ProcessMessages();
    EXPECT_EQ(owner->ComponentCount(), 0);
    // A released form that its owner frees first is not freed twice.
    auto* second = new TForm(owner);
    second->Release();
    delete owner;
    Application->ProcessMessages();
}

class TfrmPages : public TForm {
public:
    explicit TfrmPages(TComponent* AOwner, const TCreation& creation = TCreation())
        : TForm(AOwner, creation) {}
    void pcChange(TObject*) { ++changes; }
    void pcChanging(TObject*, bool& allow) { allow = allowChange; }
    TPageControl* pcMain = nullptr;
    TTabSheet* tabA = nullptr;
    TTabSheet* tabB = nullptr;
    TTabSheet* tabC = nullptr;
    TProgressBar* pbUpload = nullptr;
    int changes = 0;
    bool allowChange = true;
};

TEST_F(FormsTest, PageControlShowsItsActiveSheetAndAsksBeforeTheUserChangesIt) {
    static const bool registered = [] {
        RegisterPublishedClass<TfrmPages, TForm>("TfrmPages")
            .Field("pcMain", &TfrmPages::pcMain)
            .Field("tabA", &TfrmPages::tabA)
            .Field("tabB", &TfrmPages::tabB)
            .Field("tabC", &TfrmPages::tabC)
            .Field("pbUpload", &TfrmPages::pbUpload)
            .Method("pcChange", &TfrmPages::pcChange)
            .Method("pcChanging", &TfrmPages::pcChanging);
        RegisterFormDescription(R"(object frmPages: TfrmPages
  ClientWidth = 300
  ClientHeight = 200
  object pcMain: TPageControl
    Left = 0
    Top = 0
    Width = 300
    Height = 200
    ActivePage = tabB
    OnChange = pcChange
    OnChanging = pcChanging
    object tabA: TTabSheet
      Caption = 'Treiber'
    end
    object tabB: TTabSheet
      Caption = 'Latenz'
      object pbUpload: TProgressBar
        Left = 8
        Top = 8
        Max = 100
        Position = 140
      end
    end
    object tabC: TTabSheet
      Caption = 'PCI'
      TabVisible = False
    end
  end
end
)");
        return true;
    }();
    ASSERT_TRUE(registered);
    std::unique_ptr<TfrmPages> form(new TfrmPages(nullptr));
    TPageControl* pages = form->pcMain;
    ASSERT_EQ(pages->PageCount(), 3);
    EXPECT_EQ(pages->ActivePage(), form->tabB);
    EXPECT_TRUE(form->tabB->Visible());
    EXPECT_FALSE(form->tabA->Visible());
    EXPECT_EQ(form->tabC->TabIndex(), -1);
    EXPECT_EQ(form->tabB->TabIndex(), 1);
    EXPECT_EQ(form->pbUpload->Position(), 100); // held at Max
    EXPECT_EQ(form->tabB->BoundsRect(), pages->AlignRect());

    // A page with a hidden tab cannot be shown; code changes raise no event.
    pages->SetActivePage(form->tabC);
    EXPECT_EQ(pages->ActivePage(), form->tabB);
    pages->SetActivePageIndex(0);
    EXPECT_EQ(pages->ActivePage(), form->tabA);
    EXPECT_EQ(form->changes, 0);
    // The user's choice: OnChanging may refuse it, else OnChange follows.
    form->allowChange = false;
    pages->TabClicked(1);
    EXPECT_EQ(pages->ActivePage(), form->tabA);
    form->allowChange = true;
    pages->TabClicked(1);
    EXPECT_EQ(pages->ActivePage(), form->tabB);
    EXPECT_EQ(form->changes, 1);
    // Hiding the shown page's tab shows the next visible page.
    form->tabC->SetTabVisible(true);
    form->tabB->SetTabVisible(false);
    EXPECT_EQ(pages->ActivePage(), form->tabA);
    delete form->tabA; // a sheet freed by its owner leaves its page control
    EXPECT_EQ(pages->PageCount(), 2);
    EXPECT_EQ(pages->ActivePage(), form->tabC);
    vcl::testing::ShowForCapture(form.get());
}

class TfrmArtwork : public TForm {
public:
    explicit TfrmArtwork(TComponent* AOwner, const TCreation& creation = TCreation())
        : TForm(AOwner, creation) {}
    TImage* imgDial = nullptr;
};

// The description comes from a .dfm file compiled into this test (vcl_add_form_descriptions), with its
// picture in the Data of the image, as vcl-picture-data prints it.
TEST_F(FormsTest, EmbeddedDescriptionCarriesItsJpegPicture) {
    static const bool registered = [] {
        RegisterPublishedClass<TfrmArtwork, TForm>("TfrmArtwork").Field("imgDial", &TfrmArtwork::imgDial);
        return true;
    }();
    ASSERT_TRUE(registered);
    std::unique_ptr<TfrmArtwork> form(new TfrmArtwork(nullptr));
    ASSERT_NE(form->imgDial, nullptr);
    auto* jpeg = dynamic_cast<TJPEGImage*>(form->imgDial->Picture()->Graphic());
    ASSERT_NE(jpeg, nullptr);
    EXPECT_EQ(form->imgDial->Width(), 96); // AutoSize takes the picture's size
    EXPECT_EQ(form->imgDial->Height(), 64);
    EXPECT_TRUE(vcl_test::MatchesGolden(jpeg->Image()->image, "dial.png", 96, 3.0));
}

struct TKeyLog : TObject {
    void FormKeyDown(TObject*, Word& key, TShiftState) {
        formKeys.push_back(key);
        if (key == 0x1B)
            key = 0; // the form takes Escape
    }
    void EditKeyDown(TObject*, Word& key, TShiftState shift) {
        editKeys.push_back(key);
        shiftSeen = shift.Contains(ssShift);
    }
    void EditKeyPress(TObject*, char& key) {
        typed += key;
        if (key == 'x')
            key = 0; // refused: the edit never sees it
    }
    std::vector<Word> formKeys, editKeys;
    String typed;
    bool shiftSeen = false;
};

TEST_F(FormsTest, KeysReachTheFocusedControlAfterThePreviewingForm) {
    TForm form(nullptr);
    auto* edit = new TEdit(&form);
    edit->SetParent(&form);
    TKeyLog log;
    form.OnKeyDown = TKeyEvent(&log, &TKeyLog::FormKeyDown);
    edit->OnKeyDown = TKeyEvent(&log, &TKeyLog::EditKeyDown);
    edit->OnKeyPress = TKeyPressEvent(&log, &TKeyLog::EditKeyPress);
    QWidget* widget = edit->NativeWidget()->widget;
    auto press = [&](int key, const QString& text, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        QKeyEvent event(QEvent::KeyPress, key, modifiers, text);
        QCoreApplication::sendEvent(widget, &event);
    };
    press(Qt::Key_3, "3");
    press(Qt::Key_X, "x");
    press(Qt::Key_Return, "\r", Qt::ShiftModifier);
    EXPECT_EQ(log.editKeys, (std::vector<Word>{'3', 'X', 0x0D}));
    EXPECT_TRUE(log.shiftSeen);
    EXPECT_TRUE(log.formKeys.empty()); // without KeyPreview the form sees nothing
    EXPECT_EQ(log.typed, "3x\r");
    EXPECT_EQ(edit->Text(), "3"); // the refused "x" never reached the edit
    form.SetKeyPreview(true);
    press(Qt::Key_Escape, "\x1b");
    press(Qt::Key_Left, "");
    EXPECT_EQ(log.formKeys, (std::vector<Word>{0x1B, 0x25}));
    EXPECT_EQ(log.editKeys.back(), 0x25); // Escape was taken by the form
    EXPECT_EQ(log.editKeys.size(), 4u);
}

} // namespace
