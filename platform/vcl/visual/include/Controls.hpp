// The Controls unit: TControl (bounds, visibility, alignment, colour, font, mouse events, message methods by
// number and Perform), TWinControl (the parent of other controls, apart from their ownership),
// TGraphicControl and TCustomControl (controls that paint themselves on a canvas) and the size constraints of
// forms.
#pragma once

#include <memory>
#include <vector>

#include "Classes.hpp"
#include "Graphics.hpp"
#include "Messages.hpp"
#include "Types.hpp"

enum TAlign { alNone, alTop, alBottom, alLeft, alRight, alClient, alCustom };
enum TAnchorKind { akLeft, akTop, akRight, akBottom };
using TAnchors = Set<TAnchorKind>;
enum TMouseButton { mbLeft, mbRight, mbMiddle };
enum TShiftStateFlag { ssShift, ssAlt, ssCtrl, ssLeft, ssRight, ssMiddle, ssDouble };
using TShiftState = Set<TShiftStateFlag>;
enum TBevelCut { bvNone, bvLowered, bvRaised, bvSpace };
enum TBorderStyle { bsNone, bsSingle, bsSizeable, bsDialog, bsToolWindow, bsSizeToolWin };

using TCursor = Integer;
constexpr TCursor crDefault = 0, crNone = -1, crArrow = -2, crCross = -3, crIBeam = -4, crSizeNESW = -6,
                  crSizeNS = -7, crSizeNWSE = -8, crSizeWE = -9, crUpArrow = -10, crHourGlass = -11,
                  crNo = -18, crHandPoint = -21, crSizeAll = -22;

using TMouseEvent =
    Closure<void(TObject* Sender, TMouseButton Button, TShiftState Shift, Integer X, Integer Y)>;
using TMouseMoveEvent = Closure<void(TObject* Sender, TShiftState Shift, Integer X, Integer Y)>;
using TKeyEvent = Closure<void(TObject* Sender, Word& Key, TShiftState Shift)>;
using TKeyPressEvent = Closure<void(TObject* Sender, char& Key)>;

const TIdentTable& AlignIdents();
const TIdentTable& AnchorIdents();
const TIdentTable& BevelCutIdents();
const TIdentTable& CursorIdents();
const TIdentTable& BorderStyleIdents();

class TSizeConstraints : public TPersistent {
public:
    Integer MaxHeight() const { return maxHeight_; }
    Integer MaxWidth() const { return maxWidth_; }
    Integer MinHeight() const { return minHeight_; }
    Integer MinWidth() const { return minWidth_; }
    void SetMaxHeight(Integer value);
    void SetMaxWidth(Integer value);
    void SetMinHeight(Integer value);
    void SetMinWidth(Integer value);
    // The size within the limits (0: no limit).
    void Apply(Integer& width, Integer& height) const;

    TNotifyEvent OnChange;

private:
    Integer maxHeight_ = 0, maxWidth_ = 0, minHeight_ = 0, minWidth_ = 0;
};

class TWinControl;
class TPopupMenu;
struct TNativeWidget; // the control's widget, kept by the rendering layer

class TControl : public TComponent {
public:
    explicit TControl(TComponent* AOwner);
    ~TControl() override;

    TWinControl* Parent() const { return parent_; }
    virtual void SetParent(TWinControl* parent);

    Integer Left() const { return left_; }
    Integer Top() const { return top_; }
    Integer Width() const { return width_; }
    Integer Height() const { return height_; }
    void SetLeft(Integer value) { SetBounds(value, top_, width_, height_); }
    void SetTop(Integer value) { SetBounds(left_, value, width_, height_); }
    void SetWidth(Integer value) { SetBounds(left_, top_, value, height_); }
    void SetHeight(Integer value) { SetBounds(left_, top_, width_, value); }
    virtual void SetBounds(Integer left, Integer top, Integer width, Integer height);
    TRect BoundsRect() const { return Bounds(left_, top_, width_, height_); }
    virtual Integer ClientWidth() const { return width_; }
    virtual Integer ClientHeight() const { return height_; }
    virtual void SetClientWidth(Integer value);
    virtual void SetClientHeight(Integer value);
    TRect ClientRect() const { return Rect(0, 0, ClientWidth(), ClientHeight()); }
    TPoint ClientToScreen(const TPoint& point) const;
    TPoint ScreenToClient(const TPoint& point) const;
    // The client area's origin within the parent's client area, on the screen when there is no parent.
    virtual TPoint ClientOrigin() const;

    bool Visible() const { return visible_; }
    virtual void SetVisible(bool visible);
    void Show() { SetVisible(true); }
    void Hide() { SetVisible(false); }
    // Visible, and so are all its parents up to a shown form.
    bool Showing() const;
    bool Enabled() const { return enabled_; }
    virtual void SetEnabled(bool enabled);
    TAlign Align() const { return align_; }
    void SetAlign(TAlign align);
    TAnchors Anchors() const { return anchors_; }
    void SetAnchors(TAnchors anchors);

