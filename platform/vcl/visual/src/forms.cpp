// Forms and frames: top-level windows with the VCL's frame arithmetic (Width covers frame and caption, the
// window shows the client area), show, close and modal runs; TFrame reads its own description.
#include <QApplication>
#include <QCloseEvent>
#include <QMoveEvent>
#include <QResizeEvent>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>

#include <windows.h>

#include "Forms.hpp"
#include "qt_controls.h"

namespace {

// The client area of a form as a top-level window: it tells the form when the window manager moves, sizes or
// closes it.
class FormWidget : public vcl::qt::ControlWidget {
public:
    explicit FormWidget(TCustomForm* form) : ControlWidget(form), form_(form) {}
    // While this flag is set, move, resize and close events stay inside the widget.
    // SyncNativeWidget sets it so that its own geometry calls are not read back into the form's
    // bounds.
    void setSyncing(bool syncing) { syncing_ = syncing; }

protected:
    void resizeEvent(QResizeEvent* event) override {
        ControlWidget::resizeEvent(event);
        Report();
    }
    void moveEvent(QMoveEvent* event) override {
        ControlWidget::moveEvent(event);
        Report();
    }
    void closeEvent(QCloseEvent* event) override {
        // With no control behind the widget, or during a sync, the event is accepted without
        // asking the form, and form_ is not touched.
        if (control() == nullptr || syncing_)
            return event->accept();
        event->ignore(); // the form decides: hiding it again is the form's own business
        // The result of CloseRequested is not needed, because the event has already been refused
        // and the form hides itself if it agrees to close.
        form_->CloseRequested();
    }

private:
    void Report() {
        if (syncing_ || control() == nullptr)
            return;
        // The corner of the client area in screen coordinates, without the window manager's frame.
        // WindowGeometryChanged expects exactly this and adds the VCL's frame sizes itself.
        QPoint origin = mapToGlobal(QPoint(0, 0));
        form_->WindowGeometryChanged(origin.x(), origin.y(), width(), height());
    }
    TCustomForm* form_;
    bool syncing_ = false;
};

} // namespace

// ---- scrolling controls ----

TScrollingWinControl::TScrollingWinControl(TComponent* AOwner) : TWinControl(AOwner) {}

// ---- TCustomForm ----

TCustomForm::TCustomForm(TComponent* AOwner, const TCreation& creation)
    : TScrollingWinControl(AOwner), icon_(std::make_unique<TIcon>()) {
    // A form starts hidden and stays so until SetVisible(true); ShowModal also insists on a hidden
    // form.
    SetVisible(false);
    SetBounds(0, 0, 320, 240);
    // Screen holds a plain pointer, which the destructor has to take out again.
    if (Screen != nullptr)
        Screen->forms_.push_back(this);
    // Attach comes last, when the default bounds and the entry in Screen are already in place.
    creation.Attach(this);
}

TCustomForm::~TCustomForm() {
    destroying_ = true;
    // The handler runs before any clean-up, so the form is still listed in Screen and, if it was
    // the main form, still is.
    OnDestroy(this);
    if (Screen != nullptr) {
        auto& forms = Screen->forms_;
        // Erasing the tail that std::remove leaves does nothing when the form is not in the list.
        forms.erase(std::remove(forms.begin(), forms.end(), this), forms.end());
        if (Screen->lastActive_ == this)
            Screen->lastActive_ = nullptr;
    }
    // Application would otherwise keep a pointer to a destroyed form.
    if (Application != nullptr && Application->MainForm() == this)
        Application->SetMainForm(nullptr);
}

void TCustomForm::AfterConstruction() {
    // The first form owned by Application takes the empty main form slot. This happens before
    // OnCreate, so the handler already sees the form as main form; a form with another owner does
    // not take the slot here.
    if (Application != nullptr && Application->MainForm() == nullptr && Owner() == Application)
        Application->SetMainForm(this);
    OnCreate(this);
}

