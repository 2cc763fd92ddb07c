// TControl, TWinControl, TGraphicControl and TCustomControl: the VCL's state of a control kept here, pushed
// to its Qt widget; parents apart from owners; alignment of children; message methods by number.
#include <algorithm>

#include <QApplication>
#include <QCursor>
#include <QEnterEvent>
#include <QMouseEvent>

#include "Menus.hpp"
#include "qt_controls.h"

// Holds the state of controls in plain fields and pushes it to Qt widgets that are made on first
// demand. Setters change a field, then call SyncNativeWidget or Invalidate, and often Perform,
// which sends a message through WndProc and Dispatch to a handler found by number. A parent keeps
// its children in controls_, lays them out in AlignControls and Resize, and deletes them when it
// dies. SetParent is the way in and out of that list, and parent_ and controls_ have to agree.
// Fonts are copied down to children, while colours are looked up through the parents when needed.
const TIdentTable& AlignIdents() {
    // A function-local static is built on the first call, so registration initialisers can use the
    // table whatever order static objects are set up in, and its address stays valid.
    static const TIdentTable table = {{"alNone", alNone},    {"alTop", alTop},     {"alBottom", alBottom},
                                      {"alLeft", alLeft},    {"alRight", alRight}, {"alClient", alClient},
                                      {"alCustom", alCustom}};
    return table;
}

const TIdentTable& AnchorIdents() {
    static const TIdentTable table = {
        {"akLeft", akLeft}, {"akTop", akTop}, {"akRight", akRight}, {"akBottom", akBottom}};
    return table;
}

const TIdentTable& BevelCutIdents() {
    static const TIdentTable table = {
        {"bvNone", bvNone}, {"bvLowered", bvLowered}, {"bvRaised", bvRaised}, {"bvSpace", bvSpace}};
    return table;
}

const TIdentTable& CursorIdents() {
    static const TIdentTable table = {
        {"crDefault", crDefault},     {"crNone", crNone},           {"crArrow", crArrow},
        {"crCross", crCross},         {"crIBeam", crIBeam},         {"crSizeNESW", crSizeNESW},
        {"crSizeNS", crSizeNS},       {"crSizeNWSE", crSizeNWSE},   {"crSizeWE", crSizeWE},
        {"crUpArrow", crUpArrow},     {"crHourGlass", crHourGlass}, {"crNo", crNo},
        {"crHandPoint", crHandPoint}, {"crSizeAll", crSizeAll}};
    return table;
}

const TIdentTable& BorderStyleIdents() {
    static const TIdentTable table = {
        {"bsNone", bsNone},     {"bsSingle", bsSingle},         {"bsSizeable", bsSizeable},
        {"bsDialog", bsDialog}, {"bsToolWindow", bsToolWindow}, {"bsSizeToolWin", bsSizeToolWin}};
    return table;
}

// ---- TSizeConstraints ----

void TSizeConstraints::SetMaxHeight(Integer value) {
    maxHeight_ = std::max(0, value);
    OnChange(this);
}
void TSizeConstraints::SetMaxWidth(Integer value) {
    maxWidth_ = std::max(0, value);
    OnChange(this);
}
void TSizeConstraints::SetMinHeight(Integer value) {
    minHeight_ = std::max(0, value);
    OnChange(this);
}
void TSizeConstraints::SetMinWidth(Integer value) {
    minWidth_ = std::max(0, value);
    OnChange(this);
}

// The minimum is applied last and so wins a conflict: with a maximum of 100 and a minimum of 150,
// a width of 120 becomes 100 and then 150.
void TSizeConstraints::Apply(Integer& width, Integer& height) const {
    if (maxWidth_ > 0)
        width = std::min(width, maxWidth_);
    if (maxHeight_ > 0)
        height = std::min(height, maxHeight_);
    width = std::max(width, minWidth_);
    height = std::max(height, minHeight_);
}

// ---- TControl ----

TControl::TControl(TComponent* AOwner)
    : TComponent(AOwner), font_(std::make_unique<TFont>()),
      constraints_(std::make_unique<TSizeConstraints>()) {
    // Changes made directly on the font object reach the control through this event.
    font_->OnChange = TNotifyEvent(this, &TControl::FontChangedEvent);
}

TControl::~TControl() {
    // Leaves the parent's list first, so no layout or sync there can reach a control that is being
    // destroyed.
    if (parent_ != nullptr)
        parent_->RemoveControl(this);
    if (native_) {
        // The painted widget was made with a pointer to this control and has to drop it while
        // native_ still exists.
        if (auto* painted = dynamic_cast<vcl::qt::ControlWidget*>(native_->widget.data()))
            painted->forget();
    }
}

