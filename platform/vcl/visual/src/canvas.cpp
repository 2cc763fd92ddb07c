// Colours, fonts, pens, brushes and the canvas. Lines of one pixel are stepped here (Bresenham, the end point
// left out as GDI does), so that they land on the same pixels on every target; the rest is drawn by QPainter
// without antialiasing.
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "qt_graphics.h"

namespace {

// The classic scheme's display-element colours, by index.
constexpr TColor kSystemColors[] = {
    0xC8D0D4, 0x984E3A, 0x6A240A, 0x808080, 0xC8D0D4, 0xFFFFFF, 0x000000, 0x000000, 0x000000,
    0xFFFFFF, 0xC8D0D4, 0xC8D0D4, 0x808080, 0x6A240A, 0xFFFFFF, 0xC8D0D4, 0x808080, 0x808080,
    0x000000, 0xC8D0D4, 0xFFFFFF, 0x404040, 0xC8D0D4, 0x000000, 0xE1FFFF,
};

} // namespace

// Turns any TColor into plain 0x00BBGGRR. A top byte of 0x80 marks a system colour whose low byte
// indexes kSystemColors: 0x80000005 gives entry 5, 0xFFFFFF. The table has 25 entries, so index 24
// is the last that resolves and higher ones give black instead of reading past the end.
TColor ColorToRGB(TColor color) {
    if ((std::uint32_t(color) & 0xFF000000u) == 0x80000000u) {
        std::uint32_t index = std::uint32_t(color) & 0xFFu;
        return index < std::size(kSystemColors) ? kSystemColors[index] : clBlack;
    }
    // These two markers are tested before the mask below, which would otherwise keep their low 24
    // bits as if they were a colour.
    if (color == clDefault || color == clNone)
        return clBlack;
    return color & 0xFFFFFF;
}

// Built once, at the first call, and shared by all callers. System colours are listed by their
// constants and not by resolved RGB values, so a name such as clBtnFace still goes through
// ColorToRGB when it is drawn.
const TIdentTable& ColorIdents() {
    static const TIdentTable table = {
        {"clBlack", clBlack},
        {"clMaroon", clMaroon},
        {"clGreen", clGreen},
        {"clOlive", clOlive},
        {"clNavy", clNavy},
        {"clPurple", clPurple},
        {"clTeal", clTeal},
        {"clGray", clGray},
        {"clSilver", clSilver},
        {"clRed", clRed},
        {"clLime", clLime},
        {"clYellow", clYellow},
        {"clBlue", clBlue},
        {"clFuchsia", clFuchsia},
        {"clAqua", clAqua},
        {"clWhite", clWhite},
        {"clNone", clNone},
        {"clDefault", clDefault},
        {"clScrollBar", clScrollBar},
        {"clBackground", clBackground},
        {"clActiveCaption", clActiveCaption},
        {"clWindow", clWindow},
        {"clWindowText", clWindowText},
        {"clCaptionText", clCaptionText},
        {"clHighlight", clHighlight},
        {"clHighlightText", clHighlightText},
        {"clBtnFace", clBtnFace},
        {"clBtnShadow", clBtnShadow},
        {"clGrayText", clGrayText},
        {"clBtnText", clBtnText},
        {"clBtnHighlight", clBtnHighlight},
        {"cl3DDkShadow", cl3DDkShadow},
        {"cl3DLight", cl3DLight},
        {"clInfoText", clInfoText},
        {"clInfoBk", clInfoBk},
    };
    return table;
}

const TIdentTable& FontStyleIdents() {
    static const TIdentTable table = {{"fsBold", fsBold},
                                      {"fsItalic", fsItalic},
                                      {"fsUnderline", fsUnderline},
                                      {"fsStrikeOut", fsStrikeOut}};
    return table;
}

