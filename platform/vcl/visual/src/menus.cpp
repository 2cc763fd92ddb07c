// Menu items and popup menus: the item tree (each item frees its sub-items), radio groups, the default item,
// and the popup shown as a Qt menu on a real display or answered by a test script.
#include <QAction>
#include <QMenu>

#include "Menus.hpp"
#include "VclTesting.hpp"
#include "qt_controls.h"

namespace {

// When set, it answers every popup, even on a real display.
vcl::testing::PopupScript popupScript;
// Grows with each recorded popup until ClearRecordedPopups empties it.
std::vector<vcl::testing::PopupRecord> recordedPopups;

QString MenuText(const String& caption) {
    return QString::fromStdString(caption);
}

// Builds the Qt menu of an item's visible sub-items; the chosen item is found through the action's data.
void FillMenu(QMenu* menu, TMenuItem* parent) {
    for (Integer i = 0; i < parent->Count(); ++i) {
        TMenuItem* item = parent->Items(i);
        if (!item->Visible())
            continue;
        if (item->IsLine()) {
            menu->addSeparator();
            continue;
        }
        // An item with sub-items opens them instead of being chosen, so it gets no data of its
        // own.
        if (item->Count() > 0) {
            QMenu* sub = menu->addMenu(MenuText(item->Caption()));
            sub->setEnabled(item->Enabled());
            FillMenu(sub, item);
            continue;
        }
        QAction* action = menu->addAction(MenuText(item->Caption()));
        action->setEnabled(item->Enabled());
        // A checked item must be checkable as well, or Qt would not show its mark.
        action->setCheckable(item->Checked() || item->RadioItem() || item->AutoCheck());
        action->setChecked(item->Checked());
        if (item->Default()) {
            QFont bold = action->font();
            bold.setBold(true);
            action->setFont(bold);
        }
        // Stored as void* and read back as the same type in Popup; the item has to live until the
        // menu closes.
        action->setData(QVariant::fromValue<void*>(item));
    }
}

// Describes the popup as the user would see it at its top level: hidden items are left out and
// sub-items are not entered.
vcl::testing::PopupRecord RecordOf(TPopupMenu& menu, Integer x, Integer y) {
    vcl::testing::PopupRecord record;
    record.menu = menu.Name();
    record.x = x;
    record.y = y;
    TMenuItem* items = menu.Items();
    for (Integer i = 0; i < items->Count(); ++i) {
        TMenuItem* item = items->Items(i);
        if (!item->Visible())
            continue;
        record.captions.push_back(item->Caption());
        if (item->Default())
            record.defaultCaption = item->Caption();
        if (item->Checked())
            record.checked.push_back(item->Caption());
    }
    return record;
}

} // namespace

namespace vcl::testing {

void SetPopupScript(PopupScript script) {
    popupScript = std::move(script);
}
const std::vector<PopupRecord>& RecordedPopups() {
    return recordedPopups;
}
void ClearRecordedPopups() {
    recordedPopups.clear();
}

} // namespace vcl::testing

// ---- TMenuItem ----

TMenuItem::TMenuItem(TComponent* AOwner) : TComponent(AOwner) {}

TMenuItem::~TMenuItem() {
    // Sub-items are freed first, then the item leaves its parent, so that no list keeps a pointer
    // to it.
    Clear();
    if (parent_ != nullptr)
        parent_->Remove(this);
}

TMenuItem* TMenuItem::Items(Integer index) const {
    if (index < 0 || index >= Count())
        throw EListError("Menu index out of range");
    return items_[size_t(index)];
}

Integer TMenuItem::IndexOf(TMenuItem* item) const {
    auto it = std::find(items_.begin(), items_.end(), item);
    return it == items_.end() ? -1 : Integer(it - items_.begin());
}

Integer TMenuItem::MenuIndex() const {
    return parent_ != nullptr ? parent_->IndexOf(const_cast<TMenuItem*>(this)) : -1;
}

void TMenuItem::Add(TMenuItem* item) {
    Insert(Count(), item);
}

// Takes the item into this one, which will free it later. A null item is ignored, one that already
// has a parent is refused, and an index equal to Count appends: with three items, 0 to 3 are
// valid.
void TMenuItem::Insert(Integer index, TMenuItem* item) {
    if (item == nullptr)
        return;
    if (item->parent_ != nullptr)
        throw EInvalidOperation("Menu inserted twice");
    if (index < 0 || index > Count())
        throw EListError("Menu index out of range");
    items_.insert(items_.begin() + index, item);
    item->parent_ = this;
}

void TMenuItem::Delete(Integer index) {
    TMenuItem* item = Items(index);
    // Removed before it is freed, which clears its parent_, so its destructor does not call back
    // into this list.
    Remove(item);
    delete item;
}

// Only detaches the item; freeing it becomes the caller's business. An item that is not in the
// list is ignored.
void TMenuItem::Remove(TMenuItem* item) {
    auto it = std::find(items_.begin(), items_.end(), item);
    if (it == items_.end())
        return;
    items_.erase(it);
    item->parent_ = nullptr;
}