// Creates the widget on first use. native_ is set before the sync because SyncNativeWidget does
// nothing without it, and because parent and child ask for each other's widgets while syncing; a
// second request must find the one just made.
TNativeWidget* TControl::NativeWidget() {
    if (!native_) {
        vcl::qt::EnsureApplication();
        native_.reset(CreateNativeWidget());
        SyncNativeWidget();
    }
    return native_.get();
}

TNativeWidget* TControl::CreateNativeWidget() {
    return new TNativeWidget(new vcl::qt::ControlWidget(this));
}

TCanvas* TControl::ControlCanvas() {
    if (!canvas_)
        canvas_ = std::make_unique<TCanvas>();
    return canvas_.get();
}

// Pushes the whole stored state to the widget, so a setter can change its field and call this. It
// does nothing before the widget exists or after Qt has deleted it.
void TControl::SyncNativeWidget() {
    if (!native_ || !native_->widget)
        return;
    QWidget* widget = native_->widget;
    QWidget* container = nullptr;
    if (parent_ != nullptr)
        container = parent_->NativeWidget()->container;
    // QWidget::setParent hides the widget, so it is called just for a real change and before
    // setVisible below.
    if (widget->parentWidget() != container)
        widget->setParent(container);
    widget->setGeometry(left_, top_, std::max(0, width_), std::max(0, height_));
    widget->setEnabled(enabled_);
    widget->setFont(vcl::qt::ToQFont(*font_));
    widget->setCursor(vcl::qt::CursorShapeOf(cursor_));
    widget->setToolTip(showHint_ ? QString::fromStdString(hint_) : QString());
    // A widget without a parent would open as a window of its own, so here it stays hidden.
    widget->setVisible(visible_ && parent_ != nullptr);
    widget->update();
}

void TControl::SetParent(TWinControl* parent) {
    if (parent == parent_)
        return;
    if (parent == this)
        throw EInvalidOperation("A control cannot have itself as its parent");
    // RemoveControl clears parent_ and InsertControl sets it again, so the two calls below already
    // see the new parent. With nullptr the control ends up detached and its widget hidden.
    if (parent_ != nullptr)
        parent_->RemoveControl(this);
    if (parent != nullptr)
        parent->InsertControl(this);
    UpdateParentValues();
    SyncNativeWidget();
}

TComponent* TControl::GetParentComponent() const {
    return parent_;
}

// A parent that is not a TWinControl cannot hold controls and is ignored.
void TControl::SetParentComponent(TComponent* parent) {
    if (auto* windowed = dynamic_cast<TWinControl*>(parent))
        SetParent(windowed);
}

void TControl::SetBounds(Integer left, Integer top, Integer width, Integer height) {
    // Constraints come first so that the comparison below uses the size that will really be
    // stored. An unchanged result returns early, without a sync or a layout.
    constraints_->Apply(width, height);
    bool resized = width != width_ || height != height_;
    bool moved = left != left_ || top != top_;
    if (!resized && !moved)
        return;
    left_ = left;
    top_ = top;
    width_ = width;
    height_ = height;
    if (parent_ != nullptr) {
        // Records the distance to the parent's right and bottom edges for TWinControl::Resize. In
        // a parent 300 wide, a control at left 200 with width 80 stores 300 - 280 = 20.
        anchorRight_ = parent_->ClientWidth() - (left_ + width_);
        anchorBottom_ = parent_->ClientHeight() - (top_ + height_);
    }
    SyncNativeWidget();
    // The parent may lay out again here and call SetBounds on this control a second time; Resize
    // follows, and only for a changed size.
    if (parent_ != nullptr)
        parent_->ChildBoundsChanged(this);
    if (resized)
        Resize();
}

void TControl::SetClientWidth(Integer value) {
    // Keeps the difference between outer and client size: with width 120 and client width 112,
    // asking for 200 sets the width to 208.
    SetWidth(value + (width_ - ClientWidth()));
}
void TControl::SetClientHeight(Integer value) {
    SetHeight(value + (height_ - ClientHeight()));
}

// Adds up positions through the parents; a control without a parent counts its own Left and Top as
// screen coordinates. A panel at (10, 20) in a form at (100, 50) gives (110, 70).
TPoint TControl::ClientOrigin() const {
    if (parent_ == nullptr)
        return Point(left_, top_);
    TPoint origin = parent_->ClientOrigin();
    return Point(origin.X + left_, origin.Y + top_);
}