void TCustomForm::Loaded() {
    TScrollingWinControl::Loaded();
    // SetPosition only stores its value while the form is loading, so the centring is done here,
    // when the width and height from the description are known.
    PlaceByPosition();
}

TNativeWidget* TCustomForm::CreateNativeWidget() {
    auto* widget = new FormWidget(this);
    // The widget must outlive a close, since the form only hides it and may show it again.
    widget->setAttribute(Qt::WA_DeleteOnClose, false);
    return new TNativeWidget(widget);
}

// Thickness of the frame on one side; the size calculations count it twice. These are fixed VCL
// numbers, independent of the frame that the window manager really draws.
Integer TCustomForm::FrameWidth() const {
    switch (borderStyle_) {
    case bsNone:
        return 0;
    case bsSizeable:
    case bsSizeToolWin:
        return 4;
    default:
        return 3;
    }
}

// Added once, at the top only. With bsNone both this and FrameWidth are 0, so the client area
// equals the form's bounds.
Integer TCustomForm::CaptionHeight() const {
    switch (borderStyle_) {
    case bsNone:
        return 0;
    case bsToolWindow:
    case bsSizeToolWin:
        return 16;
    default:
        return 19;
    }
}

Integer TCustomForm::ClientWidth() const {
    // Clamped at 0 for forms narrower than their frame. A bsSizeable form 320 wide has a client
    // width of 320 - 2 * 4 = 312.
    return std::max(0, Width() - 2 * FrameWidth());
}
Integer TCustomForm::ClientHeight() const {
    // For a bsSizeable form 240 high this gives 240 - 8 - 19 = 213.
    return std::max(0, Height() - 2 * FrameWidth() - CaptionHeight());
}

TPoint TCustomForm::ClientOrigin() const {
    // A bsSizeable form at (100, 50) has its client area at (104, 73), from 100 + 4 and 50 + 4 +
    // 19. WindowGeometryChanged does the reverse and must change together with this.
    return Point(Left() + FrameWidth(), Top() + FrameWidth() + CaptionHeight());
}

void TCustomForm::SetBounds(Integer left, Integer top, Integer width, Integer height) {
    TScrollingWinControl::SetBounds(left, top, width, height);
}

// Turns the border and form style into Qt window flags. It does not show the window again, so it
// has to run before the show step of SyncNativeWidget.
void TCustomForm::ApplyWindowFlags() {
    TNativeWidget* native = NativeWidgetIfMade();
    if (native == nullptr || !native->widget)
        return;
    Qt::WindowFlags flags = Qt::Window;
    if (borderStyle_ == bsNone)
        flags |= Qt::FramelessWindowHint;
    if (borderStyle_ == bsDialog)
        flags |= Qt::Dialog;
    if (borderStyle_ == bsToolWindow || borderStyle_ == bsSizeToolWin)
        flags |= Qt::Tool;
    if (formStyle_ == fsStayOnTop)
        flags |= Qt::WindowStaysOnTopHint;
    // Qt hides a visible window when its flags are set, so the call is made only if they differ.
    if (native->widget->windowFlags() != flags)
        native->widget->setWindowFlags(flags);
}

