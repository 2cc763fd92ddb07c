// The standard controls. Labels and group boxes paint themselves; edits, memos, buttons, check boxes and
// combo boxes are Qt's own widgets, kept in step with the control's state in both directions.
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>

#include "Forms.hpp"
#include "StdCtrls.hpp"
#include "qt_controls.h"

// Implements the standard controls, which keep their own state and, apart from the self-painted
// label and group box, mirror it in a Qt widget. Setters generally store the value and then call
// SyncNativeWidget, which copies the state into the widget if there is one. The widget's signals
// bring user input back into the same fields and raise the events. The syncing_ flag marks writes
// made by the control itself, so that the signals they cause are not taken for user input. The
// static registrations at the end tie the names in form descriptions to these setters.
const TIdentTable& AlignmentIdents() {
    static const TIdentTable table = {
        {"taLeftJustify", taLeftJustify}, {"taRightJustify", taRightJustify}, {"taCenter", taCenter}};
    return table;
}

namespace {

const TIdentTable& LayoutIdents() {
    static const TIdentTable table = {{"tlTop", tlTop}, {"tlCenter", tlCenter}, {"tlBottom", tlBottom}};
    return table;
}

const TIdentTable& ScrollStyleIdents() {
    static const TIdentTable table = {
        {"ssNone", ssNone}, {"ssHorizontal", ssHorizontal}, {"ssVertical", ssVertical}, {"ssBoth", ssBoth}};
    return table;
}

const TIdentTable& ComboStyleIdents() {
    static const TIdentTable table = {{"csDropDown", csDropDown},
                                      {"csSimple", csSimple},
                                      {"csDropDownList", csDropDownList},
                                      {"csOwnerDrawFixed", csOwnerDrawFixed},
                                      {"csOwnerDrawVariable", csOwnerDrawVariable}};
    return table;
}

const TIdentTable& CheckStateIdents() {
    static const TIdentTable table = {
        {"cbUnchecked", cbUnchecked}, {"cbChecked", cbChecked}, {"cbGrayed", cbGrayed}};
    return table;
}

QString ToQString(const String& text) {
    return QString::fromStdString(text);
}

// The caption without its accelerator marks ("&Datei" shows "Datei"; "&&" is one "&").
QString WithoutAccelerator(const String& caption) {
    String shown;
    for (size_t i = 0; i < caption.size(); ++i) {
        // A lone "&" is dropped, also at the end, where the index test keeps the look-ahead inside
        // the string: "&A && B&" shows "A & B". Going byte by byte works in UTF-8, since "&"
        // cannot be part of a longer sequence.
        if (caption[i] != '&') {
            shown += caption[i];
        } else if (i + 1 < caption.size() && caption[i + 1] == '&') {
            shown += '&';
            ++i;
        }
    }
    return ToQString(shown);
}

// The accelerator as Qt writes it: Qt uses the same "&" marks as the VCL.
QString WithAccelerator(const String& caption) {
    return ToQString(caption);
}

// Looks the widget up without making it. A null result means that it does not exist yet, is gone,
// or is of another class; callers then skip it and rely on the stored fields.
template <typename W> W* WidgetOf(TControl* control) {
    TNativeWidget* native = control->NativeWidgetIfMade();
    return native != nullptr ? qobject_cast<W*>(native->widget.data()) : nullptr;
}

} // namespace

// ---- TLabel ----

TLabel::TLabel(TComponent* AOwner) : TGraphicControl(AOwner) {
    SetBounds(0, 0, 65, 17);
    SetParentColor(true);
}

void TLabel::SetAlignment(TAlignment value) {
    alignment_ = value;
    Invalidate();
}

void TLabel::SetLayout(TTextLayout value) {
    layout_ = value;
    Invalidate();
}

void TLabel::SetAutoSize(bool value) {
    autoSize_ = value;
    AdjustBounds();
}

void TLabel::SetWordWrap(bool value) {
    wordWrap_ = value;
    AdjustBounds();
    Invalidate();
}

void TLabel::SetTransparent(bool value) {
    transparent_ = value;
    Invalidate();
}

// FreeNotification asks the other control to report its end to Notification below, which clears
// the pointer before it can dangle.
void TLabel::SetFocusControl(TControl* control) {
    focusControl_ = control;
    if (control != nullptr)
        control->FreeNotification(this);
}

void TLabel::Notification(TComponent* component, TOperation operation) {
    TGraphicControl::Notification(component, operation);
    if (operation == opRemove && component == focusControl_)
        focusControl_ = nullptr;
}