TPoint TControl::ClientToScreen(const TPoint& point) const {
    TPoint origin = ClientOrigin();
    return Point(origin.X + point.X, origin.Y + point.Y);
}

TPoint TControl::ScreenToClient(const TPoint& point) const {
    TPoint origin = ClientOrigin();
    return Point(point.X - origin.X, point.Y - origin.Y);
}

void TControl::SetVisible(bool visible) {
    if (visible == visible_)
        return;
    visible_ = visible;
    SyncNativeWidget();
    Perform(CM_VISIBLECHANGED, visible, 0);
    // AlignControls skips hidden children, so an aligned control that appears or disappears makes
    // its siblings give up or take over the space.
    if (parent_ != nullptr)
        parent_->ChildBoundsChanged(this);
}

// Every control up the chain must be visible, and the topmost one must have a widget that Qt
// reports as visible.
bool TControl::Showing() const {
    if (!visible_)
        return false;
    if (parent_ == nullptr)
        return native_ && native_->widget && native_->widget->isVisible();
    return parent_->Showing();
}

void TControl::SetEnabled(bool enabled) {
    if (enabled == enabled_)
        return;
    enabled_ = enabled;
    SyncNativeWidget();
    Perform(CM_ENABLEDCHANGED, 0, 0);
    Invalidate();
}

void TControl::SetAlign(TAlign align) {
    if (align == align_)
        return;
    align_ = align;
    // Laid out from the parent, since siblings share the space. Changing to alNone leaves this
    // control at its present bounds.
    if (parent_ != nullptr)
        parent_->AlignControls();
}

// Stores the set without moving anything; the parent's next Resize applies it, using the edge
// distances already recorded.
void TControl::SetAnchors(TAnchors anchors) {
    anchors_ = anchors;
}

void TControl::SetColor(TColor color) {
    color_ = color;
    // A colour of its own ends following the parent; SetParentColor(true) takes that up again.
    parentColor_ = false;
    Perform(CM_COLORCHANGED, 0, 0);
    Invalidate();
    if (auto* windowed = dynamic_cast<TWinControl*>(this)) {
        // Children hold no copy of this colour; the call makes them repaint, and EffectiveColor
        // then finds the new value.
        for (Integer i = 0; i < windowed->ControlCount(); ++i)
            windowed->Controls(i)->UpdateParentValues();
    }
}

void TControl::SetParentColor(bool value) {
    parentColor_ = value;
    UpdateParentValues();
    Invalidate();
}

// Turning it on copies the parent's font at once; turning it off leaves the current font in place.
void TControl::SetParentFont(bool value) {
    parentFont_ = value;
    UpdateParentValues();
}

// Climbs until a control does not follow its parent or has none, and returns that control's own
// colour.
TColor TControl::EffectiveColor() const {
    if (parentColor_ && parent_ != nullptr)
        return parent_->EffectiveColor();
    return color_;
}

void TControl::UpdateParentValues() {
    if (parent_ == nullptr)
        return;
    if (parentFont_) {
        // Assign fires the font's OnChange, and FontChangedEvent would take that for a font set on
        // this control and clear parentFont_. The flag marks the change as inherited.
        takingParentFont_ = true;
        font_->Assign(parent_->Font());
        takingParentFont_ = false;
    }
    Invalidate();
}

void TControl::FontChangedEvent(TObject*) {
    // A font of its own: the control no longer follows its parent's.
    if (!takingParentFont_)
        parentFont_ = false;
    FontChanged();
}

void TControl::FontChanged() {
    if (native_ && native_->widget)
        native_->widget->setFont(vcl::qt::ToQFont(*font_));
    Perform(CM_FONTCHANGED, 0, 0);
    Invalidate();
    if (auto* windowed = dynamic_cast<TWinControl*>(this)) {
        // Children with parentFont_ copy the new font, and their own FontChanged carries it
        // further down. A child with its own font keeps it and stops the chain there.
        for (Integer i = 0; i < windowed->ControlCount(); ++i)
            windowed->Controls(i)->UpdateParentValues();
    }
}

void TControl::SetCursor(TCursor cursor) {
    cursor_ = cursor;
    if (native_ && native_->widget)
        native_->widget->setCursor(vcl::qt::CursorShapeOf(cursor));
}

void TControl::SetHint(const String& hint) {
    hint_ = hint;
    SyncNativeWidget();
}

