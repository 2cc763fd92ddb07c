// Graphics and the picture holder: bitmaps with their canvas, icons, the file formats by extension and the
// Data property by which form descriptions carry pictures.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <mutex>

#include <QBuffer>
#include <QImageReader>

#include "qt_graphics.h"

namespace vcl::qt {

// Holds the pixels behind graphics and pictures: file bytes and form data are decoded into
// QImages, kept in bitmaps and icons, and a picture owns one such graphic. A locked registry maps
// file extensions and class names to factories, from which a picture makes the right graphic
// before handing it the data. Changes travel upward: a graphic raises OnChange, and the picture
// that took it passes this on through its own event. A bitmap's canvas draws straight into the
// bitmap's image by pointer.
QImage DrawableImage(const TGraphic& graphic) {
    const TGraphicImage* pixels = graphic.Image();
    if (pixels == nullptr || pixels->image.isNull())
        return QImage();
    TColor transparent = graphic.TransparentColorValue();
    if (!graphic.Transparent() || transparent == clNone)
        return pixels->image;
    // The conversion gives a separate image with an alpha channel, so clearing pixels below leaves
    // the graphic's own image untouched.
    QImage masked = pixels->image.convertToFormat(QImage::Format_ARGB32);
    // Alpha is masked off on both sides of the comparison, because opaque pixels carry 0xFF there:
    // the pixel 0xFFFF00FF matches the key 0x00FF00FF.
    QRgb key = ToQColor(transparent).rgb() & 0xFFFFFF;
    for (int y = 0; y < masked.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(masked.scanLine(y));
        for (int x = 0; x < masked.width(); ++x) {
            if ((line[x] & 0xFFFFFF) == key)
                line[x] = 0;
        }
    }
    return masked;
}

std::vector<std::uint8_t> CountedGraphicData(const std::vector<std::uint8_t>& data, const char* what) {
    if (data.size() < 4)
        throw EInvalidGraphic(String("Truncated ") + what + " data");
    // The bytes 03 00 00 00 give 3. Each byte is widened before its shift, so the top one cannot
    // run into the sign bit of an int.
    std::uint32_t size = std::uint32_t(data[0]) | std::uint32_t(data[1]) << 8 | std::uint32_t(data[2]) << 16 |
                         std::uint32_t(data[3]) << 24;
    // Subtracting 4 cannot wrap around, since shorter data was refused above. Bytes beyond the
    // counted ones are ignored.
    if (size > data.size() - 4)
        throw EInvalidGraphic(String("Truncated ") + what + " data");
    return std::vector<std::uint8_t>(data.begin() + 4, data.begin() + 4 + size);
}

} // namespace vcl::qt

namespace {

QImage DecodeImage(const std::vector<std::uint8_t>& bytes, const char* format) {
    QByteArray data(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size()));
    QBuffer buffer(&data);
    QImageReader reader(&buffer, format);
    return reader.read();
}

String LowerExtension(const String& fileName) {
    // A dot before the last slash belongs to a directory: "a.b/pic" has no extension, while
    // "dir/Photo.BMP" gives "bmp".
    size_t dot = fileName.rfind('.');
    size_t slash = fileName.find_last_of("/\\");
    if (dot == String::npos || (slash != String::npos && dot < slash))
        return String();
    String extension = fileName.substr(dot + 1);
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](char c) { return char(std::tolower(static_cast<unsigned char>(c))); });
    return extension;
}

struct FileFormat {
    String className;
    TGraphicFactory factory;
};

// The lock guards both maps. It is not recursive, so factories are called after it is released;
// one that registered a format under it would block itself.
struct FileFormats {
    std::mutex lock;
    std::map<String, FileFormat> byExtension;
    std::map<String, TGraphicFactory> byClassName;
};

// A function-local static is built on first use, so static initialisers can register formats
// whatever order they run in.
FileFormats& TheFileFormats() {
    static FileFormats formats;
    return formats;
}

const bool builtInFormats = [] {
    TPicture::RegisterFileFormat("bmp", "TBitmap", [] { return new TBitmap; });
    TPicture::RegisterFileFormat("ico", "TIcon", [] { return new TIcon; });
    return true;
}();

} // namespace

// ---- TGraphic ----

TGraphic::~TGraphic() = default;

Integer TGraphic::Width() const {
    const TGraphicImage* pixels = Image();
    return pixels != nullptr ? pixels->image.width() : 0;
}

Integer TGraphic::Height() const {
    const TGraphicImage* pixels = Image();
    return pixels != nullptr ? pixels->image.height() : 0;
}

bool TGraphic::Empty() const {
    return Width() == 0 || Height() == 0;
}

void TGraphic::SetTransparent(bool transparent) {
    if (transparent == transparent_)
        return;
    transparent_ = transparent;
    Changed();
}

// Hands the raw file to ReadData. A class whose form data differs from its file format, as
// TBitmap's counted data does, has to override this.
void TGraphic::LoadFromFile(const String& fileName) {
    ReadData(vcl::qt::ReadWholeFile(fileName));
}

void TGraphic::Changed() {
    OnChange(this);
}

// ---- TBitmap ----

