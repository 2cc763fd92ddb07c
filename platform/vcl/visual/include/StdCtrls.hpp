// The StdCtrls unit: labels, edits, memos, buttons, check boxes, radio buttons, combo boxes and group boxes.
#pragma once

#include <memory>

#include "Controls.hpp"

enum TAlignment { taLeftJustify, taRightJustify, taCenter };
enum TTextLayout { tlTop, tlCenter, tlBottom };
// As in the VCL, cbGrayed is a third state beside on and off, so code that must tell it from
// cbUnchecked has to look at State() and not at Checked().
enum TCheckBoxState { cbUnchecked, cbChecked, cbGrayed };
enum TComboBoxStyle { csDropDown, csSimple, csDropDownList, csOwnerDrawFixed, csOwnerDrawVariable };
enum TScrollStyle { ssNone, ssHorizontal, ssVertical, ssBoth };

const TIdentTable& AlignmentIdents();

// The label paints itself through Paint and has no native widget override here, unlike the edits,
// buttons and combo boxes below. Its appearance therefore depends on the Changed overrides and
// setters below and not on a SyncNativeWidget step.
class TLabel : public TGraphicControl {
public:
    explicit TLabel(TComponent* AOwner);
    TAlignment Alignment() const { return alignment_; }
    void SetAlignment(TAlignment value);
    TTextLayout Layout() const { return layout_; }
    void SetLayout(TTextLayout value);
    bool AutoSize() const { return autoSize_; }
    void SetAutoSize(bool value);
    bool WordWrap() const { return wordWrap_; }
    void SetWordWrap(bool value);
    bool Transparent() const { return transparent_; }
    void SetTransparent(bool value);
    // The control its accelerator key focuses: any control (a windowed one takes the focus).
    TControl* FocusControl() const { return focusControl_; }
    void SetFocusControl(TControl* control);
    // The exact inverse of transparent_, so a new label reports itself as opaque.
    bool Opaque() const override { return !transparent_; }

protected:
    void Paint() override;
    void CaptionChanged() override;
    void FontChanged() override;
    void Loaded() override;
    // focusControl_ is a raw pointer to a control the label does not own. In the VCL, Notification
    // is how a component hears that another one is being removed, which is the moment such a
    // pointer must not outlive.
    void Notification(TComponent* component, TOperation operation) override;

private:
    void AdjustBounds();
    TAlignment alignment_ = taLeftJustify;
    TTextLayout layout_ = tlTop;
    bool autoSize_ = true;
    bool wordWrap_ = false;
    bool transparent_ = false;
    TControl* focusControl_ = nullptr;
};

class TEdit : public TWinControl {
public:
    explicit TEdit(TComponent* AOwner);
    bool ReadOnly() const { return readOnly_; }
    void SetReadOnly(bool value);
    Integer MaxLength() const { return maxLength_; }
    void SetMaxLength(Integer value);
    void SelectAll();

    TNotifyEvent OnChange;

    void SyncNativeWidget() override;

protected:
    TNativeWidget* CreateNativeWidget() override;
    String GetText() const override;
    void SetTextValue(const String& text) override;
    virtual void Change();

private:
    // The friend can reach the private text and flags as well as the protected Change().
    friend struct TEditSignals;
    String text_;
    bool readOnly_ = false;
    // Zero, the start value, means no limit in the VCL's convention.
    Integer maxLength_ = 0;
    bool syncing_ = false;
};

class TMemo : public TWinControl {
public:
    explicit TMemo(TComponent* AOwner);
    ~TMemo() override;
    // The memo keeps ownership through lines_: callers edit the list but must not free it, and the
    // pointer is valid only as long as the memo lives.
    TStrings* Lines() const { return lines_.get(); }
    bool ReadOnly() const { return readOnly_; }
    void SetReadOnly(bool value);
    TScrollStyle ScrollBars() const { return scrollBars_; }
    void SetScrollBars(TScrollStyle value);
    bool WordWrap() const { return wordWrap_; }
    void SetWordWrap(bool value);

    TNotifyEvent OnChange;

    void SyncNativeWidget() override;

protected:
    TNativeWidget* CreateNativeWidget() override;
    String GetText() const override;
    void SetTextValue(const String& text) override;

private:
    // Takes the sender as its argument, the shape in which notify events such as OnChange are
    // called.
    void LinesChanged(TObject*);
    std::unique_ptr<TStringList> lines_;
    bool readOnly_ = false;
    TScrollStyle scrollBars_ = ssNone;
    bool wordWrap_ = true;
    bool syncing_ = false;
};

class TButtonControl : public TWinControl {
public:
    explicit TButtonControl(TComponent* AOwner);
};