void TControl::SetCaption(const String& caption) {
    if (caption == caption_)
        return;
    caption_ = caption;
    // Message handlers hear of the new text before the virtual CaptionChanged, which TTabSheet for
    // one overrides to rename its tab.
    Perform(CM_TEXTCHANGED, 0, 0);
    CaptionChanged();
}

void TControl::SetPopupMenu(TPopupMenu* menu) {
    popupMenu_ = menu;
    if (menu != nullptr)
        menu->FreeNotification(this);
}

void TControl::Notification(TComponent* component, TOperation operation) {
    TComponent::Notification(component, operation);
    if (operation == opRemove && component == popupMenu_)
        popupMenu_ = nullptr;
}

// Schedules a repaint in Qt's event loop, where several requests may merge into one; Update paints
// at once.
void TControl::Invalidate() {
    if (native_ && native_->widget)
        native_->widget->update();
}

void TControl::Update() {
    if (native_ && native_->widget && native_->widget->isVisible())
        native_->widget->repaint();
}

void TControl::Repaint() {
    Invalidate();
    Update();
}

// The end of controls_ is the front of the stack, matching raise() on the widget. The same list
// sets the order in AlignControls, so the next layout may place equally aligned siblings
// differently.
void TControl::BringToFront() {
    if (parent_ != nullptr) {
        auto& siblings = parent_->controls_;
        // find must succeed here: a control with a parent_ is in that parent's controls_, a rule
        // InsertControl and RemoveControl keep together.
        siblings.erase(std::find(siblings.begin(), siblings.end(), this));
        siblings.push_back(this);
    }
    if (native_ && native_->widget)
        native_->widget->raise();
}

void TControl::SendToBack() {
    if (parent_ != nullptr) {
        auto& siblings = parent_->controls_;
        siblings.erase(std::find(siblings.begin(), siblings.end(), this));
        siblings.insert(siblings.begin(), this);
    }
    if (native_ && native_->widget)
        native_->widget->lower();
}

// Sends a message straight to this control, without a queue, and returns the Result the handler
// left, or 0 if nothing set it.
LRESULT TControl::Perform(UINT msg, WPARAM wParam, LPARAM lParam) {
    TMessage message{msg, wParam, lParam, 0};
    WndProc(message);
    return message.Result;
}

void TControl::WndProc(TMessage& message) {
    Dispatch(message);
}

// Looks up a handler by message number in the class information. A class without such information,
// or without a handler for this number, falls through to DefaultHandler.
void TControl::Dispatch(TMessage& message) {
    const TClassInfo* info = ClassInfoOf(this);
    const TMessageHandler* handler = info != nullptr ? info->FindMessageHandler(message.Msg) : nullptr;
    if (handler != nullptr) {
        handler->Handle(this, &message);
    } else {
        DefaultHandler(message);
    }
}

// End of the chain for unhandled messages; Result stays as the sender set it.
void TControl::DefaultHandler(TMessage&) {}

void TControl::Click() {
    OnClick(this);
}
void TControl::DblClick() {
    OnDblClick(this);
}

void TControl::MouseDown(TMouseButton button, TShiftState shift, Integer x, Integer y) {
    OnMouseDown(this, button, shift, x, y);
}

void TControl::MouseMove(TShiftState shift, Integer x, Integer y) {
    OnMouseMove(this, shift, x, y);
}

void TControl::MouseUp(TMouseButton button, TShiftState shift, Integer x, Integer y) {
    OnMouseUp(this, button, shift, x, y);
}

void TControl::MouseEnter() {
    // Message handlers run before the user's event, here and in MouseLeave.
    Perform(CM_MOUSEENTER, 0, 0);
    OnMouseEnter(this);
}

void TControl::MouseLeave() {
    Perform(CM_MOUSELEAVE, 0, 0);
    OnMouseLeave(this);
}

void TControl::PaintControl(TCanvas* canvas) {
    // A control that is not opaque leaves the canvas as it is, so what lies behind it stays
    // visible.
    if (!Opaque())
        return;
    canvas->Brush()->SetColor(EffectiveColor());
    canvas->FillRect(ClientRect());
}

void TControl::Resize() {
    OnResize(this);
}

// Takes the parent's font and pushes the state once more, now that loading has set the properties.
void TControl::Loaded() {
    TComponent::Loaded();
    UpdateParentValues();
    SyncNativeWidget();
}

// ---- TWinControl ----

TWinControl::TWinControl(TComponent* AOwner) : TControl(AOwner) {}