// Pushes the form's whole state to its widget. Without a widget it returns at once, so the setters
// that end here may be called at any time; the state is then applied by the first sync after the
// widget is made.
void TCustomForm::SyncNativeWidget() {
    TNativeWidget* native = NativeWidgetIfMade();
    if (native == nullptr || !native->widget)
        return;
    auto* widget = static_cast<FormWidget*>(native->widget.data());
    // Everything up to the matching call at the end may raise move, resize or close events, which
    // must not come back as changes made by the user.
    widget->setSyncing(true);
    ApplyWindowFlags();
    TPoint origin = ClientOrigin();
    // The window is kept at least 1 by 1. A bsSizeable form 20 high has 20 - 8 - 19 = -7 left,
    // which ClientHeight turns into 0 and this into 1.
    widget->setGeometry(origin.X, origin.Y, std::max(1, ClientWidth()), std::max(1, ClientHeight()));
    if (borderStyle_ != bsSizeable && borderStyle_ != bsSizeToolWin)
        widget->setFixedSize(widget->size());
    widget->setWindowTitle(QString::fromStdString(Caption()));
    widget->setEnabled(Enabled());
    widget->setFont(vcl::qt::ToQFont(*Font()));
    for (Integer i = 0; i < ControlCount(); ++i) {
        // A child that already has a widget is brought up to date; for one without, asking for
        // NativeWidget makes it.
        if (Controls(i)->NativeWidgetIfMade() != nullptr) {
            Controls(i)->SyncNativeWidget();
        } else {
            Controls(i)->NativeWidget();
        }
    }
    // Showing comes last, so that the window appears with its flags, geometry, title and children
    // already set.
    if (Visible()) {
        if (windowState_ == wsMinimized) {
            widget->showMinimized();
        } else if (windowState_ == wsMaximized) {
            widget->showMaximized();
        } else {
            widget->show();
        }
    } else {
        widget->hide();
    }
    widget->setSyncing(false);
}

void TCustomForm::CaptionChanged() {
    TScrollingWinControl::CaptionChanged();
    TNativeWidget* native = NativeWidgetIfMade();
    // Only the title is pushed, which spares a full sync of the form and its children.
    if (native != nullptr && native->widget)
        native->widget->setWindowTitle(QString::fromStdString(Caption()));
}

void TCustomForm::PlaceByPosition() {
    // Only the four centring values move the form; with the others the bounds stay as they are.
    if (position_ != poScreenCenter && position_ != poDesktopCenter && position_ != poOwnerFormCenter &&
        position_ != poMainFormCenter)
        return;
    // The screen is the area to centre in unless a suitable form is found below; 1024 by 768
    // stands in when there is no Screen.
    TRect area =
        Rect(0, 0, Screen != nullptr ? Screen->Width() : 1024, Screen != nullptr ? Screen->Height() : 768);
    auto* ownerForm = dynamic_cast<TCustomForm*>(Owner());
    // The main form replaces the owner here, and may be null, in which case the screen area is
    // kept.
    if (position_ == poMainFormCenter && Application != nullptr)
        ownerForm = Application->MainForm();
    // A form cannot be centred on itself, so a main form with poMainFormCenter goes to the middle
    // of the screen.
    if ((position_ == poOwnerFormCenter || position_ == poMainFormCenter) && ownerForm != nullptr &&
        ownerForm != this)
        area = ownerForm->BoundsRect();
    // A form of 320 by 240 on a 1024 by 768 screen lands at (352, 264). One larger than the area
    // gets a negative offset and sticks out equally on both sides.
    SetBounds(area.Left + (area.Width() - Width()) / 2, area.Top + (area.Height() - Height()) / 2, Width(),
              Height());
}

void TCustomForm::SetVisible(bool visible) {
    if (visible == Visible()) {
        // Showing a visible form again refreshes its widget but does not fire OnShow a second
        // time.
        if (visible)
            SyncNativeWidget();
        return;
    }
    // The flag has to change first, since SyncNativeWidget reads Visible() to choose between show
    // and hide.
    TScrollingWinControl::SetVisible(visible);
    // The Win32 window follows only if its handle already exists; showing the form does not create
    // one here.
    if (HandleAllocated())
        ShowWindow(Handle(), visible ? SW_SHOW : SW_HIDE);
    if (visible) {
        // SyncNativeWidget does nothing without a widget, so the widget is made first. OnShow
        // fires after both, when the window is already up.
        NativeWidget();
        SyncNativeWidget();
        DoShow();
    } else {
        DoHide();
    }
}