void TLabel::CaptionChanged() {
    AdjustBounds();
    Invalidate();
}

void TLabel::FontChanged() {
    TGraphicControl::FontChanged();
    AdjustBounds();
}

// AdjustBounds does nothing while the form description loads, when caption and font may still
// change, so the label is sized here once loading is over.
void TLabel::Loaded() {
    TGraphicControl::Loaded();
    AdjustBounds();
}

void TLabel::AdjustBounds() {
    if (!autoSize_ || ComponentState().Contains(csLoading))
        return;
    // QFontMetrics needs the application object, and a label may be sized before there is a
    // window.
    vcl::qt::EnsureApplication();
    QFontMetrics metrics(vcl::qt::ToQFont(*Font()));
    QString text = WithoutAccelerator(Caption());
    // With wrapping, the current width is the limit and the height follows from the text; without
    // it, the large rectangle leaves the text room in both directions.
    QRect box = wordWrap_
                    ? metrics.boundingRect(QRect(0, 0, std::max(1, Width()), 10000), Qt::TextWordWrap, text)
                    : metrics.boundingRect(QRect(0, 0, 10000, 10000), 0, text);
    // The rectangle of an empty caption has no extent, so an unwrapped label keeps at least one
    // pixel of width, and the height at least one line of the font.
    Integer width = wordWrap_ ? Width() : std::max(1, box.width());
    SetBounds(Left(), Top(), width, std::max(metrics.height(), box.height()));
}

void TLabel::Paint() {
    TCanvas* canvas = Canvas();
    if (!transparent_) {
        canvas->Brush()->SetColor(EffectiveColor());
        canvas->FillRect(ClientRect());
    }
    // Alignment and wrapping come from Qt's drawText, so the painter is used directly. The target
    // has one only while a control is painting through it.
    QPainter* painter = canvas->DrawingTarget()->painter;
    if (painter == nullptr)
        return;
    painter->setFont(vcl::qt::ToQFont(*Font()));
    painter->setPen(vcl::qt::ToQColor(Enabled() ? Font()->Color() : clGrayText));
    int flags = alignment_ == taCenter         ? Qt::AlignHCenter
                : alignment_ == taRightJustify ? Qt::AlignRight
                                               : Qt::AlignLeft;
    flags |= layout_ == tlCenter ? Qt::AlignVCenter : layout_ == tlBottom ? Qt::AlignBottom : Qt::AlignTop;
    if (wordWrap_)
        flags |= Qt::TextWordWrap;
    painter->drawText(QRect(0, 0, Width(), Height()), flags, WithoutAccelerator(Caption()));
}

// ---- TEdit ----

struct TEditSignals {
    // The text comes from the widget, so it is stored without a sync back, which leaves the user's
    // cursor alone.
    static void Changed(TEdit* edit, const QString& text) {
        if (edit->syncing_)
            return;
        edit->text_ = text.toStdString();
        edit->Change();
    }
};

TEdit::TEdit(TComponent* AOwner) : TWinControl(AOwner) {
    SetBounds(0, 0, 121, 21);
    SetColor(clWindow);
    SetTabStop(true);
}

TNativeWidget* TEdit::CreateNativeWidget() {
    auto* edit = new QLineEdit;
    // textEdited is sent for user edits and not for setText. Naming the widget as context ends the
    // connection when the widget goes; the lambda itself holds a plain pointer to this control.
    QObject::connect(edit, &QLineEdit::textEdited, edit,
                     [this](const QString& text) { TEditSignals::Changed(this, text); });
    vcl::qt::ForwardMouseInput(edit, this);
    return new TNativeWidget(edit);
}

void TEdit::SyncNativeWidget() {
    TWinControl::SyncNativeWidget();
    if (auto* edit = WidgetOf<QLineEdit>(this)) {
        syncing_ = true;
        // setText moves the cursor and clears the undo history, so it is left out when the text
        // already matches.
        if (edit->text().toStdString() != text_)
            edit->setText(ToQString(text_));
        edit->setReadOnly(readOnly_);
        // A limit of 0 stands for none; 32767 is QLineEdit's own default.
        edit->setMaxLength(maxLength_ > 0 ? maxLength_ : 32767);
        syncing_ = false;
    }
}

String TEdit::GetText() const {
    return text_;
}