TWinControl::~TWinControl() {
    // Done first, while the children still exist.
    DestroyHandle();
    // Children go with their parent, whoever owns them; each leaves its owner's list as it goes.
    while (!controls_.empty()) {
        TControl* child = controls_.back();
        // Taking the child out before deleting it leaves its parent_ null, so ~TControl does not
        // call back into this half-destroyed parent. It also shortens the list, which ends the
        // loop.
        RemoveControl(child);
        delete child;
    }
}

TControl* TWinControl::Controls(Integer index) const {
    if (index < 0 || index >= ControlCount())
        throw EListError("List index out of bounds (" + std::to_string(index) + ")");
    return controls_[size_t(index)];
}

// Does not take the control out of a former parent; SetParent does that beforehand. It also leaves
// the font and the widget to SetParent.
void TWinControl::InsertControl(TControl* control) {
    if (control->parent_ == this)
        return;
    // Stops cycles, which would make the walks through parents and children endless. If A contains
    // B, inserting A into B finds B inside A and throws.
    if (auto* windowed = dynamic_cast<TWinControl*>(control);
        windowed != nullptr && windowed->ContainsControl(this))
        throw EInvalidOperation("A control cannot be its own parent's parent");
    controls_.push_back(control);
    control->parent_ = this;
    // Starting distances for anchoring, measured against the client area at this moment.
    control->anchorRight_ = ClientWidth() - (control->left_ + control->width_);
    control->anchorBottom_ = ClientHeight() - (control->top_ + control->height_);
    if (control->align_ != alNone)
        AlignControls();
}

// A control that is not a child here is ignored, so a repeated call does no harm.
void TWinControl::RemoveControl(TControl* control) {
    auto it = std::find(controls_.begin(), controls_.end(), control);
    if (it == controls_.end())
        return;
    controls_.erase(it);
    control->parent_ = nullptr;
    if (control->native_ && control->native_->widget) {
        // Qt deletes child widgets with their parent widget, so this one is detached to live on
        // with its control.
        control->native_->widget->hide();
        control->native_->widget->setParent(nullptr);
    }
    // The remaining aligned children close the gap.
    if (control->align_ != alNone)
        AlignControls();
}

// Searches children at every depth; a control does not count as containing itself.
bool TWinControl::ContainsControl(TControl* control) const {
    for (TControl* child : controls_) {
        if (child == control)
            return true;
        if (auto* windowed = dynamic_cast<TWinControl*>(child);
            windowed != nullptr && windowed->ContainsControl(control))
            return true;
    }
    return false;
}

void TWinControl::SetBevelOuter(TBevelCut value) {
    bevelOuter_ = value;
    // Bevels and borders change the rectangle from AlignRect, so aligned children have to move,
    // here and in the three setters below.
    AlignControls();
    Invalidate();
}
void TWinControl::SetBevelInner(TBevelCut value) {
    bevelInner_ = value;
    AlignControls();
    Invalidate();
}
void TWinControl::SetBevelWidth(Integer value) {
    bevelWidth_ = std::max(1, value);
    AlignControls();
    Invalidate();
}
void TWinControl::SetBorderWidth(Integer value) {
    borderWidth_ = std::max(0, value);
    AlignControls();
    Invalidate();
}

// One hidden or disabled control anywhere up the chain is enough to refuse the focus.
bool TWinControl::CanFocus() const {
    for (const TControl* control = this; control != nullptr; control = control->Parent()) {
        if (!control->Visible() || !control->Enabled())
            return false;
    }
    return true;
}

void TWinControl::SetFocus() {
    if (!CanFocus())
        throw EInvalidOperation("Cannot focus a disabled or invisible window");
    // Makes the widget if it does not exist yet, unlike Focused, which just looks at one already
    // made.
    NativeWidget()->widget->setFocus(Qt::OtherFocusReason);
}

bool TWinControl::Focused() const {
    TNativeWidget* native = NativeWidgetIfMade();
    return native != nullptr && native->widget && native->widget->hasFocus();
}

// The key is handed on by reference, so a handler that changes it also changes what the caller
// sees.
void TWinControl::KeyDown(Word& key, TShiftState shift) {
    OnKeyDown(this, key, shift);
}

void TWinControl::KeyUp(Word& key, TShiftState shift) {
    OnKeyUp(this, key, shift);
}

void TWinControl::KeyPress(char& key) {
    OnKeyPress(this, key);
}