namespace vcl::qt {

// TColor has red in its lowest byte, the reverse of Qt's order. For example 0x6A240A becomes red
// 10, green 36, blue 106.
QColor ToQColor(TColor color) {
    TColor rgb = ColorToRGB(color);
    return QColor(rgb & 0xFF, (rgb >> 8) & 0xFF, (rgb >> 16) & 0xFF);
}

// Puts the channels back in TColor's order and drops the alpha, so a translucent pixel comes back
// as a plain colour.
TColor FromQRgb(QRgb rgb) {
    return TColor(qRed(rgb) | qGreen(rgb) << 8 | qBlue(rgb) << 16);
}

// The sign of Height is ignored: -11 and 11 both give an 11-pixel font. The lower limit of 1 is
// there because Qt does not accept a pixel size of zero. Antialiasing is off, so glyphs are drawn
// in the pure font colour.
QFont ToQFont(const TFont& font) {
    QFont qfont(QString::fromStdString(font.Name()));
    qfont.setPixelSize(std::max(1, std::abs(font.Height())));
    qfont.setBold(font.Style().Contains(fsBold));
    qfont.setItalic(font.Style().Contains(fsItalic));
    qfont.setUnderline(font.Style().Contains(fsUnderline));
    qfont.setStrikeOut(font.Style().Contains(fsStrikeOut));
    qfont.setStyleStrategy(QFont::NoAntialias);
    return qfont;
}

// Raises EInvalidGraphic when the file cannot be opened; an empty file is no error here and gives
// an empty vector. Binary mode keeps line-end bytes as they are.
std::vector<std::uint8_t> ReadWholeFile(const String& fileName) {
    std::ifstream file(fileName, std::ios::binary);
    if (!file)
        throw EInvalidGraphic("Cannot open file \"" + fileName + "\"");
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

} // namespace vcl::qt

using vcl::qt::ToQColor;

// ---- fonts, pens, brushes ----

void TGraphicsObject::Changed() {
    OnChange(this);
}

TFont::TFont() = default;

// A null source or one of another class fails the cast and goes to the base class. The fields are
// copied directly and Changed runs once at the end, so listeners never see a half-copied font and
// get one notification, even when nothing differed.
void TFont::Assign(TPersistent* source) {
    auto* other = dynamic_cast<TFont*>(source);
    if (other == nullptr)
        return TPersistent::Assign(source);
    name_ = other->name_;
    height_ = other->height_;
    color_ = other->color_;
    style_ = other->style_;
    charset_ = other->charset_;
    Changed();
}

// An equal name returns early, so OnChange listeners do no work for nothing; the other font
// setters that store a value follow the same rule.
void TFont::SetName(const String& name) {
    if (name == name_)
        return;
    name_ = name;
    Changed();
}

// Converts pixels to points at a fixed 96 dots per inch. A negative height gives a positive size:
// -11 gives 8.25, rounded to 8. A positive height gives a negative size.
Integer TFont::Size() const {
    return Integer(std::lround(-height_ * 72.0 / 96.0));
}

// The inverse of Size(): 8 points are 10.67 pixels, stored as height -11, which reads back as 8.
// Going through SetHeight means that a size rounding to the current height sends no notification.
void TFont::SetSize(Integer points) {
    SetHeight(-Integer(std::lround(points * 96.0 / 72.0)));
}

void TFont::SetHeight(Integer height) {
    if (height == height_)
        return;
    height_ = height;
    Changed();
}

void TFont::SetColor(TColor color) {
    if (color == color_)
        return;
    color_ = color;
    Changed();
}

void TFont::SetStyle(TFontStyles style) {
    if (style == style_)
        return;
    style_ = style;
    Changed();
}

void TPen::Assign(TPersistent* source) {
    auto* other = dynamic_cast<TPen*>(source);
    if (other == nullptr)
        return TPersistent::Assign(source);
    color_ = other->color_;
    width_ = other->width_;
    style_ = other->style_;
    mode_ = other->mode_;
    Changed();
}

// The pen's setters notify on every call, also when the value stays the same, unlike the font's.
void TPen::SetColor(TColor color) {
    color_ = color;
    Changed();
}

void TPen::SetWidth(Integer width) {
    // Widths of zero and below become 1, so the pen's width is at least one pixel; an invisible
    // pen is made with psClear instead.
    width_ = std::max(1, width);
    Changed();
}

void TPen::SetStyle(TPenStyle style) {
    style_ = style;
    Changed();
}

void TPen::SetMode(TPenMode mode) {
    mode_ = mode;
    Changed();
}

// Copies the style directly and does not use SetColor, which would turn a clear source brush into
// a solid one.
void TBrush::Assign(TPersistent* source) {
    auto* other = dynamic_cast<TBrush*>(source);
    if (other == nullptr)
        return TPersistent::Assign(source);
    color_ = other->color_;
    style_ = other->style_;
    Changed();
}

// Because of the switch to solid, a clear brush with a given colour needs SetColor first and
// SetStyle(bsClear) after it.
void TBrush::SetColor(TColor color) {
    color_ = color;
    if (style_ == bsClear)
        style_ = bsSolid; // as the VCL: choosing a colour makes the brush paint
    Changed();
}

void TBrush::SetStyle(TBrushStyle style) {
    style_ = style;
    Changed();
}

// ---- the canvas ----

namespace {

// Runs draw with a painter on the canvas's target: the painting control's, or one opened on the bitmap.
template <typename Draw> void WithPainter(TCanvas& canvas, Draw draw) {
    TCanvas::Target* target = canvas.DrawingTarget();
    if (target->painter != nullptr) {
        // This painter is shared with the control's other drawing. Saving and restoring keeps the
        // pen, font, clip rectangle and composition mode set by draw from leaking into whatever is
        // drawn next.
        target->painter->save();
        draw(*target->painter);
        target->painter->restore();
        return;
    }
    // Without a painter or a usable image the drawing is skipped silently; the calling method
    // still goes on to its OnChange.
    if (target->image == nullptr || target->image->isNull())
        return;
    // The local painter ends when this function returns, so the image is complete before the
    // caller's OnChange lets anyone read it.
    QPainter painter(target->image);
    draw(painter);
}

QPen ToQPen(const TPen& pen) {
    if (pen.Style() == psClear)
        return QPen(Qt::NoPen);
    Qt::PenStyle style = Qt::SolidLine;
    switch (pen.Style()) {
    case psDash:
        style = Qt::DashLine;
        break;
    case psDot:
        style = Qt::DotLine;
        break;
    case psDashDot:
        style = Qt::DashDotLine;
        break;
    case psDashDotDot:
        style = Qt::DashDotDotLine;
        break;
    // psSolid and any style not listed above stay solid.
    default:
        break;
    }
    // Width 0 is Qt's cosmetic pen, which stays one pixel wide under any transformation.
    QPen qpen(ToQColor(pen.Color()), pen.Width() <= 1 ? 0 : pen.Width(), style, Qt::RoundCap, Qt::RoundJoin);
    return qpen;
}

QBrush ToQBrush(const TBrush& brush) {
    QColor color = ToQColor(brush.Color());
    switch (brush.Style()) {
    case bsSolid:
        return QBrush(color);
    case bsClear:
        return QBrush(Qt::NoBrush);
    case bsHorizontal:
        return QBrush(color, Qt::HorPattern);
    case bsVertical:
        return QBrush(color, Qt::VerPattern);
    case bsFDiagonal:
        return QBrush(color, Qt::FDiagPattern);
    case bsBDiagonal:
        return QBrush(color, Qt::BDiagPattern);
    case bsCross:
        return QBrush(color, Qt::CrossPattern);
    case bsDiagCross:
        return QBrush(color, Qt::DiagCrossPattern);
    }
    // Reached only for a value outside the cases above, which then paints as solid.
    return QBrush(color);
}

// Looks only at the width and at psClear, so a dashed one-pixel pen passes too; LineTo therefore
// tests for psSolid as well.
bool ThinSolidPen(const TPen& pen) {
    return pen.Width() <= 1 && pen.Style() != psClear;
}

// The pixels of a one-pixel line from (x0, y0) towards (x1, y1), without the end point.
template <typename Plot> void StepLine(int x0, int y0, int x1, int y1, Plot plot) {
    // Bresenham with dx positive and dy negative, so one error term serves every direction. From
    // (0, 0) to (3, 1), dx is 3, dy is -1 and error starts at 2; the plotted pixels are (0, 0),
    // (1, 0) and (2, 1), and the loop stops on reaching (3, 1).
    int dx = std::abs(x1 - x0), sx = x0 < x1 ? 1 : -1;
    int dy = -std::abs(y1 - y0), sy = y0 < y1 ? 1 : -1;
    int error = dx + dy;
    // The test comes before the plot, which leaves out the end point; a line whose two ends are
    // equal draws nothing.
    while (x0 != x1 || y0 != y1) {
        plot(x0, y0);
        // Taken once before either update, so both tests judge the same error and a diagonal step
        // can move x and y in one round.
        int twice = 2 * error;
        if (twice >= dy) {
            error += dy;
            x0 += sx;
        }
        if (twice <= dx) {
            error += dx;
            y0 += sy;
        }
    }
}

} // namespace

// The canvas owns its font, pen, brush and target record. The record is made right away because
// ClipRect, CopyRect and the pixel methods read it without a null check, even while it has neither
// painter nor image.
TCanvas::TCanvas()
    : font_(std::make_unique<TFont>()), pen_(std::make_unique<TPen>()), brush_(std::make_unique<TBrush>()),
      target_(std::make_unique<Target>()) {}

TCanvas::~TCanvas() = default;

// Only moves the pen position: nothing is drawn and OnChange is not called.
void TCanvas::MoveTo(Integer x, Integer y) {
    penPos_ = Point(x, y);
}

void TCanvas::LineTo(Integer x, Integer y) {
    TPoint from = penPos_;
    // The position moves before the pen is checked, so a clear pen still advances it. In a chain
    // of thin solid lines, (0, 0) to (5, 0) to (5, 5), the first leaves out (5, 0) and the second
    // starts there, so the joint is drawn once and the final point stays free.
    penPos_ = Point(x, y);
    if (pen_->Style() == psClear)
        return;
    WithPainter(*this, [&](QPainter& painter) {
        if (ThinSolidPen(*pen_) && pen_->Style() == psSolid) {
            painter.setPen(ToQColor(pen_->Color()));
            StepLine(from.X, from.Y, x, y, [&](int px, int py) { painter.drawPoint(px, py); });
        } else {
            painter.setPen(ToQPen(*pen_));
            painter.drawLine(from.X, from.Y, x, y);
        }
    });
    OnChange(this);
}

void TCanvas::Rectangle(Integer left, Integer top, Integer right, Integer bottom) {
    // Corners given in reverse order are swapped, so the width and height below do not turn
    // negative because of the order.
    if (right < left)
        std::swap(left, right);
    if (bottom < top)
        std::swap(top, bottom);
    WithPainter(*this, [&](QPainter& painter) {
        if (pen_->Style() == psClear) { // GDI: without a pen the filled area is one pixel smaller
            painter.fillRect(QRect(left, top, right - left - 1, bottom - top - 1), ToQBrush(*brush_));
            return;
        }
        painter.setPen(ToQPen(*pen_));
        painter.setBrush(ToQBrush(*brush_));
        // QPainter's outline reaches one pixel beyond the given width, while right and bottom are
        // exclusive here. Rectangle(0, 0, 10, 10) passes a width of 9, and a one-pixel outline
        // then covers columns 0 to 9.
        painter.drawRect(QRect(left, top, right - left - 1, bottom - top - 1));
    });
    OnChange(this);
}

void TCanvas::Ellipse(Integer left, Integer top, Integer right, Integer bottom) {
    if (right < left)
        std::swap(left, right);
    if (bottom < top)
        std::swap(top, bottom);
    WithPainter(*this, [&](QPainter& painter) {
        painter.setPen(ToQPen(*pen_));
        painter.setBrush(ToQBrush(*brush_));
        // One less in each direction for the same reason as in Rectangle, so the outline stays
        // inside the exclusive right and bottom edges.
        painter.drawEllipse(QRect(left, top, right - left - 1, bottom - top - 1));
    });
    OnChange(this);
}

void TCanvas::Polygon(const std::vector<TPoint>& points) {
    if (points.empty())
        return;
    QPolygon polygon;
    for (const TPoint& p : points)
        polygon << QPoint(p.X, p.Y);
    WithPainter(*this, [&](QPainter& painter) {
        painter.setPen(ToQPen(*pen_));
        painter.setBrush(ToQBrush(*brush_));
        // Qt joins the last point to the first, so callers need not repeat it. Its default
        // odd-even rule leaves areas that the outline encloses twice unfilled.
        painter.drawPolygon(polygon);
    });
    OnChange(this);
}

void TCanvas::FillRect(const TRect& rect) {
    if (rect.IsEmpty())
        return;
    WithPainter(*this, [&](QPainter& painter) {
        // fillRect covers exactly the given width and height and draws no outline, so nothing is
        // subtracted here. A clear brush paints nothing.
        painter.fillRect(QRect(rect.Left, rect.Top, rect.Width(), rect.Height()), ToQBrush(*brush_));
    });
    OnChange(this);
}

void TCanvas::FrameRect(const TRect& rect) {
    if (rect.IsEmpty())
        return;
    WithPainter(*this, [&](QPainter& painter) {
        // The frame takes the brush's colour, not the pen's, and is one pixel wide whatever the
        // pen and the brush's style are.
        painter.setPen(QPen(ToQColor(brush_->Color()), 0));
        painter.setBrush(Qt::NoBrush);
        painter.drawRect(QRect(rect.Left, rect.Top, rect.Width() - 1, rect.Height() - 1));
    });
    OnChange(this);
}

void TCanvas::TextOut(Integer x, Integer y, const String& text) {
    QFont font = vcl::qt::ToQFont(*font_);
    QFontMetrics metrics(font);
    QString qtext = QString::fromStdString(text);
    WithPainter(*this, [&](QPainter& painter) {
        QRect box(x, y, metrics.horizontalAdvance(qtext), metrics.height());
        // The background goes first, so that the text lies on top of it; a clear brush leaves the
        // picture behind the letters visible.
        if (brush_->Style() != bsClear)
            painter.fillRect(box, ToQColor(brush_->Color()));
        painter.setFont(font);
        painter.setPen(ToQColor(font_->Color()));
        // y is the top of the text, while drawText expects the baseline, hence the added ascent.
        painter.drawText(x, y + metrics.ascent(), qtext);
    });
    // Leaves the pen at the right end of the text, where a following LineTo starts. TextRect does
    // not move the pen.
    penPos_ = Point(x + TextWidth(text), y);
    OnChange(this);
}

void TCanvas::TextRect(const TRect& rect, Integer x, Integer y, const String& text) {
    QFont font = vcl::qt::ToQFont(*font_);
    QFontMetrics metrics(font);
    QRect clip(rect.Left, rect.Top, rect.Width(), rect.Height());
    WithPainter(*this, [&](QPainter& painter) {
        // Cuts off text that runs past the rectangle. On a shared painter the clip is undone by
        // the restore in WithPainter.
        painter.setClipRect(clip);
        // Fills the whole rectangle, not just the box around the text as TextOut does.
        if (brush_->Style() != bsClear)
            painter.fillRect(clip, ToQColor(brush_->Color()));
        painter.setFont(font);
        painter.setPen(ToQColor(font_->Color()));
        painter.drawText(x, y + metrics.ascent(), QString::fromStdString(text));
    });
    OnChange(this);
}

// Uses the same font conversion as TextOut, so the measured width matches what is drawn; no
// drawing target is needed.
Integer TCanvas::TextWidth(const String& text) const {
    return QFontMetrics(vcl::qt::ToQFont(*font_)).horizontalAdvance(QString::fromStdString(text));
}

// The height of one line of the font, whatever the text holds, so an empty string has the same
// height as any other.
Integer TCanvas::TextHeight(const String&) const {
    return QFontMetrics(vcl::qt::ToQFont(*font_)).height();
}

void TCanvas::Draw(Integer x, Integer y, TGraphic* graphic) {
    // With no graphic or an empty one there is neither drawing nor a change notification.
    if (graphic == nullptr || graphic->Empty())
        return;
    QImage image = vcl::qt::DrawableImage(*graphic);
    WithPainter(*this, [&](QPainter& painter) { painter.drawImage(QPoint(x, y), image); });
    OnChange(this);
}

void TCanvas::StretchDraw(const TRect& rect, TGraphic* graphic) {
    // A rectangle whose right lies left of its left counts as empty, so reversed corners draw
    // nothing and do not mirror the picture.
    if (graphic == nullptr || graphic->Empty() || rect.IsEmpty())
        return;
    QImage image = vcl::qt::DrawableImage(*graphic);
    WithPainter(*this, [&](QPainter& painter) {
        painter.drawImage(QRect(rect.Left, rect.Top, rect.Width(), rect.Height()), image);
    });
    OnChange(this);
}

// Prefers the painter to the image, the same order as WithPainter, so the limits belong to the
// surface that will be drawn on. Without either the result is empty, and CopyRect then copies
// nothing.
TRect TCanvas::ClipRect() const {
    if (target_->painter != nullptr)
        return Rect(0, 0, target_->size.width(), target_->size.height());
    if (target_->image != nullptr)
        return Rect(0, 0, target_->image->width(), target_->image->height());
    return TRect{};
}

void TCanvas::CopyRect(const TRect& dest, TCanvas* source, const TRect& sourceRect) {
    // The source must be backed by an image: a canvas that has only a control's painter cannot be
    // read back.
    if (source == nullptr || source->target_->image == nullptr || dest.IsEmpty() || sourceRect.IsEmpty())
        return;
    const QImage& from = *source->target_->image;
    // Scale of source pixels per destination pixel, so that a clipped edge keeps the mapping of the rest.
    double scaleX = double(sourceRect.Width()) / dest.Width();
    // Copying source (-5, 0, 5, 10) to dest (0, 0, 20, 20) gives a scale of 0.5. The readable
    // source starts at column 0, so covered starts at column 10. On a target 16 wide, destClip
    // spans columns 10 to 16 and finalSource columns 0 to 3, still at half size.
    double scaleY = double(sourceRect.Height()) / dest.Height();
    TRect sourceClip;
    if (!IntersectRect(sourceClip, sourceRect, Rect(0, 0, from.width(), from.height())))
        return;
    // The part of dest that the readable source covers.
    TRect covered = Rect(dest.Left + Integer(std::lround((sourceClip.Left - sourceRect.Left) / scaleX)),
                         dest.Top + Integer(std::lround((sourceClip.Top - sourceRect.Top) / scaleY)),
                         dest.Left + Integer(std::lround((sourceClip.Right - sourceRect.Left) / scaleX)),
                         dest.Top + Integer(std::lround((sourceClip.Bottom - sourceRect.Top) / scaleY)));
    TRect destClip;
    if (!IntersectRect(destClip, covered, ClipRect()))
        return;
    // Maps the clipped destination back with the scale of the full rectangles; each edge is
    // rounded from the original corner, so rounding errors do not add up.
    TRect finalSource = Rect(sourceRect.Left + Integer(std::lround((destClip.Left - dest.Left) * scaleX)),
                             sourceRect.Top + Integer(std::lround((destClip.Top - dest.Top) * scaleY)),
                             sourceRect.Left + Integer(std::lround((destClip.Right - dest.Left) * scaleX)),
                             sourceRect.Top + Integer(std::lround((destClip.Bottom - dest.Top) * scaleY)));
    // Takes a copy of the pixels before anything is painted, so a canvas can copy from itself even
    // when the two areas overlap.
    QImage part = from.copy(finalSource.Left, finalSource.Top, finalSource.Width(), finalSource.Height());
    WithPainter(*this, [&](QPainter& painter) {
        // Replaces the destination pixels, alpha included, where the default mode would blend the
        // source over them.
        painter.setCompositionMode(QPainter::CompositionMode_Source);
        painter.drawImage(QRect(destClip.Left, destClip.Top, destClip.Width(), destClip.Height()), part);
    });
    OnChange(this);
}

TColor TCanvas::Pixels(Integer x, Integer y) const {
    const QImage* image = target_->image;
    // clNone stands for a position outside the image, and for a canvas without an image, such as
    // one that only has a control's painter.
    if (image == nullptr || !image->valid(x, y))
        return clNone;
    return vcl::qt::FromQRgb(image->pixel(x, y));
}

void TCanvas::SetPixel(Integer x, Integer y, TColor color) {
    QImage* image = target_->image;
    if (image == nullptr || !image->valid(x, y))
        return;
    // ToQColor resolves system colours first, so the image stores the actual RGB value. The write
    // goes straight to the image without a painter, so pen, brush and clip play no part.
    image->setPixel(x, y, ToQColor(color).rgb());
    OnChange(this);
}