// Text over the limit is cut and passed in again: with a limit of 3, "Hello" becomes "Hel", which
// then fits. Setting the text already held raises no OnChange.
void TEdit::SetTextValue(const String& text) {
    if (maxLength_ > 0 && Integer(text.size()) > maxLength_) {
        SetTextValue(text.substr(0, size_t(maxLength_)));
        return;
    }
    if (text == text_)
        return;
    // The order matters: SyncNativeWidget reads text_, and an OnChange handler has to find field
    // and widget up to date.
    text_ = text;
    SyncNativeWidget();
    Change();
}

void TEdit::Change() {
    OnChange(this);
}

void TEdit::SetReadOnly(bool value) {
    readOnly_ = value;
    SyncNativeWidget();
}

void TEdit::SetMaxLength(Integer value) {
    maxLength_ = std::max(0, value);
    SyncNativeWidget();
}

void TEdit::SelectAll() {
    if (auto* edit = WidgetOf<QLineEdit>(this))
        edit->selectAll();
}

// ---- TMemo ----

TMemo::TMemo(TComponent* AOwner) : TWinControl(AOwner), lines_(std::make_unique<TStringList>()) {
    SetBounds(0, 0, 185, 89);
    SetColor(clWindow);
    SetTabStop(true);
    lines_->OnChange = TNotifyEvent(this, &TMemo::LinesChanged);
}

TMemo::~TMemo() {
    // Cuts the link first, so that the list cannot call back into a memo that is being destroyed.
    lines_->OnChange = TNotifyEvent();
}

TNativeWidget* TMemo::CreateNativeWidget() {
    auto* memo = new QPlainTextEdit;
    // textChanged is sent for setPlainText as well as for typing, hence the test of syncing_.
    // While the list is filled from the widget the flag is set, so LinesChanged neither writes the
    // text back nor raises OnChange; the event is raised once, below.
    QObject::connect(memo, &QPlainTextEdit::textChanged, memo, [this, memo] {
        if (syncing_)
            return;
        syncing_ = true;
        lines_->SetText(memo->toPlainText().toStdString());
        syncing_ = false;
        OnChange(this);
    });
    // The mouse events of a scroll area arrive at its viewport, not at the memo widget itself.
    vcl::qt::ForwardMouseInput(memo->viewport(), this);
    return new TNativeWidget(memo);
}

void TMemo::SyncNativeWidget() {
    TWinControl::SyncNativeWidget();
    if (auto* memo = WidgetOf<QPlainTextEdit>(this)) {
        syncing_ = true;
        QString text = ToQString(GetText());
        if (memo->toPlainText() != text)
            memo->setPlainText(text);
        memo->setReadOnly(readOnly_);
        memo->setLineWrapMode(wordWrap_ ? QPlainTextEdit::WidgetWidth : QPlainTextEdit::NoWrap);
        memo->setHorizontalScrollBarPolicy(scrollBars_ == ssHorizontal || scrollBars_ == ssBoth
                                               ? Qt::ScrollBarAlwaysOn
                                               : Qt::ScrollBarAlwaysOff);
        memo->setVerticalScrollBarPolicy(scrollBars_ == ssVertical || scrollBars_ == ssBoth
                                             ? Qt::ScrollBarAlwaysOn
                                             : Qt::ScrollBarAlwaysOff);
        syncing_ = false;
    }
}

String TMemo::GetText() const {
    // Lines joined by line breaks, without one after the last line (as the control shows them).
    String text;
    for (Integer i = 0; i < lines_->Count(); ++i) {
        if (i > 0)
            text += "\n";
        text += lines_->Get(i);
    }
    return text;
}

// Goes through the list, whose OnChange leads to LinesChanged; that updates the widget and raises
// the memo's own event.
void TMemo::SetTextValue(const String& text) {
    lines_->SetText(text);
}

void TMemo::LinesChanged(TObject*) {
    if (syncing_)
        return;
    SyncNativeWidget();
    OnChange(this);
}

void TMemo::SetReadOnly(bool value) {
    readOnly_ = value;
    SyncNativeWidget();
}

void TMemo::SetScrollBars(TScrollStyle value) {
    scrollBars_ = value;
    SyncNativeWidget();
}

void TMemo::SetWordWrap(bool value) {
    wordWrap_ = value;
    SyncNativeWidget();
}

// ---- buttons ----

TButtonControl::TButtonControl(TComponent* AOwner) : TWinControl(AOwner) {
    SetTabStop(true);
}

TButton::TButton(TComponent* AOwner) : TButtonControl(AOwner) {
    SetBounds(0, 0, 75, 25);
}