// The space left for aligned children. With a border of 2, a bevel width of 1 and both bevels on,
// the inset is 4, and a client area of 100 by 60 gives (4, 4, 96, 56).
TRect TWinControl::AlignRect() const {
    Integer inset = borderWidth_;
    if (bevelOuter_ != bvNone)
        inset += bevelWidth_;
    if (bevelInner_ != bvNone)
        inset += bevelWidth_;
    return Rect(inset, inset, ClientWidth() - inset, ClientHeight() - inset);
}

void TWinControl::EnableAlign() {
    // Calls are counted, so nested blocks lay out once, when the last one ends. A surplus call at
    // 0 is ignored.
    if (alignDisabled_ > 0 && --alignDisabled_ == 0)
        AlignControls();
}

void TWinControl::AlignControls() {
    // aligning_ stops the recursion in which SetBounds reports back through ChildBoundsChanged and
    // starts another layout.
    if (aligning_ || alignDisabled_ > 0 || ComponentState().Contains(csLoading))
        return;
    aligning_ = true;
    TRect space = AlignRect();
    // Passes run in a fixed order, each taking its strip from what is left; within a pass
    // controls_ gives the order. In 200 by 100 without insets, a top child 20 high leaves 80, a
    // left child 50 wide gets (0, 20) at 50 by 80, and a client child gets (50, 20) at 150 by 80.
    // alNone and alCustom have no pass.
    for (TAlign pass : {alTop, alBottom, alLeft, alRight, alClient}) {
        for (TControl* child : controls_) {
            if (child->align_ != pass || !child->visible_)
                continue;
            switch (pass) {
            case alTop:
                child->SetBounds(space.Left, space.Top, space.Width(), child->height_);
                // Uses the height after SetBounds, because constraints may have changed it.
                space.Top += child->height_;
                break;
            case alBottom:
                child->SetBounds(space.Left, space.Bottom - child->height_, space.Width(), child->height_);
                space.Bottom -= child->height_;
                break;
            case alLeft:
                child->SetBounds(space.Left, space.Top, child->width_, space.Height());
                space.Left += child->width_;
                break;
            case alRight:
                child->SetBounds(space.Right - child->width_, space.Top, child->width_, space.Height());
                space.Right -= child->width_;
                break;
            // alClient takes the remaining space without reducing it, so several such children get
            // the same rectangle on top of each other.
            default:
                child->SetBounds(space.Left, space.Top, space.Width(), space.Height());
                break;
            }
        }
    }
    aligning_ = false;
}

// A child without alignment takes no space from its siblings and needs no new layout.
void TWinControl::ChildBoundsChanged(TControl* child) {
    if (child->align_ != alNone && !aligning_)
        AlignControls();
}

void TWinControl::Resize() {
    // Children anchored to the right or bottom keep their distance to that edge.
    for (TControl* child : controls_) {
        if (child->align_ != alNone)
            continue;
        Integer left = child->left_, top = child->top_, width = child->width_, height = child->height_;
        if (child->anchors_.Contains(akRight)) {
            // Say the client width grows from 300 to 400 for a child at left 200, width 80,
            // distance 20: the right edge becomes 380. With akRight alone left moves to 300; with
            // akLeft as well, left stays and the width grows to 180.
            Integer right = ClientWidth() - child->anchorRight_;
            if (child->anchors_.Contains(akLeft)) {
                width = right - left;
            } else {
                left = right - width;
            }
        }
        if (child->anchors_.Contains(akBottom)) {
            Integer bottom = ClientHeight() - child->anchorBottom_;
            if (child->anchors_.Contains(akTop)) {
                height = bottom - top;
            } else {
                top = bottom - height;
            }
        }
        // SetBounds records new distances from the size it really set. If a maximum width of 100
        // cuts the 180 above, it would store 100 instead of 20, and the child would lose its edge
        // on later resizes, so the old distances are put back.
        Integer keepRight = child->anchorRight_, keepBottom = child->anchorBottom_;
        child->SetBounds(left, top, width, height);
        child->anchorRight_ = keepRight;
        child->anchorBottom_ = keepBottom;
    }
    // Aligned children follow, and OnResize fires last, when the children are in place.
    AlignControls();
    TControl::Resize();
}

void TWinControl::Loaded() {
    TControl::Loaded();
    // AlignControls returns early while csLoading is set, so the layout put off during loading is
    // made up here, after the inherited Loaded.
    AlignControls();
}

void TWinControl::SyncNativeWidget() {
    TControl::SyncNativeWidget();
    // Children get their widgets with their parent's (a child's own sync places it in this one).
    for (TControl* child : controls_) {
        if (child->native_) {
            // An existing widget has to be synced here; NativeWidget() syncs just the ones it
            // creates. Either way the call goes on down the tree, so syncing a container reaches
            // all its descendants.
            child->SyncNativeWidget();
        } else {
            child->NativeWidget();
        }
    }
}