void TCustomForm::DoShow() {
    OnShow(this);
}
void TCustomForm::DoHide() {
    OnHide(this);
}

void TCustomForm::Show() {
    SetVisible(true);
    BringToFront();
}

void TCustomForm::BringToFront() {
    TNativeWidget* native = NativeWidgetIfMade();
    // Raising needs a visible widget, but the note in Screen below is made even without one.
    if (native != nullptr && native->widget && Visible()) {
        native->widget->raise();
        native->widget->activateWindow();
    }
    if (Screen != nullptr)
        Screen->lastActive_ = this;
}

bool TCustomForm::Active() const {
    return Screen != nullptr && Screen->ActiveForm() == this;
}

void TCustomForm::SetWindowState(TWindowState state) {
    windowState_ = state;
    SyncNativeWidget();
}

void TCustomForm::SetBorderStyle(TBorderStyle style) {
    borderStyle_ = style;
    SyncNativeWidget();
}

void TCustomForm::SetFormStyle(TFormStyle style) {
    formStyle_ = style;
    if (HandleAllocated()) {
        // The zeros for position and size are ignored because of SWP_NOMOVE and SWP_NOSIZE; only
        // the stacking order changes. The Qt window gets the same setting through the sync below.
        SetWindowPos(Handle(), style == fsStayOnTop ? HWND_TOPMOST : HWND_NOTOPMOST, 0, 0, 0, 0,
                     SWP_NOMOVE | SWP_NOSIZE);
    }
    SyncNativeWidget();
}

DWORD TCustomForm::WindowExStyle() const {
    return formStyle_ == fsStayOnTop ? WS_EX_TOPMOST : 0;
}

DWORD TCustomForm::WindowStyle() const {
    DWORD visible = Visible() ? WS_VISIBLE : 0;
    // A form inside a parent is a plain child window, whatever its border style.
    if (Parent() != nullptr)
        return WS_CHILD | visible;
    return (borderStyle_ == bsNone ? WS_POPUP : WS_OVERLAPPEDWINDOW) | visible;
}

// WM_CLOSE, as the co-installer posts it: the form closes as if the user had asked.
void TCustomForm::WMClose(TMessage&) {
    Close();
}

void TCustomForm::SetPosition(TPosition position) {
    position_ = position;
    // During loading the size may still change, so only the value is kept and Loaded does the
    // placing.
    if (!ComponentState().Contains(csLoading))
        PlaceByPosition();
}

// Asks OnCloseQuery first, which can stop everything, then lets OnClose pick the action. Both
// handlers receive their variable by reference, preset to closing and to hiding, so a form without
// handlers is simply hidden.
void TCustomForm::Close() {
    bool canClose = true;
    OnCloseQuery(this, canClose);
    if (!canClose)
        return;
    TCloseAction action = caHide;
    OnClose(this, action);
    switch (action) {
    case caNone:
        // Leaves before the modal and main form steps, so a refused close ends neither the modal
        // run nor the program.
        return;
    case caHide:
        SetVisible(false);
        break;
    case caMinimize:
        SetWindowState(wsMinimized);
        break;
    case caFree:
        SetVisible(false);
        // The free is deferred because Close may have been called from one of this form's own
        // handlers, which still has to return into a living object.
        Release();
        break;
    }
    // Gives the loop in ShowModal a reason to end, but keeps a result that has already been
    // chosen.
    if (modal_ && modalResult_ == mrNone)
        modalResult_ = mrCancel;
    // Closing the main form ends the program's message loop.
    if (!modal_ && action != caNone && Application != nullptr && Application->MainForm() == this)
        Application->Terminate();
}

bool TCustomForm::CloseRequested() {
    // A modal form is not closed here. Setting the result wakes the loop in ShowModal, which asks
    // OnCloseQuery and fires OnClose itself.
    if (modal_) {
        modalResult_ = mrCancel;
        return true;
    }
    Close();
    // True means that the form agreed and is hidden now; a veto or caNone leaves it visible.
    return !Visible();
}