    TColor Color() const { return color_; }
    void SetColor(TColor color);
    bool ParentColor() const { return parentColor_; }
    void SetParentColor(bool value);
    TFont* Font() const { return font_.get(); }
    void SetFont(TFont* font) { font_->Assign(font); }
    bool ParentFont() const { return parentFont_; }
    void SetParentFont(bool value);
    TCursor Cursor() const { return cursor_; }
    void SetCursor(TCursor cursor);
    const String& Hint() const { return hint_; }
    void SetHint(const String& hint);
    bool ShowHint() const { return showHint_; }
    void SetShowHint(bool value) { showHint_ = value; }
    const String& Caption() const { return caption_; }
    void SetCaption(const String& caption);
    String Text() const { return GetText(); }
    void SetText(const String& text) { SetTextValue(text); }
    TPopupMenu* PopupMenu() const { return popupMenu_; }
    void SetPopupMenu(TPopupMenu* menu);
    TSizeConstraints* Constraints() const { return constraints_.get(); }

    virtual void Invalidate();
    virtual void Update();
    void Repaint();
    void Refresh() { Repaint(); }
    void BringToFront();
    void SendToBack();

    // Sends a message to the control at once, through its WndProc and message methods.
    LRESULT Perform(UINT msg, WPARAM wParam, LPARAM lParam);
    virtual void WndProc(TMessage& message);
    // Runs the message method registered for the message's number (the most derived class's first), else
    // DefaultHandler.
    void Dispatch(TMessage& message);
    virtual void DefaultHandler(TMessage& message);

    TComponent* GetParentComponent() const override;
    void SetParentComponent(TComponent* parent) override;

    TNotifyEvent OnClick;
    TNotifyEvent OnDblClick;
    TMouseEvent OnMouseDown;
    TMouseMoveEvent OnMouseMove;
    TMouseEvent OnMouseUp;
    TNotifyEvent OnMouseEnter;
    TNotifyEvent OnMouseLeave;
    TNotifyEvent OnResize;

    // The rendering layer's side of the control; made when first needed.
    TNativeWidget* NativeWidget();
    TNativeWidget* NativeWidgetIfMade() const { return native_.get(); }
    // Called by the rendering layer for input and painting.
    virtual void Click();
    virtual void DblClick();
    virtual void MouseDown(TMouseButton button, TShiftState shift, Integer x, Integer y);
    virtual void MouseMove(TShiftState shift, Integer x, Integer y);
    virtual void MouseUp(TMouseButton button, TShiftState shift, Integer x, Integer y);
    virtual void MouseEnter();
    virtual void MouseLeave();
    // Paints the control on canvas, which the rendering layer binds to the control's widget while it paints.
    virtual void PaintControl(TCanvas* canvas);
    TCanvas* ControlCanvas();
    // The colour the control's background shows (its own, or its parent's while ParentColor).
    TColor EffectiveColor() const;
    // Whether the control fills its background (controls that let their parent show through do not).
    virtual bool Opaque() const { return false; }

    // Pushes the control's state (bounds, visibility, caption, colour, font) to its widget.
    virtual void SyncNativeWidget();

protected:
    virtual TNativeWidget* CreateNativeWidget();
    virtual String GetText() const { return caption_; }
    virtual void SetTextValue(const String& text) { SetCaption(text); }
    virtual void CaptionChanged() { Invalidate(); }
    virtual void FontChanged();
    virtual void Resize();
    void Loaded() override;
    void Notification(TComponent* component, TOperation operation) override;
    void FontChangedEvent(TObject*);

    friend class TWinControl;

private:
    void UpdateParentValues();

    TWinControl* parent_ = nullptr;
    Integer left_ = 0, top_ = 0, width_ = 0, height_ = 0;
    bool visible_ = true;
    bool enabled_ = true;
    TAlign align_ = alNone;
    TAnchors anchors_ = TAnchors{akLeft, akTop};
    TColor color_ = clBtnFace;
    bool parentColor_ = false;
    std::unique_ptr<TFont> font_;
    bool parentFont_ = true;
    TCursor cursor_ = crDefault;
    String hint_;
    bool showHint_ = false;
    String caption_;
    TPopupMenu* popupMenu_ = nullptr;
    std::unique_ptr<TSizeConstraints> constraints_;
    std::unique_ptr<TNativeWidget> native_;
    std::unique_ptr<TCanvas> canvas_;
    bool inside_ = false;
    bool takingParentFont_ = false;
    // Distances kept to the parent's right and bottom edge by akRight and akBottom.
    Integer anchorRight_ = 0, anchorBottom_ = 0;
    friend struct TNativeWidget;
};