// Draws outer bevel, border gap and inner bevel, shrinking rect as it goes so the caller gets the
// inside back. With bevels of 1 and a border of 2, (0, 0, 100, 60) becomes (1, 1, 99, 59), (3, 3,
// 97, 57) and (4, 4, 96, 56), which agrees with AlignRect.
void TWinControl::PaintBevels(TCanvas* canvas, TRect& rect) const {
    auto frame = [&](TBevelCut cut) {
        if (cut == bvNone)
            return;
        // Lowered has the shadow at top left and the highlight at bottom right; raised is the
        // reverse. bvSpace takes the same room but is drawn in the control's own colour.
        TColor topLeft = cut == bvLowered ? clBtnShadow : clBtnHighlight;
        TColor bottomRight = cut == bvLowered ? clBtnHighlight : clBtnShadow;
        if (cut == bvSpace)
            topLeft = bottomRight = EffectiveColor();
        // One ring for each pixel of bevel width, each one pixel further in.
        for (Integer i = 0; i < bevelWidth_; ++i) {
            canvas->Pen()->SetColor(topLeft);
            canvas->MoveTo(rect.Left, rect.Bottom - 1);
            canvas->LineTo(rect.Left, rect.Top);
            canvas->LineTo(rect.Right - 1, rect.Top);
            canvas->Pen()->SetColor(bottomRight);
            canvas->LineTo(rect.Right - 1, rect.Bottom - 1);
            canvas->LineTo(rect.Left, rect.Bottom - 1);
            rect = Rect(rect.Left + 1, rect.Top + 1, rect.Right - 1, rect.Bottom - 1);
        }
    };
    frame(bevelOuter_);
    rect = Rect(rect.Left + borderWidth_, rect.Top + borderWidth_, rect.Right - borderWidth_,
                rect.Bottom - borderWidth_);
    frame(bevelInner_);
}

// Fills the background without asking Opaque(), unlike TControl's version, and then draws the
// bevels over it.
void TWinControl::PaintControl(TCanvas* canvas) {
    canvas->Brush()->SetColor(EffectiveColor());
    canvas->FillRect(ClientRect());
    TRect rect = ClientRect();
    PaintBevels(canvas, rect);
}

// ---- TGraphicControl, TCustomControl ----

TGraphicControl::TGraphicControl(TComponent* AOwner) : TControl(AOwner) {}

// Replaces the background fill entirely: what appears is up to Paint().
void TGraphicControl::PaintControl(TCanvas*) {
    Paint();
}

TCustomControl::TCustomControl(TComponent* AOwner) : TWinControl(AOwner) {}

void TCustomControl::PaintControl(TCanvas*) {
    Paint();
}

void TCustomControl::Paint() {
    // The qualified call matters: a plain PaintControl would come back to TCustomControl's
    // version, which calls Paint() again without end.
    TWinControl::PaintControl(Canvas());
}

// ---- screen position ----

TPoint MousePosition() {
    QPoint position = QCursor::pos();
    return Point(position.x(), position.y());
}

// Finds the control at a screen position by climbing from the Qt widget there. Widgets that are
// not ControlWidgets, such as a page control's tab bar, lead to the one around them. Returns
// nullptr if the climb finds none.
TControl* FindDragTarget(const TPoint& position, bool allowDisabled) {
    vcl::qt::EnsureApplication();
    for (QWidget* widget = QApplication::widgetAt(position.X, position.Y); widget != nullptr;
         widget = widget->parentWidget()) {
        if (auto* painted = dynamic_cast<vcl::qt::ControlWidget*>(widget);
            painted != nullptr && painted->control()) {
            // A disabled control is passed over unless allowed, and the search goes on with its
            // parents.
            if (allowDisabled || painted->control()->Enabled())
                return painted->control();
        }
    }
    return nullptr;
}

// ---- published properties ----

