// The Graphics unit: colours, fonts, pens and brushes, the canvas, and the pictures (bitmaps, icons and the
// picture holder that picks the graphic class from a file or a form description).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "Classes.hpp"
#include "Types.hpp"

// 0x00BBGGRR, or a system colour: 0x80000000 plus the index of a display element.
using TColor = Integer;

constexpr TColor clBlack = 0x000000, clMaroon = 0x000080, clGreen = 0x008000, clOlive = 0x008080,
                 clNavy = 0x800000, clPurple = 0x800080, clTeal = 0x808000, clGray = 0x808080,
                 clSilver = 0xC0C0C0, clRed = 0x0000FF, clLime = 0x00FF00, clYellow = 0x00FFFF,
                 clBlue = 0xFF0000, clFuchsia = 0xFF00FF, clAqua = 0xFFFF00, clWhite = 0xFFFFFF,
                 clNone = 0x1FFFFFFF, clDefault = 0x20000000;
constexpr TColor clScrollBar = TColor(0x80000000), clBackground = TColor(0x80000001),
                 clActiveCaption = TColor(0x80000002), clWindow = TColor(0x80000005),
                 clWindowText = TColor(0x80000008), clCaptionText = TColor(0x80000009),
                 clHighlight = TColor(0x8000000D), clHighlightText = TColor(0x8000000E),
                 clBtnFace = TColor(0x8000000F), clBtnShadow = TColor(0x80000010),
                 clGrayText = TColor(0x80000011), clBtnText = TColor(0x80000012),
                 clBtnHighlight = TColor(0x80000014), cl3DDkShadow = TColor(0x80000015),
                 cl3DLight = TColor(0x80000016), clInfoText = TColor(0x80000017),
                 clInfoBk = TColor(0x80000018);

// The colour a system colour shows (the classic scheme); other colours unchanged.
TColor ColorToRGB(TColor color);
// The colour names of form descriptions (clRed, clBtnFace ...).
const TIdentTable& ColorIdents();

class TCanvas;
struct TGraphicImage; // the pixels of a graphic, kept by the rendering layer

// Fonts, pens and brushes tell their holder of every change.
class TGraphicsObject : public TPersistent {
public:
    TNotifyEvent OnChange;

protected:
    void Changed();
};

enum TFontStyle { fsBold, fsItalic, fsUnderline, fsStrikeOut };
using TFontStyles = Set<TFontStyle>;
const TIdentTable& FontStyleIdents();

class TFont : public TGraphicsObject {
public:
    TFont();
    void Assign(TPersistent* source) override;

    const String& Name() const { return name_; }
    void SetName(const String& name);
    // Points; Height is the character height in pixels as a negative number (at 96 pixels per inch).
    Integer Size() const;
    void SetSize(Integer points);
    Integer Height() const { return height_; }
    void SetHeight(Integer height);
    TColor Color() const { return color_; }
    void SetColor(TColor color);
    TFontStyles Style() const { return style_; }
    void SetStyle(TFontStyles style);
    Integer Charset() const { return charset_; }
    void SetCharset(Integer charset) { charset_ = charset; }

private:
    String name_ = "Tahoma";
    Integer height_ = -11;
    TColor color_ = clWindowText;
    TFontStyles style_;
    Integer charset_ = 1;
};

enum TPenStyle { psSolid, psDash, psDot, psDashDot, psDashDotDot, psClear, psInsideFrame };
enum TPenMode { pmCopy, pmNot, pmXor };

class TPen : public TGraphicsObject {
public:
    void Assign(TPersistent* source) override;
    TColor Color() const { return color_; }
    void SetColor(TColor color);
    Integer Width() const { return width_; }
    void SetWidth(Integer width);
    TPenStyle Style() const { return style_; }
    void SetStyle(TPenStyle style);
    TPenMode Mode() const { return mode_; }
    void SetMode(TPenMode mode);

private:
    TColor color_ = clBlack;
    Integer width_ = 1;
    TPenStyle style_ = psSolid;
    TPenMode mode_ = pmCopy;
};

