// Panels, bevels, images, shapes, paint boxes and timers.
#include <windows.h>

#include <mutex>
#include <unordered_map>

#include <QTimer>

#include "ExtCtrls.hpp"
#include "qt_controls.h"

// ---- TCustomPanel ----

TCustomPanel::TCustomPanel(TComponent* AOwner) : TCustomControl(AOwner) {
    SetBounds(0, 0, 185, 41);
    // Goes through the setter, giving a new panel a raised outer edge until its properties say
    // otherwise.
    SetBevelOuter(bvRaised);
}

void TCustomPanel::SetAlignment(TAlignment value) {
    alignment_ = value;
    Invalidate();
}

// Paints from back to front: background, bevels, then caption. Each step covers what lies under
// it, so the order must stay.
void TCustomPanel::Paint() {
    TCanvas* canvas = Canvas();
    canvas->Brush()->SetColor(EffectiveColor());
    canvas->FillRect(ClientRect());
    TRect rect = ClientRect();
    PaintBevels(canvas, rect);
    if (Caption().empty())
        return;
    // The caption is drawn with Qt directly, not through the canvas, so it needs the painter
    // behind the canvas. With no painter only the text is left out; the fill and bevels have
    // already been issued.
    QPainter* painter = canvas->DrawingTarget()->painter;
    if (painter == nullptr)
        return;
    painter->setFont(vcl::qt::ToQFont(*Font()));
    painter->setPen(vcl::qt::ToQColor(Font()->Color()));
    // Vertical centring is fixed and only the horizontal part follows alignment_. Whatever is
    // neither centred nor right-justified falls to the left.
    int flags = Qt::AlignVCenter | (alignment_ == taCenter         ? Qt::AlignHCenter
                                    : alignment_ == taRightJustify ? Qt::AlignRight
                                                                   : Qt::AlignLeft);
    painter->drawText(QRect(rect.Left, rect.Top, rect.Width(), rect.Height()), flags,
                      QString::fromStdString(Caption()));
}

TPanel::TPanel(TComponent* AOwner) : TCustomPanel(AOwner) {}

// ---- TBevel ----

TBevel::TBevel(TComponent* AOwner) : TGraphicControl(AOwner) {
    SetBounds(0, 0, 50, 50);
}

void TBevel::SetShape(TBevelShape shape) {
    shape_ = shape;
    Invalidate();
}

void TBevel::SetStyle(TBevelStyle style) {
    style_ = style;
    Invalidate();
}

// Each visible shape is drawn in two colours, a shadow and a highlight, which together look cut in
// or standing out. Swapping the two is all that style_ does.
void TBevel::Paint() {
    TCanvas* canvas = Canvas();
    TColor first = style_ == bsLowered ? clBtnShadow : clBtnHighlight;
    TColor second = style_ == bsLowered ? clBtnHighlight : clBtnShadow;
    Integer w = Width(), h = Height();
    auto line = [&](TColor colour, Integer x0, Integer y0, Integer x1, Integer y1) {
        canvas->Pen()->SetColor(colour);
        canvas->MoveTo(x0, y0);
        canvas->LineTo(x1, y1);
    };
    switch (shape_) {
    case bsBox:
        // The four strokes go round the box, each starting at the corner where the one before
        // ended, so a stroke that omits its last pixel has it filled by the next. At 50 by 50 the
        // corners lie at 0 and 49.
        line(first, 0, h - 1, 0, 0);
        line(first, 0, 0, w - 1, 0);
        line(second, w - 1, 0, w - 1, h - 1);
        line(second, w - 1, h - 1, 0, h - 1);
        break;
    case bsFrame:
        // Two frames of equal size, the second one pixel further right and down. At 50 by 50 they
        // are (0, 0, 49, 49) and (1, 1, 50, 50). The second is drawn later and wins where they
        // cross.
        canvas->Brush()->SetColor(first);
        canvas->FrameRect(Rect(0, 0, w - 1, h - 1));
        canvas->Brush()->SetColor(second);
        canvas->FrameRect(Rect(1, 1, w, h));
        break;
    case bsTopLine:
        line(first, 0, 0, w, 0);
        line(second, 0, 1, w, 1);
        break;
    case bsBottomLine:
        // The pair sits on the last two rows inside the control: for a height of 50, rows 48 and
        // 49.
        line(first, 0, h - 2, w, h - 2);
        line(second, 0, h - 1, w, h - 1);
        break;
    case bsLeftLine:
        line(first, 0, 0, 0, h);
        line(second, 1, 0, 1, h);
        break;
    case bsRightLine:
        line(first, w - 2, 0, w - 2, h);
        line(second, w - 1, 0, w - 1, h);
        break;
    // A spacer takes up room in the layout but paints nothing.
    case bsSpacer:
        break;
    }
}