class TButton : public TButtonControl {
public:
    explicit TButton(TComponent* AOwner);
    // Closing the form that holds the button with this result when it is clicked (mrNone: no).
    Integer ModalResult() const { return modalResult_; }
    // Only stores the value; the result matters when the button is clicked.
    void SetModalResult(Integer value) { modalResult_ = value; }
    bool Default() const { return default_; }
    void SetDefault(bool value);
    bool Cancel() const { return cancel_; }
    // Unlike SetDefault, which has a body of its own elsewhere, this only records the flag.
    void SetCancel(bool value) { cancel_ = value; }
    void Click() override;

    void SyncNativeWidget() override;

protected:
    TNativeWidget* CreateNativeWidget() override;

private:
    // Zero is mrNone, so a new button does not close its form.
    Integer modalResult_ = 0;
    bool default_ = false;
    bool cancel_ = false;
};

// State and SyncNativeWidget are shared here, while CreateNativeWidget is overridden separately by
// TCheckBox and TRadioButton. A change to the shared synchronization must therefore suit both
// kinds of widget.
class TCustomCheckBox : public TButtonControl {
public:
    explicit TCustomCheckBox(TComponent* AOwner);
    // A grayed box gives false here, the same as an unchecked one.
    bool Checked() const { return state_ == cbChecked; }
    // Virtual so that a radio button can add its own rule for its siblings. SetState is not
    // virtual, so a call to it does not dispatch to the radio button's override.
    virtual void SetChecked(bool value);
    TCheckBoxState State() const { return state_; }
    void SetState(TCheckBoxState state);
    bool AllowGrayed() const { return allowGrayed_; }
    void SetAllowGrayed(bool value) { allowGrayed_ = value; }
    TAlignment Alignment() const { return alignment_; }
    void SetAlignment(TAlignment value) { alignment_ = value; }
    // Called by the rendering layer when the user toggles the box.
    void Toggled(TCheckBoxState state);

    void SyncNativeWidget() override;

private:
    TCheckBoxState state_ = cbUnchecked;
    bool allowGrayed_ = false;
    // For a check box the VCL reads this as the side of the caption: taRightJustify puts the text
    // to the right of the box.
    TAlignment alignment_ = taRightJustify;
    bool syncing_ = false;
};

class TCheckBox : public TCustomCheckBox {
public:
    explicit TCheckBox(TComponent* AOwner);

protected:
    TNativeWidget* CreateNativeWidget() override;
};

// A radio button: checking one unchecks the other radio buttons of the same parent.
class TRadioButton : public TCustomCheckBox {
public:
    explicit TRadioButton(TComponent* AOwner);
    void SetChecked(bool value) override;

protected:
    TNativeWidget* CreateNativeWidget() override;
};

// The combo box holds its list, the chosen index and the text as separate state, since in an
// editable style the text need not equal any item.
class TComboBox : public TWinControl {
public:
    explicit TComboBox(TComponent* AOwner);
    ~TComboBox() override;
    // Owned by the combo box, as Lines() is by the memo; callers must not free it.
    TStrings* Items() const { return items_.get(); }
    Integer ItemIndex() const { return itemIndex_; }
    void SetItemIndex(Integer index);
    TComboBoxStyle Style() const { return style_; }
    void SetStyle(TComboBoxStyle style);
    Integer DropDownCount() const { return dropDownCount_; }
    void SetDropDownCount(Integer value) { dropDownCount_ = value; }
    // Reads items_ without a check, so the list has to exist for as long as the combo box can be
    // used.
    Integer ItemCount() const { return items_->Count(); }

    TNotifyEvent OnChange;
    TNotifyEvent OnSelect;

    // Called by the rendering layer when the user picks an item.
    void Selected(Integer index);

    void SyncNativeWidget() override;

protected:
    TNativeWidget* CreateNativeWidget() override;
    String GetText() const override;
    void SetTextValue(const String& text) override;

private:
    void ItemsChanged(TObject*);
    std::unique_ptr<TStringList> items_;
    // -1 stands for no chosen item; the first item has index 0.
    Integer itemIndex_ = -1;
    TComboBoxStyle style_ = csDropDown;
    Integer dropDownCount_ = 8;
    String text_;
    bool syncing_ = false;
};

// A group box draws its own frame in Paint and declares no native widget here. AlignRect lets it
// give an area for aligned children that differs from the base class's.
class TCustomGroupBox : public TCustomControl {
public:
    explicit TCustomGroupBox(TComponent* AOwner);
    TRect AlignRect() const override;

protected:
    void Paint() override;
};

class TGroupBox : public TCustomGroupBox {
public:
    explicit TGroupBox(TComponent* AOwner);
};
