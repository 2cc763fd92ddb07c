// The Menus unit: menu items (with radio groups, check marks and a default item shown in bold) and popup
// menus.
#pragma once

#include <vector>

#include "Classes.hpp"

class TMenu;

class TMenuItem : public TComponent {
public:
    explicit TMenuItem(TComponent* AOwner);
    ~TMenuItem() override;

    const String& Caption() const { return caption_; }
    void SetCaption(const String& caption) { caption_ = caption; }
    bool Checked() const { return checked_; }
    // Checking a radio item unchecks the other radio items of its group among its siblings.
    void SetChecked(bool value);
    bool RadioItem() const { return radioItem_; }
    void SetRadioItem(bool value) { radioItem_ = value; }
    bool AutoCheck() const { return autoCheck_; }
    void SetAutoCheck(bool value) { autoCheck_ = value; }
    // The item a double click of the menu's owner stands for, shown in bold; one per menu level.
    bool Default() const { return default_; }
    void SetDefault(bool value);
    Byte GroupIndex() const { return groupIndex_; }
    void SetGroupIndex(Byte value) { groupIndex_ = value; }
    void SetGroupIndexValue(Integer value) { groupIndex_ = Byte(value); }
    bool Visible() const { return visible_; }
    void SetVisible(bool value) { visible_ = value; }
    bool Enabled() const { return enabled_; }
    void SetEnabled(bool value) { enabled_ = value; }
    const String& Hint() const { return hint_; }
    void SetHint(const String& hint) { hint_ = hint; }
    // A caption of "-" makes a separator line.
    bool IsLine() const { return caption_ == "-"; }

    Integer Count() const { return Integer(items_.size()); }
    TMenuItem* Items(Integer index) const;
    TMenuItem* Parent() const { return parent_; }
    Integer MenuIndex() const;
    Integer IndexOf(TMenuItem* item) const;
    void Add(TMenuItem* item);
    void Insert(Integer index, TMenuItem* item);
    // Takes the item out and frees it.
    void Delete(Integer index);
    // Takes the item out without freeing it.
    void Remove(TMenuItem* item);
    void Clear();
    TMenuItem* Find(const String& caption) const;

    // What choosing the item does: toggles AutoCheck items, then OnClick.
    virtual void Click();

    TNotifyEvent OnClick;

    TComponent* GetParentComponent() const override;
    void SetParentComponent(TComponent* parent) override;

private:
    std::vector<TMenuItem*> items_;
    TMenuItem* parent_ = nullptr;
    TMenu* menu_ = nullptr;
    String caption_;
    String hint_;
    bool checked_ = false;
    bool radioItem_ = false;
    bool autoCheck_ = false;
    bool default_ = false;
    bool visible_ = true;
    bool enabled_ = true;
    Byte groupIndex_ = 0;
    friend class TMenu;
};

class TMenu : public TComponent {
public:
    explicit TMenu(TComponent* AOwner);
    ~TMenu() override;
    TMenuItem* Items() const { return items_; }

private:
    TMenuItem* items_;
};

enum TPopupAlignment { paLeft, paRight, paCenter };

class TPopupMenu : public TMenu {
public:
    explicit TPopupMenu(TComponent* AOwner);
    bool AutoPopup() const { return autoPopup_; }
    void SetAutoPopup(bool value) { autoPopup_ = value; }
    TPopupAlignment Alignment() const { return alignment_; }
    void SetAlignment(TPopupAlignment value) { alignment_ = value; }
    TComponent* PopupComponent() const { return popupComponent_; }
    void SetPopupComponent(TComponent* component) { popupComponent_ = component; }
    // Shows the menu at a point of the screen and returns once it is closed, after the chosen item's Click.
    virtual void Popup(Integer x, Integer y);

    TNotifyEvent OnPopup;

private:
    bool autoPopup_ = true;
    TPopupAlignment alignment_ = paLeft;
    TComponent* popupComponent_ = nullptr;
};