TNativeWidget* TButton::CreateNativeWidget() {
    auto* button = new QPushButton;
    // Qt sends clicked for mouse and keyboard alike, so both reach Click by this one connection.
    QObject::connect(button, &QPushButton::clicked, button, [this] { Click(); });
    vcl::qt::ForwardMouseInput(button, this);
    return new TNativeWidget(button);
}

void TButton::SyncNativeWidget() {
    TButtonControl::SyncNativeWidget();
    if (auto* button = WidgetOf<QPushButton>(this)) {
        button->setText(WithAccelerator(Caption()));
        button->setDefault(default_);
    }
}

void TButton::SetDefault(bool value) {
    default_ = value;
    SyncNativeWidget();
}

void TButton::Click() {
    // The form that holds the button ends its modal run with the button's result.
    if (modalResult_ != mrNone) {
        // The nearest enclosing form gets the result. It is set before the inherited Click, so a
        // handler run from there can still change it.
        for (TControl* control = Parent(); control != nullptr; control = control->Parent()) {
            if (auto* form = dynamic_cast<TCustomForm*>(control)) {
                form->SetModalResult(modalResult_);
                break;
            }
        }
    }
    TButtonControl::Click();
}

TCustomCheckBox::TCustomCheckBox(TComponent* AOwner) : TButtonControl(AOwner) {
    SetBounds(0, 0, 97, 17);
}

void TCustomCheckBox::SetChecked(bool value) {
    SetState(value ? cbChecked : cbUnchecked);
}

// Changes by code and by the user both end up here. The field is stored before the sync, and a
// state that is already held returns at once, so a repeated report raises no second Click. Loading
// a form description raises none at all.
void TCustomCheckBox::SetState(TCheckBoxState state) {
    if (state == state_)
        return;
    state_ = state;
    SyncNativeWidget();
    if (!ComponentState().Contains(csLoading))
        Click(); // the VCL raises OnClick on every change of state
}

// Takes a state reported by the widget: a user's tick arrives with syncing_ clear and goes on to
// SetState, whereas one caused by SyncNativeWidget is dropped.
void TCustomCheckBox::Toggled(TCheckBoxState state) {
    if (syncing_)
        return;
    SetState(state);
}

void TCustomCheckBox::SyncNativeWidget() {
    TButtonControl::SyncNativeWidget();
    TNativeWidget* native = NativeWidgetIfMade();
    auto* button = native != nullptr ? qobject_cast<QAbstractButton*>(native->widget.data()) : nullptr;
    if (button == nullptr)
        return;
    syncing_ = true;
    button->setText(WithAccelerator(Caption()));
    // QCheckBox alone has a third state here; another kind of button shows cbGrayed as unchecked.
    if (auto* box = qobject_cast<QCheckBox*>(button)) {
        box->setTristate(allowGrayed_);
        box->setCheckState(state_ == cbChecked  ? Qt::Checked
                           : state_ == cbGrayed ? Qt::PartiallyChecked
                                                : Qt::Unchecked);
    } else {
        button->setChecked(state_ == cbChecked);
    }
    // taLeftJustify puts the caption to the left of the mark, which a right-to-left layout gives.
    button->setLayoutDirection(alignment_ == taLeftJustify ? Qt::RightToLeft : Qt::LeftToRight);
    syncing_ = false;
}

TCheckBox::TCheckBox(TComponent* AOwner) : TCustomCheckBox(AOwner) {}

TNativeWidget* TCheckBox::CreateNativeWidget() {
    auto* box = new QCheckBox;
    QObject::connect(box, &QCheckBox::stateChanged, box, [this](int state) {
        Toggled(state == Qt::Checked ? cbChecked : state == Qt::PartiallyChecked ? cbGrayed : cbUnchecked);
    });
    vcl::qt::ForwardMouseInput(box, this);
    return new TNativeWidget(box);
}

TRadioButton::TRadioButton(TComponent* AOwner) : TCustomCheckBox(AOwner) {
    SetBounds(0, 0, 113, 17);
}

TNativeWidget* TRadioButton::CreateNativeWidget() {
    auto* radio = new QRadioButton;
    radio->setAutoExclusive(false); // the VCL's own rule below unchecks the siblings
    QObject::connect(radio, &QRadioButton::toggled, radio, [this](bool on) {
        if (on)
            Toggled(cbChecked);
    });
    vcl::qt::ForwardMouseInput(radio, this);
    return new TNativeWidget(radio);
}

