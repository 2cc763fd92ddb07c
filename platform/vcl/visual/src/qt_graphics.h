// The rendering layer behind Graphics.hpp: the Qt image of a graphic, the drawing target of a canvas and the
// colour conversion. Only the VCL's own sources include this.
#pragma once

#include <QColor>
#include <QImage>
#include <QPainter>

#include "Graphics.hpp"

struct TGraphicImage {
    QImage image; // Format_ARGB32 (icons) or Format_RGB32
};

// A bitmap's image (opened for each drawing call), or the painter of a control that is painting.
struct TCanvas::Target {
    QImage* image = nullptr;
    QPainter* painter = nullptr;
    QSize size; // of the control while it paints
};

namespace vcl::qt {

QColor ToQColor(TColor color);
TColor FromQRgb(QRgb rgb);
// The image a graphic draws, with its transparent colour left out (an ARGB copy), or null when empty.
QImage DrawableImage(const TGraphic& graphic);
QFont ToQFont(const TFont& font);
// Reads a whole file; raises EInvalidGraphic (with the file name) when it cannot be read.
std::vector<std::uint8_t> ReadWholeFile(const String& fileName);

// A graphic as a form description stores it: a 32-bit little-endian byte count, then that many bytes.
std::vector<std::uint8_t> CountedGraphicData(const std::vector<std::uint8_t>& data, const char* what);

} // namespace vcl::qt