void TCustomForm::Release() {
    // The deferred free needs Application's queue; without Application the form is left alone.
    if (Application == nullptr)
        return;
    // The form may be freed by its owner first; the deferred free must then do nothing.
    struct Guard : TComponent {
        using TComponent::TComponent;
        // The form still to be freed, or null once it has gone. If Release is called twice there
        // are two guards, and the free done by the first clears this pointer in the second.
        TComponent* form = nullptr;
        void Notification(TComponent* component, TOperation operation) override {
            if (operation == opRemove && component == form)
                form = nullptr;
        }
    };
    // The guard has no owner, so the deferred call below is what frees it.
    auto* guard = new Guard(nullptr);
    guard->form = this;
    FreeNotification(guard);
    Application->Defer([guard] {
        // The pointer is copied out before the guard is deleted. The guard goes first so that the
        // form's destructor has no guard left to notify, and deleting a null form does nothing.
        TComponent* form = guard->form;
        delete guard;
        delete form;
    });
}

// Runs a nested message loop until a modal result is set and OnCloseQuery accepts it. The form
// must be hidden on entry and is hidden again on return, but not freed.
TModalResult TCustomForm::ShowModal() {
    if (Visible())
        throw EInvalidOperation("Cannot make a visible window modal");
    modal_ = true;
    // A result left from an earlier run would end the loop before it started.
    modalResult_ = mrNone;
    TNativeWidget* native = NativeWidget();
    // Qt applies a change of modality only when the window is next shown, so this must come before
    // Show.
    native->widget->setWindowModality(Qt::ApplicationModal);
    Show();
    // The loop also stops when the application terminates. The result is then still mrNone, unless
    // the OnClose handler sets one.
    while (modalResult_ == mrNone && Application != nullptr && !Application->Terminated()) {
        Application->HandleMessage();
        if (modalResult_ != mrNone) {
            bool canClose = true;
            OnCloseQuery(this, canClose);
            // A veto clears the result, so the loop goes on. If a button sets mrOk and the handler
            // answers false, the form stays open as if nothing had been pressed.
            if (!canClose)
                modalResult_ = mrNone;
        }
    }
    TCloseAction action = caHide;
    OnClose(this, action);
    modal_ = false;
    // Put back so that a later plain Show does not block the other windows.
    native->widget->setWindowModality(Qt::NonModal);
    SetVisible(false);
    return modalResult_;
}

// Takes the client area as the window manager left it and works back to the form's bounds. With
// bsSizeable, a client area of 312 by 213 at (104, 73) becomes 320 by 240 at (100, 50).
void TCustomForm::WindowGeometryChanged(Integer clientLeft, Integer clientTop, Integer clientWidth,
                                        Integer clientHeight) {
    Integer width = clientWidth + 2 * FrameWidth();
    Integer height = clientHeight + 2 * FrameWidth() + CaptionHeight();
    Integer left = clientLeft - FrameWidth();
    Integer top = clientTop - FrameWidth() - CaptionHeight();
    // Events that bring nothing new stop here, so the bounds are not set again for them.
    if (left == Left() && top == Top() && width == Width() && height == Height())
        return;
    // The qualified call goes straight to the base class and skips any override of SetBounds in
    // the form, as the window is already where it should be.
    TScrollingWinControl::SetBounds(left, top, width, height);
}

void TCustomForm::PaintControl(TCanvas* canvas) {
    TScrollingWinControl::PaintControl(canvas);
    // The handler runs after the base class has finished its own painting.
    OnPaint(this);
}

// ---- TCustomFrame ----

TCustomFrame::TCustomFrame(TComponent* AOwner, const TCreation& creation) : TScrollingWinControl(AOwner) {
    // Unlike a form, a frame is neither hidden nor listed in Screen; it only gets a default size
    // before Attach runs.
    SetBounds(0, 0, 320, 240);
    creation.Attach(this);
}

