// The Forms unit: forms (top-level windows built from their form descriptions), frames (inline parts of
// forms), the scroll box, the application (its message loop) and the screen.
#pragma once

#include <functional>
#include <vector>

#include "Controls.hpp"

enum TWindowState { wsNormal, wsMinimized, wsMaximized };
enum TFormStyle { fsNormal, fsMDIChild, fsMDIForm, fsStayOnTop };
enum TPosition {
    poDesigned,
    poDefault,
    poDefaultPosOnly,
    poDefaultSizeOnly,
    poScreenCenter,
    poDesktopCenter,
    poMainFormCenter,
    poOwnerFormCenter
};
enum TCloseAction { caNone, caHide, caFree, caMinimize };
using TModalResult = Integer;
constexpr TModalResult mrNone = 0, mrOk = 1, mrCancel = 2, mrAbort = 3, mrRetry = 4, mrIgnore = 5, mrYes = 6,
                       mrNo = 7, mrAll = 8, mrNoToAll = 9, mrYesToAll = 10;

using TCloseEvent = Closure<void(TObject* Sender, TCloseAction& Action)>;
using TCloseQueryEvent = Closure<void(TObject* Sender, bool& CanClose)>;

class TIcon;

// A control that scrolls its children when they reach beyond its client area.
class TScrollingWinControl : public TWinControl {
public:
    explicit TScrollingWinControl(TComponent* AOwner);
};

class TScrollBox : public TScrollingWinControl {
public:
    explicit TScrollBox(TComponent* AOwner);
    TBorderStyle BorderStyle() const { return borderStyle_; }
    void SetBorderStyle(TBorderStyle style);
    // The position of the content's left edge scrolled out of view.
    Integer HorzScrollPosition() const;
    void SetHorzScrollPosition(Integer position);
    void SetHorzScrollVisible(bool visible);
    void SetVertScrollVisible(bool visible);

    void SyncNativeWidget() override;

protected:
    TNativeWidget* CreateNativeWidget() override;

private:
    TBorderStyle borderStyle_ = bsSingle;
    bool horzVisible_ = true;
    bool vertVisible_ = true;
};

class TCustomForm : public TScrollingWinControl {
public:
    explicit TCustomForm(TComponent* AOwner, const TCreation& creation = TCreation());
    ~TCustomForm() override;

    TCanvas* Canvas() { return ControlCanvas(); }
    void Show();
    // Asks OnCloseQuery, then OnClose decides: hide (the default), free (later, from the message loop),
    // minimize.
    void Close();
    // Shows the form and runs the message loop until ModalResult is set; hides it and gives the result.
    virtual TModalResult ShowModal();
    TModalResult ModalResult() const { return modalResult_; }
    void SetModalResult(TModalResult result) { modalResult_ = result; }
    // Frees the form once the messages now pending have been handled.
    void Release();

    TWindowState WindowState() const { return windowState_; }
    void SetWindowState(TWindowState state);
    TBorderStyle BorderStyle() const { return borderStyle_; }
    void SetBorderStyle(TBorderStyle style);
    TFormStyle FormStyle() const { return formStyle_; }
    void SetFormStyle(TFormStyle style);
    TPosition Position() const { return position_; }
    void SetPosition(TPosition position);
    TIcon* Icon() const { return icon_.get(); }
    bool Active() const;
    bool KeyPreview() const { return keyPreview_; }
    void SetKeyPreview(bool value) { keyPreview_ = value; }
    bool AutoScroll() const { return autoScroll_; }
    void SetAutoScroll(bool value) { autoScroll_ = value; }

    Integer ClientWidth() const override;
    Integer ClientHeight() const override;
    TPoint ClientOrigin() const override;
    void SetVisible(bool visible) override;
    void SetBounds(Integer left, Integer top, Integer width, Integer height) override;
    void BringToFront();
    bool Opaque() const override { return true; }

    TNotifyEvent OnCreate;
    TNotifyEvent OnDestroy;
    TNotifyEvent OnShow;
    TNotifyEvent OnHide;
    TCloseEvent OnClose;
    TCloseQueryEvent OnCloseQuery;
    TNotifyEvent OnActivate;
    TNotifyEvent OnDeactivate;
    TNotifyEvent OnPaint;