enum TBrushStyle {
    bsSolid,
    bsClear,
    bsHorizontal,
    bsVertical,
    bsFDiagonal,
    bsBDiagonal,
    bsCross,
    bsDiagCross
};

class TBrush : public TGraphicsObject {
public:
    void Assign(TPersistent* source) override;
    TColor Color() const { return color_; }
    void SetColor(TColor color);
    TBrushStyle Style() const { return style_; }
    void SetStyle(TBrushStyle style);

private:
    TColor color_ = clWhite;
    TBrushStyle style_ = bsSolid;
};

class TGraphic;

// Drawing with GDI's conventions: rectangles exclude their right and bottom edge, a line excludes its end
// point, Rectangle and Ellipse fill with the brush and outline with the pen. A canvas draws on a bitmap, or
// on a control while the control paints.
class TCanvas : public TPersistent {
public:
    TCanvas();
    ~TCanvas() override;

    TFont* Font() const { return font_.get(); }
    TPen* Pen() const { return pen_.get(); }
    TBrush* Brush() const { return brush_.get(); }
    TPoint PenPos() const { return penPos_; }
    void SetPenPos(const TPoint& position) { penPos_ = position; }

    void MoveTo(Integer x, Integer y);
    void LineTo(Integer x, Integer y);
    void Rectangle(Integer left, Integer top, Integer right, Integer bottom);
    void Rectangle(const TRect& rect) { Rectangle(rect.Left, rect.Top, rect.Right, rect.Bottom); }
    void Ellipse(Integer left, Integer top, Integer right, Integer bottom);
    void Ellipse(const TRect& rect) { Ellipse(rect.Left, rect.Top, rect.Right, rect.Bottom); }
    void Polygon(const std::vector<TPoint>& points);
    void FillRect(const TRect& rect);
    void FrameRect(const TRect& rect);
    void TextOut(Integer x, Integer y, const String& text);
    void TextRect(const TRect& rect, Integer x, Integer y, const String& text);
    Integer TextWidth(const String& text) const;
    Integer TextHeight(const String& text) const;
    void Draw(Integer x, Integer y, TGraphic* graphic);
    void StretchDraw(const TRect& rect, TGraphic* graphic);
    // Copies source's pixels in sourceRect to dest, stretched when the sizes differ; the parts of either
    // rectangle outside its canvas are left out, the rest keeps its place.
    void CopyRect(const TRect& dest, TCanvas* source, const TRect& sourceRect);
    TColor Pixels(Integer x, Integer y) const;
    void SetPixel(Integer x, Integer y, TColor color);
    // The size of what the canvas draws on.
    TRect ClipRect() const;

    TNotifyEvent OnChange;

    struct Target; // what the canvas draws on, kept by the rendering layer
    Target* DrawingTarget() const { return target_.get(); }

private:
    std::unique_ptr<TFont> font_;
    std::unique_ptr<TPen> pen_;
    std::unique_ptr<TBrush> brush_;
    TPoint penPos_;
    std::unique_ptr<Target> target_;
};

// A picture of some kind: width, height, transparency, drawing onto a canvas, and loading.
class TGraphic : public TPersistent {
public:
    ~TGraphic() override;
    virtual Integer Width() const;
    virtual Integer Height() const;
    virtual bool Empty() const;
    bool Transparent() const { return transparent_; }
    virtual void SetTransparent(bool transparent);
    virtual void LoadFromFile(const String& fileName);
    // The graphic's data as a form description stores it.
    virtual void ReadData(const std::vector<std::uint8_t>& data) = 0;

    TNotifyEvent OnChange;