TBitmap::TBitmap() : image_(std::make_unique<TGraphicImage>()) {}

TBitmap::~TBitmap() = default;

// Accepts any graphic. An icon's pixels lose their alpha in the RGB32 conversion, and the
// transparent colour and its mode are copied only from another bitmap.
void TBitmap::Assign(TPersistent* source) {
    auto* graphic = dynamic_cast<TGraphic*>(source);
    if (graphic == nullptr)
        return TGraphic::Assign(source);
    const TGraphicImage* pixels = graphic->Image();
    image_->image = pixels != nullptr ? pixels->image.convertToFormat(QImage::Format_RGB32) : QImage();
    if (auto* bitmap = dynamic_cast<TBitmap*>(source)) {
        transparentMode_ = bitmap->transparentMode_;
        transparentColor_ = bitmap->transparentColor_;
    }
    SetTransparent(graphic->Transparent());
    BindCanvas();
    Changed();
}

Integer TBitmap::Width() const {
    return image_->image.width();
}
Integer TBitmap::Height() const {
    return image_->image.height();
}
bool TBitmap::Empty() const {
    return image_->image.isNull();
}

void TBitmap::SetWidth(Integer width) {
    SetSize(width, Height());
}
void TBitmap::SetHeight(Integer height) {
    SetSize(Width(), height);
}

void TBitmap::SetSize(Integer width, Integer height) {
    width = std::max(0, width);
    height = std::max(0, height);
    if (width == Width() && height == Height())
        return;
    // The kept part stays; new pixels are white, as a new device bitmap of the VCL.
    QImage resized(width, height, QImage::Format_RGB32);
    resized.fill(Qt::white);
    if (!image_->image.isNull() && width > 0 && height > 0) {
        QPainter painter(&resized);
        painter.drawImage(0, 0, image_->image);
    }
    image_->image = width > 0 && height > 0 ? resized : QImage();
    BindCanvas();
    Changed();
}

TCanvas* TBitmap::Canvas() {
    if (!canvas_) {
        canvas_ = std::make_unique<TCanvas>();
        canvas_->OnChange = TNotifyEvent(this, &TBitmap::CanvasChanged);
        BindCanvas();
    }
    return canvas_.get();
}

void TBitmap::BindCanvas() {
    if (canvas_)
        canvas_->DrawingTarget()->image = &image_->image;
}

// In automatic mode the bottom-left pixel decides: a bitmap 16 pixels high is sampled at (0, 15).
// An empty bitmap has no pixel to sample and gives clNone.
TColor TBitmap::TransparentColor() const {
    if (transparentMode_ == tmFixed && transparentColor_ != clDefault)
        return transparentColor_;
    if (image_->image.isNull())
        return clNone;
    return vcl::qt::FromQRgb(image_->image.pixel(0, image_->image.height() - 1));
}

void TBitmap::SetTransparentColor(TColor color) {
    transparentColor_ = color;
    transparentMode_ = color == clDefault ? tmAuto : tmFixed;
    Changed();
}

void TBitmap::LoadFromBitmapFile(const std::vector<std::uint8_t>& bytes) {
    QImage decoded = DecodeImage(bytes, "BMP");
    if (decoded.isNull())
        throw EInvalidGraphic("Bitmap image is not valid");
    image_->image = decoded.convertToFormat(QImage::Format_RGB32);
    BindCanvas();
    Changed();
}

void TBitmap::LoadFromFile(const String& fileName) {
    LoadFromBitmapFile(vcl::qt::ReadWholeFile(fileName));
}

void TBitmap::ReadData(const std::vector<std::uint8_t>& data) {
    LoadFromBitmapFile(vcl::qt::CountedGraphicData(data, "bitmap"));
}

// QImage refuses to save a null image, so an empty bitmap raises the same exception as a path that
// cannot be written.
void TBitmap::SaveToFile(const String& fileName) const {
    if (!image_->image.save(QString::fromStdString(fileName), "BMP"))
        throw EInvalidGraphic("Cannot write file \"" + fileName + "\"");
}

const TGraphicImage* TBitmap::Image() const {
    return image_->image.isNull() ? nullptr : image_.get();
}

TGraphicImage* TBitmap::MutableImage() {
    return image_.get();
}

// ---- TIcon ----

TIcon::TIcon() : image_(std::make_unique<TGraphicImage>()) {}
TIcon::~TIcon() = default;

void TIcon::Assign(TPersistent* source) {
    auto* icon = dynamic_cast<TIcon*>(source);
    if (icon == nullptr)
        return TGraphic::Assign(source);
    image_->image = icon->image_->image;
    Changed();
}

void TIcon::LoadFromFile(const String& fileName) {
    ReadData(vcl::qt::ReadWholeFile(fileName));
}