// ---- TImage ----

TImage::TImage(TComponent* AOwner) : TGraphicControl(AOwner), picture_(std::make_unique<TPicture>()) {
    SetBounds(0, 0, 105, 105);
    // From here on a change inside the picture reaches PictureChanged, which applies transparency
    // and size and asks for a repaint.
    picture_->OnChange = TNotifyEvent(this, &TImage::PictureChanged);
}

TImage::~TImage() {
    // The picture is a member and outlives this body, so its handler is cleared first; a change
    // reported during its own destruction would otherwise call into an image that is already going
    // away.
    picture_->OnChange = TNotifyEvent();
}

// Hands out the canvas of the bitmap in the picture, not that of the control, so what callers draw
// is kept and shown again by Paint. Paint has to name TGraphicControl::Canvas to reach the
// control's surface.
TCanvas* TImage::Canvas() {
    TBitmap* bitmap = dynamic_cast<TBitmap*>(picture_->Graphic());
    if (bitmap == nullptr) {
        bitmap = picture_->Bitmap();
        // A bitmap obtained here is sized to the control, 105 by 105 for an image left at its
        // default bounds. A bitmap the picture already holds keeps its own size.
        bitmap->SetSize(Width(), Height());
    }
    return bitmap->Canvas();
}

void TImage::PictureChanged(TObject*) {
    TGraphic* graphic = picture_->Graphic();
    // The flag belongs to the control, so each new graphic has to be given it again.
    if (graphic != nullptr)
        graphic->SetTransparent(transparent_);
    // A missing or empty graphic leaves the bounds alone, so clearing the picture does not shrink
    // an auto-sized image to nothing.
    if (autoSize_ && graphic != nullptr && !graphic->Empty())
        SetBounds(Left(), Top(), graphic->Width(), graphic->Height());
    Invalidate();
}

void TImage::SetTransparent(bool value) {
    transparent_ = value;
    if (picture_->Graphic() != nullptr)
        picture_->Graphic()->SetTransparent(value);
    Invalidate();
}

void TImage::SetStretch(bool value) {
    stretch_ = value;
    Invalidate();
}

void TImage::SetCenter(bool value) {
    center_ = value;
    Invalidate();
}

void TImage::SetAutoSize(bool value) {
    autoSize_ = value;
    // Reuses the change handler so that switching on resizes at once; the sender is ignored there,
    // hence nullptr. Switching off keeps the present bounds.
    PictureChanged(nullptr);
}

void TImage::Paint() {
    TGraphic* graphic = picture_->Graphic();
    if (graphic == nullptr || graphic->Empty())
        return;
    TCanvas* canvas = TGraphicControl::Canvas();
    // Stretching wins over centring when both are set, since a stretched graphic fills the client
    // area anyway.
    if (stretch_) {
        canvas->StretchDraw(ClientRect(), graphic);
    } else if (center_) {
        // A graphic 33 wide in a control 105 wide starts at 36. One 205 wide starts at -50, so its
        // middle stays in view and both sides are cut.
        canvas->Draw((Width() - graphic->Width()) / 2, (Height() - graphic->Height()) / 2, graphic);
    } else {
        canvas->Draw(0, 0, graphic);
    }
}