    // The pixels, for drawing; null when empty.
    virtual const TGraphicImage* Image() const = 0;
    // The colour left out when drawing transparently (clNone: none).
    virtual TColor TransparentColorValue() const { return clNone; }

protected:
    void Changed();

private:
    bool transparent_ = false;
};

enum TTransparentMode { tmAuto, tmFixed };
enum TPixelFormat { pfDevice, pf1bit, pf4bit, pf8bit, pf15bit, pf16bit, pf24bit, pf32bit };

class TBitmap : public TGraphic {
public:
    TBitmap();
    ~TBitmap() override;
    void Assign(TPersistent* source) override;

    Integer Width() const override;
    Integer Height() const override;
    bool Empty() const override;
    void SetWidth(Integer width);
    void SetHeight(Integer height);
    void SetSize(Integer width, Integer height);
    TPixelFormat PixelFormat() const { return pixelFormat_; }
    void SetPixelFormat(TPixelFormat format) { pixelFormat_ = format; }
    TCanvas* Canvas();

    // Automatic: the bottom-left pixel.
    TColor TransparentColor() const;
    void SetTransparentColor(TColor color);
    TTransparentMode TransparentMode() const { return transparentMode_; }
    void SetTransparentMode(TTransparentMode mode) { transparentMode_ = mode; }
    TColor TransparentColorValue() const override { return Transparent() ? TransparentColor() : clNone; }

    // Windows bitmap files (.bmp).
    void LoadFromFile(const String& fileName) override;
    void SaveToFile(const String& fileName) const;
    void ReadData(const std::vector<std::uint8_t>& data) override;
    void LoadFromBitmapFile(const std::vector<std::uint8_t>& bytes);

    const TGraphicImage* Image() const override;
    // The rendering layer's access to the pixels: sized, never null.
    TGraphicImage* MutableImage();

private:
    void BindCanvas();
    void CanvasChanged(TObject*) { Changed(); }
    std::unique_ptr<TGraphicImage> image_;
    std::unique_ptr<TCanvas> canvas_;
    TPixelFormat pixelFormat_ = pfDevice;
    TTransparentMode transparentMode_ = tmAuto;
    TColor transparentColor_ = clDefault;
};

// Windows icon files (.ico); the largest image of the file is drawn.
class TIcon : public TGraphic {
public:
    TIcon();
    ~TIcon() override;
    void Assign(TPersistent* source) override;
    void LoadFromFile(const String& fileName) override;
    void ReadData(const std::vector<std::uint8_t>& data) override;
    const TGraphicImage* Image() const override;
    TColor TransparentColorValue() const override { return clNone; }

private:
    std::unique_ptr<TGraphicImage> image_;
};

class EInvalidGraphic : public Exception {
public:
    using Exception::Exception;
};

using TGraphicFactory = std::function<TGraphic*()>;

// Holds one graphic of any registered class; a form description stores it with its class name.
class TPicture : public TPersistent {
public:
    TPicture();
    ~TPicture() override;
    void Assign(TPersistent* source) override;

    TGraphic* Graphic() const { return graphic_.get(); }
    // Takes a copy of the graphic (nil empties the picture).
    void SetGraphic(TGraphic* graphic);
    // The graphic as a bitmap; replaces any other graphic by an empty bitmap.
    TBitmap* Bitmap();
    Integer Width() const { return graphic_ ? graphic_->Width() : 0; }
    Integer Height() const { return graphic_ ? graphic_->Height() : 0; }
    // The graphic class is chosen by the file's extension (bmp, ico, and those registered, such as jpg).
    void LoadFromFile(const String& fileName);
    // The Data property of a form description: the graphic's class name, then its data.
    void ReadData(const std::vector<std::uint8_t>& data);

    static void RegisterFileFormat(const String& extension, const String& className, TGraphicFactory factory);

    TNotifyEvent OnChange;

private:
    void GraphicChanged(TObject* sender);
    void Take(TGraphic* graphic);
    std::unique_ptr<TGraphic> graphic_;
};