// ---- published properties ----

namespace {

const TIdentTable& WindowStateIdents() {
    // Built on the first call, so the table is ready whenever a registration below asks for it
    // during static initialisation.
    static const TIdentTable table = {
        {"wsNormal", wsNormal}, {"wsMinimized", wsMinimized}, {"wsMaximized", wsMaximized}};
    return table;
}

const TIdentTable& FormStyleIdents() {
    static const TIdentTable table = {{"fsNormal", fsNormal},
                                      {"fsMDIChild", fsMDIChild},
                                      {"fsMDIForm", fsMDIForm},
                                      {"fsStayOnTop", fsStayOnTop}};
    return table;
}

const TIdentTable& PositionIdents() {
    static const TIdentTable table = {{"poDesigned", poDesigned},
                                      {"poDefault", poDefault},
                                      {"poDefaultPosOnly", poDefaultPosOnly},
                                      {"poDefaultSizeOnly", poDefaultSizeOnly},
                                      {"poScreenCenter", poScreenCenter},
                                      {"poDesktopCenter", poDesktopCenter},
                                      {"poMainFormCenter", poMainFormCenter},
                                      {"poOwnerFormCenter", poOwnerFormCenter}};
    return table;
}

// Properties a description carries that have no effect here (design-time and scaling values).
void Ignore(TCustomForm*, TReader&, const TFormValue&) {}

} // namespace

static const auto registerScrolling =
    RegisterPublishedClass<TScrollingWinControl, TWinControl>("TScrollingWinControl");
// Properties go through the ordinary setters, so values from a description follow the same rules
// as calls from code. For example, Position reaches SetPosition, which holds back the placing
// while csLoading is set.
static const auto registerCustomForm =
    RegisterPublishedClass<TCustomForm, TScrollingWinControl>("TCustomForm")
        .Property("WindowState", &TCustomForm::SetWindowState, WindowStateIdents())
        .Property("BorderStyle", &TCustomForm::SetBorderStyle, BorderStyleIdents())
        .Property("FormStyle", &TCustomForm::SetFormStyle, FormStyleIdents())
        .Property("Position", &TCustomForm::SetPosition, PositionIdents())
        .Property("KeyPreview", &TCustomForm::SetKeyPreview)
        .Property("AutoScroll", &TCustomForm::SetAutoScroll)
        .Object("Icon", &TCustomForm::Icon)
        .Define("PixelsPerInch", Ignore)
        .Define("TextHeight", Ignore)
        .Define("OldCreateOrder", Ignore)
        .Define("BorderIcons", Ignore)
        .Define("Scaled", Ignore)
        .Event("OnCreate", &TCustomForm::OnCreate)
        .Event("OnDestroy", &TCustomForm::OnDestroy)
        .Event("OnShow", &TCustomForm::OnShow)
        .Event("OnHide", &TCustomForm::OnHide)
        .Event("OnClose", &TCustomForm::OnClose)
        .Event("OnCloseQuery", &TCustomForm::OnCloseQuery)
        .Event("OnActivate", &TCustomForm::OnActivate)
        .Event("OnDeactivate", &TCustomForm::OnDeactivate)
        .Event("OnPaint", &TCustomForm::OnPaint);
static const auto registerFormMessages =
    RegisterPublishedClass<TCustomForm, TScrollingWinControl>("TCustomForm")
        .Message(WM_CLOSE, &TCustomForm::WMClose);
static const auto registerForm = RegisterPublishedClass<TForm, TCustomForm>("TForm");
static const auto registerCustomFrame =
    RegisterPublishedClass<TCustomFrame, TScrollingWinControl>("TCustomFrame");
