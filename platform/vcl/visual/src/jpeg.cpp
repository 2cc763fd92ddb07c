// TJPEGImage: the bytes of a JPEG file kept as loaded and decoded through libjpeg's decompression API
// (version 62) into the picture's pixels.
#include "jpeg.hpp"

#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>

#include "qt_graphics.h"

static_assert(JPEG_LIB_VERSION == 62, "the pictures are decoded through libjpeg's API version 62");

namespace {

// libjpeg reports a fatal error through error_exit, which must not return: it jumps back to the decoder.
struct ErrorManager {
    // Must stay the first member: info->err points at it, and ExitOnError casts that pointer back
    // to the whole ErrorManager.
    jpeg_error_mgr base;
    std::jmp_buf resume;
    char message[JMSG_LENGTH_MAX];
};

// Saves the formatted text before jumping, because the decoder reports it after the jump.
void ExitOnError(j_common_ptr info) {
    auto* errors = reinterpret_cast<ErrorManager*>(info->err);
    (*info->err->format_message)(info, errors->message);
    std::longjmp(errors->resume, 1);
}

// The library's default prints warnings to stderr; this keeps them quiet, and decoding goes on.
void IgnoreMessage(j_common_ptr) {}

// Decodes into image (RGB32); false with the library's message when the data is not a JPEG it can read. Holds
// nothing with a destructor across the jumps.
bool DecodeJpeg(const std::uint8_t* data, size_t size, bool grayscale, int scaleDenominator, bool fast,
                QImage* image, char* message) {
    jpeg_decompress_struct info;
    ErrorManager errors;
    // Fills in the default handlers, so the two replacements have to be set after it.
    info.err = jpeg_std_error(&errors.base);
    errors.base.error_exit = ExitOnError;
    errors.base.output_message = IgnoreMessage;
    errors.message[0] = 0;
    // Set before the first library call that can fail. A fatal error in any later call lands here
    // with a nonzero value, and the decoder is freed before false is returned.
    if (setjmp(errors.resume) != 0) {
        jpeg_destroy_decompress(&info);
        std::snprintf(message, JMSG_LENGTH_MAX, "%s", errors.message);
        return false;
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, const_cast<unsigned char*>(data), static_cast<unsigned long>(size));
    jpeg_read_header(&info, TRUE);
    // The colour space is known only after the header is read, and the library does not convert
    // these two to RGB.
    if (info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK) {
        std::snprintf(message, JMSG_LENGTH_MAX, "CMYK pictures are not supported");
        jpeg_destroy_decompress(&info);
        return false;
    }
    info.out_color_space = grayscale ? JCS_GRAYSCALE : JCS_RGB;
    // The picture is scaled by 1/scaleDenominator, rounded up: 101 pixels with a denominator of 2
    // become 51.
    info.scale_num = 1;
    info.scale_denom = static_cast<unsigned int>(scaleDenominator);
    if (fast) {
        info.dct_method = JDCT_IFAST;
        info.do_fancy_upsampling = FALSE;
    }
    // The scaled output size and the number of components used below are settled by this call.
    jpeg_start_decompress(&info);
    *image = QImage(int(info.output_width), int(info.output_height), QImage::Format_RGB32);
    // The row buffer comes from the library's pool, which jpeg_destroy_decompress frees on every way out.
    JSAMPARRAY rows = (*info.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&info), JPOOL_IMAGE,
                                                info.output_width * JDIMENSION(info.output_components), 1);
    while (info.output_scanline < info.output_height) {
        int y = int(info.output_scanline);
        // Reading a row advances output_scanline, which ends the loop; that is why y is taken
        // before the call.
        jpeg_read_scanlines(&info, rows, 1);
        auto* line = reinterpret_cast<QRgb*>(image->scanLine(y));
        for (JDIMENSION x = 0; x < info.output_width; ++x) {
            // With three components, pixel x = 2 starts at sample 6. A grayscale row has one
            // sample per pixel, copied into red, green and blue.
            const JSAMPLE* px = rows[0] + size_t(x) * size_t(info.output_components);
            line[x] = info.output_components == 1 ? qRgb(px[0], px[0], px[0]) : qRgb(px[0], px[1], px[2]);
        }
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return true;
}

// The initialiser runs at program start and registers both file extensions for the same class.
const bool jpegFormat = [] {
    TPicture::RegisterFileFormat("jpg", "TJPEGImage", [] { return new TJPEGImage; });
    TPicture::RegisterFileFormat("jpeg", "TJPEGImage", [] { return new TJPEGImage; });
    return true;
}();

} // namespace

TJPEGImage::TJPEGImage() : image_(std::make_unique<TGraphicImage>()) {}
TJPEGImage::~TJPEGImage() = default;

void TJPEGImage::Assign(TPersistent* source) {
    auto* other = dynamic_cast<TJPEGImage*>(source);
    if (other == nullptr)
        return TGraphic::Assign(source);
    // The bytes, the settings and the decoded pixels are copied together, so no new decoding is
    // needed.
    data_ = other->data_;
    grayscale_ = other->grayscale_;
    scale_ = other->scale_;
    performance_ = other->performance_;
    image_->image = other->image_->image;
    Changed();
}

void TJPEGImage::SetGrayscale(bool grayscale) {
    if (grayscale == grayscale_)
        return;
    // Stored before decoding, since Decode reads it. Without data the setting simply waits for the
    // next load; the scale and performance setters work the same way.
    grayscale_ = grayscale;
    Decode();
}

void TJPEGImage::SetScale(TJPEGScale scale) {
    if (scale == scale_)
        return;
    scale_ = scale;
    Decode();
}

void TJPEGImage::SetPerformance(TJPEGPerformance performance) {
    if (performance == performance_)
        return;
    performance_ = performance;
    Decode();
}

void TJPEGImage::Decode() {
    if (data_.empty())
        return;
    QImage decoded;
    char message[JMSG_LENGTH_MAX] = {};
    // The denominator is a power of two: a scale value of 3 gives 1 << 3 = 8, so 800 pixels become
    // 100.
    if (!DecodeJpeg(data_.data(), data_.size(), grayscale_, 1 << int(scale_), performance_ == jpBestSpeed,
                    &decoded, message)) {
        throw EInvalidGraphic(String("JPEG error: ") + message);
    }
    // Replaced only after a successful decode, so a failure leaves the old picture in place.
    image_->image = decoded;
    Changed();
}

void TJPEGImage::LoadFromBytes(const std::vector<std::uint8_t>& bytes) {
    // Decode returns quietly on empty data, so the error has to be raised here.
    if (bytes.empty())
        throw EInvalidGraphic("JPEG error: no data");
    std::vector<std::uint8_t> previous = std::move(data_);
    data_ = bytes;
    try {
        Decode();
    } catch (...) {
        // Puts the old bytes back, so that they still match the picture, which Decode has not
        // changed.
        data_ = std::move(previous);
        throw;
    }
}

void TJPEGImage::LoadFromFile(const String& fileName) {
    LoadFromBytes(vcl::qt::ReadWholeFile(fileName));
}

void TJPEGImage::ReadData(const std::vector<std::uint8_t>& data) {
    LoadFromBytes(vcl::qt::CountedGraphicData(data, "JPEG"));
}

const TGraphicImage* TJPEGImage::Image() const {
    // Null until a first decode has succeeded, so callers must check the result.
    return image_->image.isNull() ? nullptr : image_.get();
}