// Clears the other radio buttons of the same parent before checking this one, so that the call
// does not pass through a state with two checked. Unchecking touches no sibling.
void TRadioButton::SetChecked(bool value) {
    if (value && Parent() != nullptr) {
        for (Integer i = 0; i < Parent()->ControlCount(); ++i) {
            auto* sibling = dynamic_cast<TRadioButton*>(Parent()->Controls(i));
            if (sibling != nullptr && sibling != this)
                sibling->TCustomCheckBox::SetChecked(false);
        }
    }
    TCustomCheckBox::SetChecked(value);
}

// ---- TComboBox ----

TComboBox::TComboBox(TComponent* AOwner) : TWinControl(AOwner), items_(std::make_unique<TStringList>()) {
    SetBounds(0, 0, 145, 21);
    SetColor(clWindow);
    SetTabStop(true);
    items_->OnChange = TNotifyEvent(this, &TComboBox::ItemsChanged);
}

TComboBox::~TComboBox() {
    // As in TMemo, the list must not report to a control that is being destroyed.
    items_->OnChange = TNotifyEvent();
}

TNativeWidget* TComboBox::CreateNativeWidget() {
    auto* box = new QComboBox;
    // activated is sent when the user picks an item, even the one already current, and not for
    // setCurrentIndex. Picking the same item again therefore raises OnSelect and OnChange too.
    QObject::connect(box, QOverload<int>::of(&QComboBox::activated), box,
                     [this](int index) { Selected(index); });
    vcl::qt::ForwardMouseInput(box, this);
    return new TNativeWidget(box);
}

void TComboBox::SyncNativeWidget() {
    TWinControl::SyncNativeWidget();
    auto* box = WidgetOf<QComboBox>(this);
    if (box == nullptr)
        return;
    syncing_ = true;
    // The widget is rebuilt from the stored fields. Editability comes first because setEditText
    // needs the line edit, and the text comes after the index because setCurrentIndex overwrites
    // it.
    box->setEditable(style_ == csDropDown || style_ == csSimple);
    box->clear();
    for (Integer i = 0; i < items_->Count(); ++i)
        box->addItem(ToQString(items_->Get(i)));
    box->setCurrentIndex(itemIndex_);
    if (box->isEditable())
        box->setEditText(ToQString(GetText()));
    box->setMaxVisibleItems(std::max(1, dropDownCount_));
    syncing_ = false;
}

void TComboBox::ItemsChanged(TObject*) {
    // With 3 items and index 2, deleting one leaves a count of 2; the index is then out of range
    // and becomes -1, no selection.
    if (itemIndex_ >= items_->Count())
        itemIndex_ = -1;
    SyncNativeWidget();
}

// An index outside the list means no selection and an empty text. No event is raised here;
// Selected adds those for a user's choice.
void TComboBox::SetItemIndex(Integer index) {
    if (index < -1 || index >= items_->Count())
        index = -1;
    itemIndex_ = index;
    text_ = index >= 0 ? items_->Get(index) : String();
    SyncNativeWidget();
}

void TComboBox::Selected(Integer index) {
    if (syncing_)
        return;
    SetItemIndex(index);
    OnSelect(this);
    OnChange(this);
}

void TComboBox::SetStyle(TComboBoxStyle style) {
    style_ = style;
    SyncNativeWidget();
}

String TComboBox::GetText() const {
    return text_;
}

void TComboBox::SetTextValue(const String& text) {
    text_ = text;
    // IndexOf gives -1 for text that is not in the list, so free text leaves no item selected.
    itemIndex_ = items_->IndexOf(text);
    SyncNativeWidget();
}

// ---- TGroupBox ----

TCustomGroupBox::TCustomGroupBox(TComponent* AOwner) : TCustomControl(AOwner) {
    SetBounds(0, 0, 185, 105);
}

TRect TCustomGroupBox::AlignRect() const {
    TRect rect = TCustomControl::AlignRect();
    // Leaves room for caption and frame: an area of 185 by 105 at the origin becomes (2, 15) to
    // (183, 103).
    rect.Top += 15;
    rect.Left += 2;
    rect.Right -= 2;
    rect.Bottom -= 2;
    return rect;
}