    void AfterConstruction() override;
    void PaintControl(TCanvas* canvas) override;
    // Width and height of the frame and caption around the client area, for the border style.
    Integer FrameWidth() const;
    Integer CaptionHeight() const;
    // Called by the rendering layer when the window manager moved or resized the window.
    void WindowGeometryChanged(Integer clientLeft, Integer clientTop, Integer clientWidth,
                               Integer clientHeight);
    // Called by the rendering layer when the user asks the window to close.
    bool CloseRequested();
    void WMClose(TMessage& message);

    void SyncNativeWidget() override;

protected:
    DWORD WindowStyle() const override;
    DWORD WindowExStyle() const override;
    TNativeWidget* CreateNativeWidget() override;
    void CaptionChanged() override;
    virtual void DoShow();
    virtual void DoHide();
    void Loaded() override;

private:
    void ApplyWindowFlags();
    void PlaceByPosition();
    TModalResult modalResult_ = mrNone;
    TWindowState windowState_ = wsNormal;
    TBorderStyle borderStyle_ = bsSizeable;
    TFormStyle formStyle_ = fsNormal;
    TPosition position_ = poDesigned;
    std::unique_ptr<TIcon> icon_;
    bool keyPreview_ = false;
    bool autoScroll_ = false;
    bool modal_ = false;
    bool destroying_ = false;
};

class TForm : public TCustomForm {
public:
    explicit TForm(TComponent* AOwner, const TCreation& creation = TCreation())
        : TCustomForm(AOwner, creation) {}
};

// A part of forms described once: its own description is read when it is made, and a form that places it
// inline changes it further.
class TCustomFrame : public TScrollingWinControl {
public:
    explicit TCustomFrame(TComponent* AOwner, const TCreation& creation = TCreation());
    bool Opaque() const override { return !ParentColor(); }
};

class TFrame : public TCustomFrame {
public:
    explicit TFrame(TComponent* AOwner, const TCreation& creation = TCreation())
        : TCustomFrame(AOwner, creation) {}
};

using TMessageEvent = Closure<void(TMessage& Msg, bool& Handled)>;

// The program's application object: its title, main form and message loop.
class TApplication : public TComponent {
public:
    explicit TApplication(TComponent* AOwner);
    ~TApplication() override;

    const String& Title() const { return title_; }
    void SetTitle(const String& title) { title_ = title; }
    TCustomForm* MainForm() const { return mainForm_; }
    void SetMainForm(TCustomForm* form) { mainForm_ = form; }
    bool Terminated() const { return terminated_; }
    void Terminate();
    bool ShowMainForm() const { return showMainForm_; }
    void SetShowMainForm(bool value) { showMainForm_ = value; }

    void Initialize();
    // Handles one message, waiting for one when none is pending.
    void HandleMessage();
    // Handles every message now pending, then returns. Safe to call from a handler that a message runs.
    void ProcessMessages();
    // Runs the message loop until Terminate.
    void Run();
    // Shows a message box owned by the main form; the buttons and icon as MessageBox's flags.
    Integer MessageBox(const String& text, const String& caption, Integer flags);
    // Runs proc from the message loop, after the messages now pending (the VCL's release of forms).
    void Defer(std::function<void()> proc);

    TMessageEvent OnMessage;
    TNotifyEvent OnIdle;

private:
    bool ProcessMessage();
    bool RunDeferred();
    String title_;
    TCustomForm* mainForm_ = nullptr;
    bool terminated_ = false;
    bool showMainForm_ = true;
    std::vector<std::function<void()>> deferred_;
};

// The screen: its size, the forms of the program and the active one.
class TScreen : public TComponent {
public:
    explicit TScreen(TComponent* AOwner);
    ~TScreen() override;
    Integer Width() const;
    Integer Height() const;
    Integer FormCount() const { return Integer(forms_.size()); }
    TCustomForm* Forms(Integer index) const { return forms_.at(size_t(index)); }
    TCustomForm* ActiveForm() const;
    TCursor Cursor() const { return cursor_; }
    void SetCursor(TCursor cursor);

private:
    friend class TCustomForm;
    std::vector<TCustomForm*> forms_;
    TCustomForm* lastActive_ = nullptr;
    TCursor cursor_ = crDefault;
};

extern TApplication* Application;
extern TScreen* Screen;