void TIcon::ReadData(const std::vector<std::uint8_t>& data) {
    QByteArray bytes(reinterpret_cast<const char*>(data.data()), qsizetype(data.size()));
    QBuffer buffer(&bytes);
    QImageReader reader(&buffer, "ICO");
    QImage largest;
    // An icon may hold several sizes and the largest area wins: of 16x16 and 32x32 (256 against
    // 1024 pixels) the second is kept, and on a tie the earlier one. The loop runs at least once,
    // even when the count is reported as 0.
    for (int i = 0; i < std::max(1, reader.imageCount()); ++i) {
        if (i > 0 && !reader.jumpToNextImage())
            break;
        QImage candidate = reader.read();
        if (candidate.width() * candidate.height() > largest.width() * largest.height())
            largest = candidate;
    }
    if (largest.isNull())
        throw EInvalidGraphic("Icon image is not valid");
    image_->image = largest.convertToFormat(QImage::Format_ARGB32);
    Changed();
}

const TGraphicImage* TIcon::Image() const {
    return image_->image.isNull() ? nullptr : image_.get();
}

// ---- TPicture ----

TPicture::TPicture() = default;
TPicture::~TPicture() = default;

// The extension goes through LowerExtension with a dot put in front, so it is stored in the form
// LoadFromFile looks up: "BMP" becomes "bmp". Registering a name again replaces its factory.
void TPicture::RegisterFileFormat(const String& extension, const String& className, TGraphicFactory factory) {
    FileFormats& formats = TheFileFormats();
    std::lock_guard<std::mutex> guard(formats.lock);
    formats.byExtension[LowerExtension("." + extension)] = FileFormat{className, factory};
    formats.byClassName[className] = factory;
}

// Takes ownership and deletes the old graphic, so pointers to that one end here. A null graphic
// empties the picture, and OnChange is raised either way.
void TPicture::Take(TGraphic* graphic) {
    graphic_.reset(graphic);
    if (graphic_)
        graphic_->OnChange = TNotifyEvent(this, &TPicture::GraphicChanged);
    OnChange(this);
}

void TPicture::GraphicChanged(TObject*) {
    OnChange(this);
}

// Keeps a copy, not the caller's object. The copy is complete before Take deletes the old graphic,
// so passing the picture's own graphic works.
void TPicture::SetGraphic(TGraphic* graphic) {
    if (graphic == nullptr)
        return Take(nullptr);
    TGraphicFactory factory;
    {
        FileFormats& formats = TheFileFormats();
        std::lock_guard<std::mutex> guard(formats.lock);
        auto it = formats.byClassName.find(graphic->ClassName());
        if (it != formats.byClassName.end())
            factory = it->second;
    }
    std::unique_ptr<TGraphic> copy(factory ? factory() : new TBitmap);
    copy->Assign(graphic);
    // TIcon::Assign copies just the pixels between icons, so the transparent flag is carried over
    // here.
    copy->SetTransparent(graphic->Transparent());
    Take(copy.release());
}

void TPicture::Assign(TPersistent* source) {
    if (source == nullptr)
        return Take(nullptr);
    if (auto* picture = dynamic_cast<TPicture*>(source))
        return SetGraphic(picture->Graphic());
    if (auto* graphic = dynamic_cast<TGraphic*>(source))
        return SetGraphic(graphic);
    TPersistent::Assign(source);
}

// The picture owns the result. A held graphic of another class is replaced by a new, empty bitmap,
// so calling this on a picture with an icon discards the icon.
TBitmap* TPicture::Bitmap() {
    auto* bitmap = dynamic_cast<TBitmap*>(graphic_.get());
    if (bitmap == nullptr) {
        bitmap = new TBitmap;
        Take(bitmap);
    }
    return bitmap;
}

void TPicture::LoadFromFile(const String& fileName) {
    FileFormat format;
    {
        FileFormats& formats = TheFileFormats();
        std::lock_guard<std::mutex> guard(formats.lock);
        auto it = formats.byExtension.find(LowerExtension(fileName));
        if (it == formats.byExtension.end())
            throw EInvalidGraphic("Unknown picture file extension (." + LowerExtension(fileName) + ")");
        format = it->second;
    }
    // The graphic is loaded before Take, so a failed load leaves the current one in place.
    std::unique_ptr<TGraphic> graphic(format.factory());
    graphic->LoadFromFile(fileName);
    Take(graphic.release());
}

void TPicture::ReadData(const std::vector<std::uint8_t>& data) {
    if (data.empty())
        throw EInvalidGraphic("Picture data is empty");
    // One length byte, the class name, then the class's own data: for "TBitmap" the byte is 7, the
    // name fills bytes 1 to 7 and the data starts at 8. A length of 0 means no graphic.
    size_t nameLength = data[0];
    if (nameLength == 0)
        return Take(nullptr);
    if (1 + nameLength > data.size())
        throw EInvalidGraphic("Truncated picture data");
    String className(reinterpret_cast<const char*>(data.data()) + 1, nameLength);
    TGraphicFactory factory;
    {
        FileFormats& formats = TheFileFormats();
        std::lock_guard<std::mutex> guard(formats.lock);
        auto it = formats.byClassName.find(className);
        if (it == formats.byClassName.end())
            throw EInvalidGraphic("Unknown picture class " + className);
        factory = it->second;
    }
    std::unique_ptr<TGraphic> graphic(factory());
    graphic->ReadData(std::vector<std::uint8_t>(data.begin() + 1 + nameLength, data.end()));
    Take(graphic.release());
}