// ---- TShape ----

TShape::TShape(TComponent* AOwner)
    : TGraphicControl(AOwner), pen_(std::make_unique<TPen>()), brush_(std::make_unique<TBrush>()) {
    SetBounds(0, 0, 65, 65);
    // The shape owns this pen and brush, and both report to the same handler when changed from
    // outside.
    pen_->OnChange = TNotifyEvent(this, &TShape::StyleChanged);
    brush_->OnChange = TNotifyEvent(this, &TShape::StyleChanged);
}

TShape::~TShape() = default;

void TShape::SetShape(TShapeType shape) {
    shape_ = shape;
    Invalidate();
}

void TShape::Paint() {
    TCanvas* canvas = Canvas();
    // The canvas has a pen and brush of its own, so the shape's are copied in at each paint before
    // anything is drawn.
    canvas->Pen()->Assign(pen_.get());
    canvas->Brush()->Assign(brush_.get());
    Integer penWidth = pen_->Width();
    // Moves the outline inwards by half the pen so that thick lines stay within the control. At 65
    // wide with a pen of 4, x is 2 and w is 62, giving edges at 2 and 64; with a pen of 1 they are
    // 0 and 65.
    Integer x = penWidth / 2, y = penWidth / 2;
    Integer w = Width() - penWidth + 1, h = Height() - penWidth + 1;
    // With a pen of 0 the formula above gives one pixel too many, 66 for a width of 65. Taking it
    // off makes the box the same as for a pen of 1.
    if (penWidth == 0) {
        --w;
        --h;
    }
    // The equal-sided shapes use the shorter side and are centred along the longer one. A 65 by 41
    // control with a pen of 1 gives a side of 41 and moves x to 12.
    if (shape_ == stSquare || shape_ == stRoundSquare || shape_ == stCircle) {
        Integer side = std::min(w, h);
        x += (w - side) / 2;
        y += (h - side) / 2;
        w = h = side;
    }
    switch (shape_) {
    case stRectangle:
    case stSquare:
    case stRoundRect:
    case stRoundSquare:
        canvas->Rectangle(x, y, x + w, y + h);
        break;
    case stEllipse:
    // A circle needs no call of its own, because the box has already been made square above.
    case stCircle:
        canvas->Ellipse(x, y, x + w, y + h);
        break;
    }
}

// ---- TPaintBox ----

TPaintBox::TPaintBox(TComponent* AOwner) : TGraphicControl(AOwner) {
    SetBounds(0, 0, 105, 105);
}

void TPaintBox::Paint() {
    OnPaint(this);
}

// ---- TTimer ----

// Inside a process of the machine the timer is a thread timer of the platform (SetTimer on the machine's
// clock, its WM_TIMER handled by the message loop); outside it, a Qt timer of the thread.
struct TTimer::Clock {
    // UpdateTimer starts at most one of the two timers, depending on where the code runs.
    QTimer timer;
    // 0 means that no platform timer is running.
    UINT_PTR platformTimer = 0;
};

namespace {

// Guards timersById, which timers on different threads may use at the same time.
std::mutex timersLock;
// The platform's callback receives only a timer id, and this map leads from it back to the object.
// The pointers are not owned; UpdateTimer adds and removes them.
std::unordered_map<UINT_PTR, TTimer*> timersById;

VOID CALLBACK PlatformTimerProc(HWND, UINT, UINT_PTR id, DWORD) {
    TTimer* timer = nullptr;
    {
        // The lock covers the lookup only. The handler may set Enabled or Interval, which leads to
        // UpdateTimer and the same non-recursive mutex, so calling it with the lock held would
        // deadlock.
        std::lock_guard<std::mutex> guard(timersLock);
        auto it = timersById.find(id);
        if (it != timersById.end())
            timer = it->second;
    }
    // An id that is not in the map is ignored, as with a WM_TIMER that was already queued when its
    // timer was killed.
    if (timer != nullptr)
        timer->Timer();
}

} // namespace