void TMenuItem::Clear() {
    // Works from the end, so no remaining items have to be shifted.
    while (!items_.empty())
        Delete(Count() - 1);
}

// Looks only at direct sub-items, ignores case and returns the first match.
TMenuItem* TMenuItem::Find(const String& caption) const {
    for (TMenuItem* item : items_) {
        if (SameText(item->caption_, caption))
            return item;
    }
    return nullptr;
}

void TMenuItem::SetChecked(bool value) {
    checked_ = value;
    // Checking a radio item clears the other radio items with the same group index under the same
    // parent. Their flags are set directly, without going through SetChecked again. Unchecking
    // touches no sibling, so a group may have no checked item.
    if (value && radioItem_ && parent_ != nullptr) {
        for (TMenuItem* sibling : parent_->items_) {
            if (sibling != this && sibling->radioItem_ && sibling->groupIndex_ == groupIndex_)
                sibling->checked_ = false;
        }
    }
}

void TMenuItem::SetDefault(bool value) {
    // At most one sibling stays the default: all flags are cleared, this item's included, and then
    // its own is set.
    if (value && parent_ != nullptr) {
        for (TMenuItem* sibling : parent_->items_)
            sibling->default_ = false;
    }
    default_ = value;
}

void TMenuItem::Click() {
    if (!enabled_)
        return;
    // An ordinary item toggles, while a radio item always ends up checked, since a second click
    // must not leave its group empty. OnClick then sees the new state.
    if (autoCheck_)
        SetChecked(!checked_ || radioItem_);
    OnClick(this);
}

TComponent* TMenuItem::GetParentComponent() const {
    // Top-level items name the menu as their parent, because the root item that holds them is
    // internal to it.
    if (parent_ != nullptr && parent_->menu_ != nullptr)
        return parent_->menu_;
    return parent_;
}

void TMenuItem::SetParentComponent(TComponent* parent) {
    if (auto* menu = dynamic_cast<TMenu*>(parent)) {
        // The reverse of GetParentComponent: an item given a menu goes under its root item. A
        // parent that is neither a menu nor an item is ignored.
        menu->Items()->Add(this);
    } else if (auto* item = dynamic_cast<TMenuItem*>(parent)) {
        item->Add(this);
    }
}

// ---- TMenu, TPopupMenu ----

TMenu::TMenu(TComponent* AOwner) : TComponent(AOwner), items_(new TMenuItem(nullptr)) {
    // Marks the root item, which has no owner and is freed by the menu's destructor.
    // GetParentComponent recognises it by this pointer.
    items_->menu_ = this;
}

TMenu::~TMenu() {
    delete items_;
}

TPopupMenu::TPopupMenu(TComponent* AOwner) : TMenu(AOwner) {}

void TPopupMenu::Popup(Integer x, Integer y) {
    // Runs before the items are read, so the handler can still change, hide or check them.
    OnPopup(this);
    TMenuItem* chosen = nullptr;
    if (popupScript) {
        // Recorded before the script runs, so the record shows the menu as it was opened, not what
        // the choice changed.
        recordedPopups.push_back(RecordOf(*this, x, y));
        chosen = popupScript(*this, x, y);
    } else if (vcl::qt::UsingRealDisplay()) {
        QMenu menu;
        FillMenu(&menu, Items());
        // Blocks until the menu closes and returns null if nothing was chosen.
        if (QAction* action = menu.exec(QPoint(x, y)))
            chosen = static_cast<TMenuItem*>(action->data().value<void*>());
    } else {
        // With neither a script nor a real display the popup is only recorded, and nothing is
        // chosen.
        recordedPopups.push_back(RecordOf(*this, x, y));
    }
    // A script may name a hidden item, which is passed over here; a disabled one is turned away in
    // Click.
    if (chosen != nullptr && chosen->Visible())
        chosen->Click();
}

static const auto registerMenuItem = RegisterPublishedClass<TMenuItem, TComponent>("TMenuItem")
                                         .Property("Caption", &TMenuItem::SetCaption)
                                         .Property("Checked", &TMenuItem::SetChecked)
                                         .Property("RadioItem", &TMenuItem::SetRadioItem)
                                         .Property("AutoCheck", &TMenuItem::SetAutoCheck)
                                         .Property("Default", &TMenuItem::SetDefault)
                                         .Property("GroupIndex", &TMenuItem::SetGroupIndexValue)
                                         .Property("Visible", &TMenuItem::SetVisible)
                                         .Property("Enabled", &TMenuItem::SetEnabled)
                                         .Property("Hint", &TMenuItem::SetHint)
                                         .Event("OnClick", &TMenuItem::OnClick);
static const auto registerMenu = RegisterPublishedClass<TMenu, TComponent>("TMenu");
static const auto registerPopupMenu = RegisterPublishedClass<TPopupMenu, TMenu>("TPopupMenu")
                                          .Property("AutoPopup", &TPopupMenu::SetAutoPopup)
                                          .Event("OnPopup", &TPopupMenu::OnPopup);