static const auto registerFrame = RegisterPublishedClass<TFrame, TCustomFrame>("TFrame");
static const auto registerIcon = RegisterPublishedClass<TIcon, TPersistent>("TIcon").Define(
    "Data",
    [](TIcon* icon, TReader& reader, const TFormValue& value) { icon->ReadData(reader.ReadBinary(value)); });

// ---- TScrollBox ----

TScrollBox::TScrollBox(TComponent* AOwner) : TScrollingWinControl(AOwner) {
    SetBounds(0, 0, 185, 41);
    SetColor(clBtnFace);
}

// Builds two nested widgets: the scroll area is the control's outer widget, and the content inside
// it, kept as container, is what SyncNativeWidget sizes to the children.
TNativeWidget* TScrollBox::CreateNativeWidget() {
    auto* area = new QScrollArea;
    auto* content = new vcl::qt::ControlWidget(this);
    // The scroll area takes ownership of the content and deletes it along with itself.
    area->setWidget(content);
    // The area must not size the content itself, or it would override the size worked out in
    // SyncNativeWidget.
    area->setWidgetResizable(false);
    area->setFrameShape(QFrame::NoFrame);
    auto* native = new TNativeWidget(area);
    native->container = content;
    return native;
}

void TScrollBox::SyncNativeWidget() {
    TScrollingWinControl::SyncNativeWidget();
    TNativeWidget* native = NativeWidgetIfMade();
    auto* area = native != nullptr ? qobject_cast<QScrollArea*>(native->widget.data()) : nullptr;
    if (area == nullptr)
        return;
    area->setFrameShape(borderStyle_ == bsNone ? QFrame::NoFrame : QFrame::StyledPanel);
    // Visible here means allowed: the bar appears only when the content is larger than the view,
    // and otherwise it is switched off entirely.
    area->setHorizontalScrollBarPolicy(horzVisible_ ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
    area->setVerticalScrollBarPolicy(vertVisible_ ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
    // The content reaches to the right and bottom edge of the farthest child.
    Integer right = ClientWidth(), bottom = ClientHeight();
    for (Integer i = 0; i < ControlCount(); ++i) {
        TControl* child = Controls(i);
        // Hidden children do not stretch the scrolling range.
        if (!child->Visible())
            continue;
        // Starting from the client size keeps the content at least as large as the view. With a
        // client width of 185, a child at Left 150 that is 100 wide moves the edge to 250, while
        // one ending at 120 changes nothing.
        right = std::max(right, child->Left() + child->Width());
        bottom = std::max(bottom, child->Top() + child->Height());
    }
    if (native->container)
        native->container->resize(right, bottom);
}

void TScrollBox::SetBorderStyle(TBorderStyle style) {
    borderStyle_ = style;
    SyncNativeWidget();
}

Integer TScrollBox::HorzScrollPosition() const {
    TNativeWidget* native = NativeWidgetIfMade();
    auto* area = native != nullptr ? qobject_cast<QScrollArea*>(native->widget.data()) : nullptr;
    // Reading does not create the widget; without one the position is 0.
    return area != nullptr ? area->horizontalScrollBar()->value() : 0;
}

void TScrollBox::SetHorzScrollPosition(Integer position) {
    // Setting, unlike reading, makes the widget if needed, because the scroll bar is what holds
    // the position. Qt limits the value to the bar's current range.
    auto* area = qobject_cast<QScrollArea*>(NativeWidget()->widget.data());
    if (area != nullptr)
        area->horizontalScrollBar()->setValue(position);
}

void TScrollBox::SetHorzScrollVisible(bool visible) {
    horzVisible_ = visible;
    SyncNativeWidget();
}

void TScrollBox::SetVertScrollVisible(bool visible) {
    vertVisible_ = visible;
    SyncNativeWidget();
}

static const auto registerScrollBox =
    RegisterPublishedClass<TScrollBox, TScrollingWinControl>("TScrollBox")
        .Property("BorderStyle", &TScrollBox::SetBorderStyle, BorderStyleIdents());