class TWinControl : public TControl {
public:
    explicit TWinControl(TComponent* AOwner);
    ~TWinControl() override;

    Integer ControlCount() const { return Integer(controls_.size()); }
    TControl* Controls(Integer index) const;
    void InsertControl(TControl* control);
    void RemoveControl(TControl* control);
    bool ContainsControl(TControl* control) const;

    // The control's window on the platform, made on first use (the parent's first); its class is named by
    // the control's class and its text is the caption, so FindWindow finds a form by both. Messages posted or
    // sent to it reach WndProc on the thread that made it.
    HWND Handle();
    bool HandleAllocated() const { return handle_ != nullptr; }
    // Called by the window procedure when the platform destroyed the window.
    void HandleDestroyed() { handle_ = nullptr; }
    void DefaultHandler(TMessage& message) override;

    TBevelCut BevelOuter() const { return bevelOuter_; }
    TBevelCut BevelInner() const { return bevelInner_; }
    Integer BevelWidth() const { return bevelWidth_; }
    Integer BorderWidth() const { return borderWidth_; }
    void SetBevelOuter(TBevelCut value);
    void SetBevelInner(TBevelCut value);
    void SetBevelWidth(Integer value);
    void SetBorderWidth(Integer value);

    Integer TabOrder() const { return tabOrder_; }
    void SetTabOrder(Integer value) { tabOrder_ = value; }
    bool TabStop() const { return tabStop_; }
    void SetTabStop(bool value) { tabStop_ = value; }
    bool DoubleBuffered() const { return doubleBuffered_; }
    void SetDoubleBuffered(bool value) { doubleBuffered_ = value; }
    virtual bool CanFocus() const;
    virtual void SetFocus();
    bool Focused() const;

    // Lays out the aligned children within the client area: top, bottom, left, right, then client, each group
    // in the order of the children.
    void AlignControls();
    void DisableAlign() { ++alignDisabled_; }
    void EnableAlign();

    TNotifyEvent OnEnter;
    TNotifyEvent OnExit;
    TKeyEvent OnKeyDown;
    TKeyEvent OnKeyUp;
    TKeyPressEvent OnKeyPress;

    // Keyboard input, called by the rendering layer (after the form's own, when the form's KeyPreview is
    // set): raise OnKeyDown, OnKeyUp and OnKeyPress; a key set to 0 is taken and goes no further.
    virtual void KeyDown(Word& key, TShiftState shift);
    virtual void KeyUp(Word& key, TShiftState shift);
    virtual void KeyPress(char& key);

    // The area inside the bevels and border, where aligned children go.
    virtual TRect AlignRect() const;
    void PaintControl(TCanvas* canvas) override;

    void SyncNativeWidget() override;

protected:
    void Resize() override;
    void Loaded() override;
    void CaptionChanged() override;
    // The window styles of the control's window.
    virtual DWORD WindowStyle() const;
    virtual DWORD WindowExStyle() const { return 0; }
    void DestroyHandle();
    // Paints the bevels of the frame (TPanel's look) onto canvas.
    void PaintBevels(TCanvas* canvas, TRect& rect) const;

private:
    void ChildBoundsChanged(TControl* child);
    friend class TControl;

    std::vector<TControl*> controls_;
    HWND handle_ = nullptr;
    TBevelCut bevelOuter_ = bvNone;
    TBevelCut bevelInner_ = bvNone;
    Integer bevelWidth_ = 1;
    Integer borderWidth_ = 0;
    Integer tabOrder_ = -1;
    bool tabStop_ = false;
    bool doubleBuffered_ = false;
    int alignDisabled_ = 0;
    bool aligning_ = false;
};

// A control without a window of its own on the platform: it paints on its parent.
class TGraphicControl : public TControl {
public:
    explicit TGraphicControl(TComponent* AOwner);
    TCanvas* Canvas() { return ControlCanvas(); }
    void PaintControl(TCanvas* canvas) override;

protected:
    virtual void Paint() {}
};

// A windowed control that paints itself.
class TCustomControl : public TWinControl {
public:
    explicit TCustomControl(TComponent* AOwner);
    TCanvas* Canvas() { return ControlCanvas(); }
    void PaintControl(TCanvas* canvas) override;

protected:
    // Paints the background and bevels; controls with a look of their own paint on Canvas().
    virtual void Paint();
};

// The message record a handler of mouse messages receives.
struct TWMMouse {
    UINT Msg;
    WPARAM Keys;
    Integer XPos;
    Integer YPos;
    LRESULT Result;
};

// The control under a point of the screen (null when none of ours).
TControl* FindDragTarget(const TPoint& position, bool allowDisabled);
// The mouse cursor's position on the screen.
TPoint MousePosition();