static const auto registerControl = RegisterPublishedClass<TControl, TComponent>("TControl")
                                        .Property("Left", &TControl::SetLeft)
                                        .Property("Top", &TControl::SetTop)
                                        .Property("Width", &TControl::SetWidth)
                                        .Property("Height", &TControl::SetHeight)
                                        .Property("ClientWidth", &TControl::SetClientWidth)
                                        .Property("ClientHeight", &TControl::SetClientHeight)
                                        .Property("Visible", &TControl::SetVisible)
                                        .Property("Enabled", &TControl::SetEnabled)
                                        .Property("Align", &TControl::SetAlign, AlignIdents())
                                        .Property("Anchors", &TControl::SetAnchors, AnchorIdents())
                                        .Property("Color", &TControl::SetColor, &ColorIdents())
                                        .Property("ParentColor", &TControl::SetParentColor)
                                        .Object("Font", &TControl::Font)
                                        .Property("ParentFont", &TControl::SetParentFont)
                                        .Property("Cursor", &TControl::SetCursor, &CursorIdents())
                                        .Property("Hint", &TControl::SetHint)
                                        .Property("ShowHint", &TControl::SetShowHint)
                                        .Property("Caption", &TControl::SetCaption)
                                        .Property("Text", &TControl::SetText)
                                        .Reference("PopupMenu", &TControl::SetPopupMenu)
                                        .Object("Constraints", &TControl::Constraints)
                                        .Event("OnClick", &TControl::OnClick)
                                        .Event("OnDblClick", &TControl::OnDblClick)
                                        .Event("OnMouseDown", &TControl::OnMouseDown)
                                        .Event("OnMouseMove", &TControl::OnMouseMove)
                                        .Event("OnMouseUp", &TControl::OnMouseUp)
                                        .Event("OnMouseEnter", &TControl::OnMouseEnter)
                                        .Event("OnMouseLeave", &TControl::OnMouseLeave)
                                        .Event("OnResize", &TControl::OnResize);

// Names TControl as its base, so just the additions of windowed controls are listed here.
static const auto registerWinControl =
    RegisterPublishedClass<TWinControl, TControl>("TWinControl")
        .Property("BevelOuter", &TWinControl::SetBevelOuter, BevelCutIdents())
        .Property("BevelInner", &TWinControl::SetBevelInner, BevelCutIdents())
        .Property("BevelWidth", &TWinControl::SetBevelWidth)
        .Property("BorderWidth", &TWinControl::SetBorderWidth)
        .Property("TabOrder", &TWinControl::SetTabOrder)
        .Property("TabStop", &TWinControl::SetTabStop)
        .Property("DoubleBuffered", &TWinControl::SetDoubleBuffered)
        .Event("OnEnter", &TWinControl::OnEnter)
        .Event("OnExit", &TWinControl::OnExit)
        .Event("OnKeyDown", &TWinControl::OnKeyDown)
        .Event("OnKeyUp", &TWinControl::OnKeyUp)
        .Event("OnKeyPress", &TWinControl::OnKeyPress);
static const auto registerGraphicControl =
    RegisterPublishedClass<TGraphicControl, TControl>("TGraphicControl");
static const auto registerCustomControl =
    RegisterPublishedClass<TCustomControl, TWinControl>("TCustomControl");

// TControl publishes its font as an object, so the font's own properties are registered
// separately. Pitch is accepted by name but its value is discarded.
static const auto registerFont = RegisterPublishedClass<TFont, TPersistent>("TFont")
                                     .Property("Name", &TFont::SetName)
                                     .Property("Size", &TFont::SetSize)
                                     .Property("Height", &TFont::SetHeight)
                                     .Property("Color", &TFont::SetColor, &ColorIdents())
                                     .Property("Style", &TFont::SetStyle, FontStyleIdents())
                                     .Define("Charset",
                                             [](TFont* font, TReader& reader, const TFormValue& value) {
                                                 // Lets a stored charset be given by name;
                                                 // ReadInteger turns it into its number through this
                                                 // table.
                                                 static const TIdentTable charsets = {{"ANSI_CHARSET", 0},
                                                                                      {"DEFAULT_CHARSET", 1},
                                                                                      {"SYMBOL_CHARSET", 2},
                                                                                      {"OEM_CHARSET", 255}};
                                                 font->SetCharset(reader.ReadInteger(value, &charsets));
                                             })
                                     .Define("Pitch", [](TFont*, TReader&, const TFormValue&) {});
// Loaded values go through the setters and are therefore clamped to 0 or more.
static const auto registerConstraints =
    RegisterPublishedClass<TSizeConstraints, TPersistent>("TSizeConstraints")
        .Property("MaxHeight", &TSizeConstraints::SetMaxHeight)
        .Property("MaxWidth", &TSizeConstraints::SetMaxWidth)
        .Property("MinHeight", &TSizeConstraints::SetMinHeight)
        .Property("MinWidth", &TSizeConstraints::SetMinWidth);