TTimer::TTimer(TComponent* AOwner) : TComponent(AOwner) {}

TTimer::~TTimer() {
    // Must come before UpdateTimer, which then stops whatever runs, removes the map entry and
    // returns without starting anew.
    enabled_ = false;
    UpdateTimer();
}

void TTimer::SetEnabled(bool value) {
    enabled_ = value;
    UpdateTimer();
}

// Also restarts the wait: a timer 900 ms into a 1000 ms interval that is set to 1000 again fires a
// full second later.
void TTimer::SetInterval(Cardinal value) {
    interval_ = value;
    UpdateTimer();
}

// While csLoading is set UpdateTimer starts nothing, so the properties can be read in any order.
// This second call starts the timer with the final values, after the base class has finished its
// part.
void TTimer::Loaded() {
    TComponent::Loaded();
    UpdateTimer();
}

// The one place where timers start and stop. It first stops what is running, then starts again if
// the current state allows, so it may be called repeatedly and never leaves two timers running for
// one object.
void TTimer::UpdateTimer() {
    if (!clock_)
        clock_ = std::make_unique<Clock>();
    if (clock_->platformTimer != 0) {
        KillTimer(nullptr, clock_->platformTimer);
        std::lock_guard<std::mutex> guard(timersLock);
        timersById.erase(clock_->platformTimer);
        clock_->platformTimer = 0;
    }
    clock_->timer.stop();
    // All of these must hold before a timer starts. An interval of 0 means off, and a timer with
    // no handler at this point stays stopped.
    if (ComponentState().Contains(csLoading) || !enabled_ || interval_ == 0 || !OnTimer)
        return;
    if (vcl::InEmulatedProcess()) {
        std::lock_guard<std::mutex> guard(timersLock);
        // With a null window the platform ignores the id passed in and returns a new one, which
        // becomes the map key. The lock is held across the call so that no lookup falls between
        // creating the id and storing it. A result of 0 is failure: nothing is stored and the
        // timer stays off.
        clock_->platformTimer = SetTimer(nullptr, 0, UINT(interval_), PlatformTimerProc);
        if (clock_->platformTimer != 0)
            timersById[clock_->platformTimer] = this;
        return;
    }
    // Qt's timers depend on the event handling of an application, so one must exist before start.
    vcl::qt::EnsureApplication();
    // The QTimer is kept from call to call, and each pass connects again. Without this, three
    // calls to UpdateTimer would make every tick fire the handler three times.
    QObject::disconnect(&clock_->timer, nullptr, nullptr, nullptr);
    // The timer is also the context object, so the connection ends with it, and it is owned by the
    // object that the lambda captures.
    QObject::connect(&clock_->timer, &QTimer::timeout, &clock_->timer, [this] { Timer(); });
    clock_->timer.start(int(interval_));
}

void TTimer::Timer() {
    OnTimer(this);
}

// ---- published properties ----