void TCustomGroupBox::Paint() {
    TCanvas* canvas = Canvas();
    canvas->Brush()->SetColor(EffectiveColor());
    canvas->FillRect(ClientRect());
    // TextHeight measures with the canvas font, so the control's font has to be assigned first.
    canvas->Font()->Assign(Font());
    Integer textHeight = canvas->TextHeight("0");
    // The frame starts at half the text height, so the caption sits across its top line: a height
    // of 13 puts that line at 6.
    TRect frame = Rect(0, textHeight / 2, Width(), Height());
    canvas->Brush()->SetColor(clBtnShadow);
    canvas->FrameRect(Rect(frame.Left, frame.Top, frame.Right - 1, frame.Bottom - 1));
    // The highlight, drawn one pixel down and to the right of the shadow, makes the frame look
    // engraved.
    canvas->Brush()->SetColor(clBtnHighlight);
    canvas->FrameRect(Rect(frame.Left + 1, frame.Top + 1, frame.Right, frame.Bottom));
    if (!Caption().empty()) {
        // Has to come after the frames: with the brush in the background colour, TextOut blanks
        // the frame line behind the caption.
        canvas->Brush()->SetColor(EffectiveColor());
        canvas->TextOut(8, 0, WithoutAccelerator(Caption()).toStdString());
    }
}

TGroupBox::TGroupBox(TComponent* AOwner) : TCustomGroupBox(AOwner) {}

// ---- published properties ----

static const auto registerLabel = RegisterPublishedClass<TLabel, TGraphicControl>("TLabel")
                                      .Property("Alignment", &TLabel::SetAlignment, AlignmentIdents())
                                      .Property("Layout", &TLabel::SetLayout, LayoutIdents())
                                      .Property("AutoSize", &TLabel::SetAutoSize)
                                      .Property("WordWrap", &TLabel::SetWordWrap)
                                      .Property("Transparent", &TLabel::SetTransparent)
                                      .Reference("FocusControl", &TLabel::SetFocusControl);
// These constants exist for their initialisers, which register the classes during static
// initialisation, each with the class it inherits properties from.
static const auto registerEdit = RegisterPublishedClass<TEdit, TWinControl>("TEdit")
                                     .Property("ReadOnly", &TEdit::SetReadOnly)
                                     .Property("MaxLength", &TEdit::SetMaxLength)
                                     .Event("OnChange", &TEdit::OnChange);
static const auto registerMemo = RegisterPublishedClass<TMemo, TWinControl>("TMemo")
                                     .Object("Lines", &TMemo::Lines)
                                     .Property("ReadOnly", &TMemo::SetReadOnly)
                                     .Property("ScrollBars", &TMemo::SetScrollBars, ScrollStyleIdents())
                                     .Property("WordWrap", &TMemo::SetWordWrap)
                                     .Event("OnChange", &TMemo::OnChange);
static const auto registerButtonControl =
    RegisterPublishedClass<TButtonControl, TWinControl>("TButtonControl");
static const auto registerButton = RegisterPublishedClass<TButton, TButtonControl>("TButton")
                                       .Property("ModalResult", &TButton::SetModalResult)
                                       .Property("Default", &TButton::SetDefault)
                                       .Property("Cancel", &TButton::SetCancel);
static const auto registerCustomCheckBox =
    RegisterPublishedClass<TCustomCheckBox, TButtonControl>("TCustomCheckBox")
        .Property("Checked", &TCustomCheckBox::SetChecked)
        .Property("State", &TCustomCheckBox::SetState, CheckStateIdents())
        .Property("AllowGrayed", &TCustomCheckBox::SetAllowGrayed)
        .Property("Alignment", &TCustomCheckBox::SetAlignment, AlignmentIdents());
static const auto registerCheckBox = RegisterPublishedClass<TCheckBox, TCustomCheckBox>("TCheckBox");
static const auto registerRadioButton = RegisterPublishedClass<TRadioButton, TCustomCheckBox>("TRadioButton");
// ItemHeight is accepted and its value dropped, so form descriptions that carry it can still be
// read.
static const auto registerComboBox = RegisterPublishedClass<TComboBox, TWinControl>("TComboBox")
                                         .Object("Items", &TComboBox::Items)
                                         .Property("ItemIndex", &TComboBox::SetItemIndex)
                                         .Property("Style", &TComboBox::SetStyle, ComboStyleIdents())
                                         .Property("DropDownCount", &TComboBox::SetDropDownCount)
                                         .Define("ItemHeight", [](TComboBox*, TReader&, const TFormValue&) {})
                                         .Event("OnChange", &TComboBox::OnChange)
                                         .Event("OnSelect", &TComboBox::OnSelect);
static const auto registerCustomGroupBox =
    RegisterPublishedClass<TCustomGroupBox, TCustomControl>("TCustomGroupBox");
static const auto registerGroupBox = RegisterPublishedClass<TGroupBox, TCustomGroupBox>("TGroupBox");