namespace {

const TIdentTable& BevelShapeIdents() {
    // This table and the ones below are local statics for the same reason as the option names of
    // the dialogs: the registrations use them before main.
    static const TIdentTable table = {{"bsBox", bsBox},           {"bsFrame", bsFrame},
                                      {"bsTopLine", bsTopLine},   {"bsBottomLine", bsBottomLine},
                                      {"bsLeftLine", bsLeftLine}, {"bsRightLine", bsRightLine},
                                      {"bsSpacer", bsSpacer}};
    return table;
}

const TIdentTable& BevelStyleIdents() {
    static const TIdentTable table = {{"bsLowered", bsLowered}, {"bsRaised", bsRaised}};
    return table;
}

const TIdentTable& ShapeTypeIdents() {
    static const TIdentTable table = {{"stRectangle", stRectangle}, {"stSquare", stSquare},
                                      {"stRoundRect", stRoundRect}, {"stRoundSquare", stRoundSquare},
                                      {"stEllipse", stEllipse},     {"stCircle", stCircle}};
    return table;
}

const TIdentTable& PenStyleIdents() {
    static const TIdentTable table = {{"psSolid", psSolid},
                                      {"psDash", psDash},
                                      {"psDot", psDot},
                                      {"psDashDot", psDashDot},
                                      {"psDashDotDot", psDashDotDot},
                                      {"psClear", psClear},
                                      {"psInsideFrame", psInsideFrame}};
    return table;
}

const TIdentTable& BrushStyleIdents() {
    // The bs prefix is shared with the bevel shapes and styles, so each property must be
    // registered with its own table.
    static const TIdentTable table = {{"bsSolid", bsSolid},           {"bsClear", bsClear},
                                      {"bsHorizontal", bsHorizontal}, {"bsVertical", bsVertical},
                                      {"bsFDiagonal", bsFDiagonal},   {"bsBDiagonal", bsBDiagonal},
                                      {"bsCross", bsCross},           {"bsDiagCross", bsDiagCross}};
    return table;
}

} // namespace

static const auto registerCustomPanel =
    RegisterPublishedClass<TCustomPanel, TCustomControl>("TCustomPanel")
        .Property("Alignment", &TCustomPanel::SetAlignment, AlignmentIdents());
static const auto registerPanel = RegisterPublishedClass<TPanel, TCustomPanel>("TPanel");
static const auto registerBevel = RegisterPublishedClass<TBevel, TGraphicControl>("TBevel")
                                      .Property("Shape", &TBevel::SetShape, BevelShapeIdents())
                                      .Property("Style", &TBevel::SetStyle, BevelStyleIdents());
// Picture is registered with Object and its accessor, not with a setter: the image keeps its
// picture, and what is read goes into that existing object.
static const auto registerImage = RegisterPublishedClass<TImage, TGraphicControl>("TImage")
                                      .Object("Picture", &TImage::Picture)
                                      .Property("Transparent", &TImage::SetTransparent)
                                      .Property("Stretch", &TImage::SetStretch)
                                      .Property("Center", &TImage::SetCenter)
                                      .Property("AutoSize", &TImage::SetAutoSize);
static const auto registerShape = RegisterPublishedClass<TShape, TGraphicControl>("TShape")
                                      .Property("Shape", &TShape::SetShape, ShapeTypeIdents())
                                      .Object("Pen", &TShape::Pen)
                                      .Object("Brush", &TShape::Brush);
static const auto registerPaintBox =
    RegisterPublishedClass<TPaintBox, TGraphicControl>("TPaintBox").Event("OnPaint", &TPaintBox::OnPaint);
static const auto registerTimer = RegisterPublishedClass<TTimer, TComponent>("TTimer")
                                      .Property("Enabled", &TTimer::SetEnabled)
                                      .Property("Interval", &TTimer::SetIntervalValue)
                                      .Event("OnTimer", &TTimer::OnTimer);
// Pen, brush and picture are registered as classes in their own right because TShape and TImage
// publish them as nested objects, whose properties need names too.
static const auto registerPen = RegisterPublishedClass<TPen, TPersistent>("TPen")
                                    .Property("Color", &TPen::SetColor, &ColorIdents())
                                    .Property("Width", &TPen::SetWidth)
                                    .Property("Style", &TPen::SetStyle, PenStyleIdents());
static const auto registerBrush = RegisterPublishedClass<TBrush, TPersistent>("TBrush")
                                      .Property("Color", &TBrush::SetColor, &ColorIdents())
                                      .Property("Style", &TBrush::SetStyle, BrushStyleIdents());
// Data is a binary block and not a simple value, so a function takes the place of a setter: the
// reader first turns the form value into bytes, then the picture reads them.
static const auto registerPicture =
    RegisterPublishedClass<TPicture, TPersistent>("TPicture")
        .Define("Data", [](TPicture* picture, TReader& reader, const TFormValue& value) {
            picture->ReadData(reader.ReadBinary(value));
        });
