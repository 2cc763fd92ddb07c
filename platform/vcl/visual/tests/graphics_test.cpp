// The canvas and pictures: primitives land on GDI's pixels and match the golden image, CopyRect clips at
// every edge, a JPEG of our own decodes through libjpeg close to the picture it was made from, pictures come
// from files and from the Data of a form description.
#include <cmath>
#include <fstream>

#include <gtest/gtest.h>

#include <QPainter>

#include "../src/qt_graphics.h"
#include "golden_image.h"
#include "jpeg.hpp"

namespace {

QImage ImageOf(TBitmap& bitmap) {
    return bitmap.MutableImage()->image;
}

// The tests read pixels they have not drawn on as clWhite, so they depend on SetSize giving a new
// bitmap white pixels.
std::unique_ptr<TBitmap> WhiteBitmap(int width, int height) {
    auto bitmap = std::make_unique<TBitmap>();
    bitmap->SetSize(width, height);
    return bitmap;
}

TEST(Canvas, LinesLeaveOutTheirEndPointAndRectanglesTheirRightAndBottomEdge) {
    auto bitmap = WhiteBitmap(20, 20);
    TCanvas* canvas = bitmap->Canvas();
    canvas->Pen()->SetColor(clRed);
    canvas->MoveTo(2, 3);
    // Covers x from 2 to 7 in row 3. The end point (8, 3) stays white but becomes the pen
    // position, so the next line starts by painting it.
    canvas->LineTo(8, 3);
    EXPECT_EQ(canvas->Pixels(2, 3), clRed);
    EXPECT_EQ(canvas->Pixels(7, 3), clRed);
    EXPECT_EQ(canvas->Pixels(8, 3), clWhite);
    EXPECT_EQ(canvas->PenPos(), Point(8, 3));
    canvas->LineTo(8, 9); // continues from the pen position, without its own end point
    EXPECT_EQ(canvas->Pixels(8, 3), clRed);
    EXPECT_EQ(canvas->Pixels(8, 8), clRed);
    EXPECT_EQ(canvas->Pixels(8, 9), clWhite);
    canvas->Brush()->SetColor(clBlue);
    canvas->FillRect(Rect(10, 10, 13, 12));
    int blue = 0;
    for (int y = 8; y < 15; ++y)
        for (int x = 8; x < 16; ++x)
            blue += canvas->Pixels(x, y) == clBlue ? 1 : 0;
    // The rectangle is 3 wide (10 to 12) and 2 high (10 to 11), which gives 6 pixels. The scan
    // reaches past it on each side, so a fill one pixel too large would be counted as well.
    EXPECT_EQ(blue, 6);
    EXPECT_EQ(canvas->Pixels(12, 11), clBlue);
    EXPECT_EQ(canvas->Pixels(13, 11), clWhite);
    // Rectangle: pen outline on the outer pixels inside the rectangle, brush within.
    canvas->Pen()->SetColor(clBlack);
    canvas->Brush()->SetColor(clLime);
    // The right and bottom bounds are exclusive: the outline runs over x 1 to 5 and y 12 to 17,
    // which makes (5, 17) its last corner.
    canvas->Rectangle(1, 12, 6, 18);
    EXPECT_EQ(canvas->Pixels(1, 12), clBlack);
    EXPECT_EQ(canvas->Pixels(5, 17), clBlack);
    EXPECT_EQ(canvas->Pixels(6, 17), clWhite);
    EXPECT_EQ(canvas->Pixels(5, 18), clWhite);
    EXPECT_EQ(canvas->Pixels(3, 15), clLime);
}

TEST(Canvas, PrimitivesMatchTheGoldenImage) {
    auto bitmap = WhiteBitmap(64, 48);
    TCanvas* canvas = bitmap->Canvas();
    // A TColor holds red in its lowest byte, so this is red A0, green C0, blue E0: a light blue.
    canvas->Brush()->SetColor(TColor(0x00E0C0A0));
    canvas->FillRect(Rect(0, 0, 64, 16));
    canvas->Pen()->SetColor(clNavy);
    canvas->MoveTo(0, 47);
    canvas->LineTo(63, 20); // a shallow diagonal
    canvas->MoveTo(40, 2);
    canvas->LineTo(30, 45); // a steep one, right to left
    canvas->Pen()->SetColor(clMaroon);
    canvas->Brush()->SetColor(clYellow);
    canvas->Ellipse(4, 20, 28, 40);
    canvas->Pen()->SetColor(clGreen);
    // From here on shapes are outlines only, and what was drawn before shows through them. The
    // order of the calls is therefore part of the golden image.
    canvas->Brush()->SetStyle(bsClear);
    canvas->Rectangle(44, 24, 60, 44);
    canvas->Ellipse(46, 26, 51, 31); // a small circle: odd size
    canvas->Pen()->SetColor(clPurple);
    canvas->Pen()->SetWidth(3);
    canvas->MoveTo(6, 6);
    canvas->LineTo(30, 10);
    // No tolerance is given, so a single pixel that is off by one in one channel fails the test.
    EXPECT_TRUE(vcl_test::MatchesGolden(ImageOf(*bitmap), "canvas_primitives.png"));
}

// A source of 8 x 6 pixels, each with its own colour, copied onto a dest of 10 x 10 at rectangles that reach
// over each edge of source and dest: every copied pixel must come from its own place, the rest stay
// untouched.
TEST(Canvas, CopyRectClipsAtEveryEdgeOfSourceAndDest) {
    auto source = WhiteBitmap(8, 6);
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 8; ++x)
            source->Canvas()->SetPixel(x, y, TColor((x * 20 + 1) | (y * 30 + 1) << 8));
    // The same formula as the one that filled the source. Red tells the column (1 to 141) and
    // green the row (1 to 151); both fit a byte, so no two source pixels share a colour. Blue is
    // 0, so none of them can be mistaken for the white of an untouched dest.
    auto colourAt = [](int sx, int sy) { return TColor((sx * 20 + 1) | (sy * 30 + 1) << 8); };
    struct Case {
        TRect dest;
        TRect from;
        const char* edge;
    };
    // In each case both rectangles have the same size, so pixels are copied one to one and only
    // the clipping is tested. The last two cases copy nothing at all.
    const Case cases[] = {
        {Rect(2, 2, 6, 6), Rect(-2, 1, 2, 5), "source left"},
        {Rect(2, 2, 6, 6), Rect(6, 1, 10, 5), "source right"},
        {Rect(2, 2, 6, 6), Rect(1, -3, 5, 1), "source top"},
        {Rect(2, 2, 6, 6), Rect(1, 4, 5, 8), "source bottom"},
        {Rect(-2, 3, 2, 7), Rect(1, 1, 5, 5), "dest left"},
        {Rect(8, 3, 12, 7), Rect(1, 1, 5, 5), "dest right"},
        {Rect(3, -3, 7, 1), Rect(1, 1, 5, 5), "dest top"},
        {Rect(3, 8, 7, 12), Rect(1, 1, 5, 5), "dest bottom"},
        {Rect(-5, -5, 15, 15), Rect(-6, -7, 14, 13), "all edges at once"},
        {Rect(20, 20, 24, 24), Rect(1, 1, 5, 5), "dest outside"},
        {Rect(2, 2, 6, 6), Rect(10, 10, 14, 14), "source outside"},
    };
    for (const Case& c : cases) {
        auto dest = WhiteBitmap(10, 10);
        dest->Canvas()->CopyRect(c.dest, source->Canvas(), c.from);
        for (int y = 0; y < 10; ++y) {
            for (int x = 0; x < 10; ++x) {
                // Takes a dest pixel back to its source pixel. For "source left", x = 2 gives 2 -
                // 2 - 2 = -2, outside the source, so it stays white; x = 4 gives 0, the first
                // column copied. For "all edges at once", dest (1, 2) receives source (0, 0), and
                // the copy ends at (8, 7).
                int sx = x - c.dest.Left + c.from.Left, sy = y - c.dest.Top + c.from.Top;
                bool copied = c.dest.Contains(Point(x, y)) && sx >= 0 && sx < 8 && sy >= 0 && sy < 6;
                TColor expected = copied ? colourAt(sx, sy) : clWhite;
                // ASSERT stops at the first wrong pixel, so one shifted copy does not print a
                // hundred failures.
                ASSERT_EQ(dest->Canvas()->Pixels(x, y), expected) << c.edge << " at " << x << "," << y;
            }
        }
    }
}

TEST(Canvas, CopyRectStretchesWhenTheSizesDiffer) {
    auto source = WhiteBitmap(2, 1);
    source->Canvas()->SetPixel(0, 0, clRed);
    source->Canvas()->SetPixel(1, 0, clBlue);
    auto dest = WhiteBitmap(4, 2);
    // Each source pixel becomes a block of 2 x 2: columns 0 and 1 are red, 2 and 3 blue. The two
    // columns checked meet at the border, so blending between neighbours would show there.
    dest->Canvas()->CopyRect(Rect(0, 0, 4, 2), source->Canvas(), Rect(0, 0, 2, 1));
    EXPECT_EQ(dest->Canvas()->Pixels(1, 1), clRed);
    EXPECT_EQ(dest->Canvas()->Pixels(2, 0), clBlue);
}

TEST(Canvas, TransparentBitmapsLeaveTheirBottomLeftColourOut) {
    auto sprite = WhiteBitmap(3, 3);
    sprite->Canvas()->Brush()->SetColor(clFuchsia);
    sprite->Canvas()->FillRect(Rect(0, 0, 3, 3));
    sprite->Canvas()->SetPixel(1, 1, clRed);
    sprite->SetTransparent(true);
    // No transparent colour was set; it is read from the bottom left pixel (0, 2), which the fill
    // made fuchsia.
    EXPECT_EQ(sprite->TransparentColor(), clFuchsia);
    auto back = WhiteBitmap(5, 5);
    // Drawn at (1, 1), the sprite puts its red middle on (2, 2) and its fuchsia corner on (1, 1),
    // where the white background must remain.
    back->Canvas()->Draw(1, 1, sprite.get());
    EXPECT_EQ(back->Canvas()->Pixels(2, 2), clRed);
    EXPECT_EQ(back->Canvas()->Pixels(1, 1), clWhite);
    sprite->SetTransparent(false);
    back->Canvas()->Draw(1, 1, sprite.get());
    EXPECT_EQ(back->Canvas()->Pixels(1, 1), clFuchsia);
}

// Our own artwork: a dial over a gradient, made once (HCX_UPDATE_GOLDEN=1) as the lossless golden picture and
// its JPEG encoding (by Qt's image writer, not by the code under test).
QImage DialArtwork() {
    // A new QImage has undefined pixels, so the gradient has to cover the whole picture before
    // anything else is drawn.
    QImage art(96, 64, QImage::Format_RGB32);
    QPainter painter(&art);
    QLinearGradient gradient(0, 0, 96, 64);
    gradient.setColorAt(0, QColor(30, 40, 90));
    gradient.setColorAt(1, QColor(200, 160, 60));
    painter.fillRect(art.rect(), gradient);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(QColor(220, 220, 230));
    painter.setPen(QPen(QColor(20, 20, 20), 3));
    painter.drawEllipse(QPointF(48, 32), 24, 24);
    painter.setPen(QPen(QColor(200, 30, 30), 4, Qt::SolidLine, Qt::RoundCap));
    painter.drawLine(QPointF(48, 32), QPointF(62, 18));
    return art;
}

TEST(JPEGImage, DecodesThroughLibjpegCloseToTheOriginalPicture) {
    std::string jpegPath = vcl_test::GoldenPath("dial.jpg");
    // The JPEG must be written before it is loaded below, so that an updating run also works when
    // the file does not exist yet.
    if (vcl_test::UpdatingGoldens()) {
        QImage art = DialArtwork();
        art.save(QString::fromStdString(vcl_test::GoldenPath("dial.png")), "PNG");
        art.save(QString::fromStdString(jpegPath), "JPEG", 90);
    }
    TJPEGImage jpeg;
    jpeg.LoadFromFile(jpegPath);
    ASSERT_EQ(jpeg.Width(), 96);
    ASSERT_EQ(jpeg.Height(), 64);
    // JPEG is lossy: a single channel may be off by up to 96, as can happen at the sharp edges of
    // the dial, while the mean of 3.0 still holds the picture as a whole close.
    EXPECT_TRUE(vcl_test::MatchesGolden(jpeg.Image()->image, "dial.png", 96, 3.0));

    // Drawn onto a bitmap's canvas, then scaled down by the decoder itself.
    auto bitmap = WhiteBitmap(100, 70);
    bitmap->Canvas()->Draw(2, 3, &jpeg);
    // The part cut out at (2, 3) has the size of the JPEG, 96 x 64, so the comparison covers every
    // pixel of it.
    EXPECT_EQ(vcl_test::CompareImages(bitmap->MutableImage()->image.copy(2, 3, 96, 64), jpeg.Image()->image)
                  .differingPixels,
              0);
    // The scale applies to the picture already loaded: 96 / 2 = 48, without another LoadFromFile.
    jpeg.SetScale(jsHalf);
    EXPECT_EQ(jpeg.Width(), 48);
    jpeg.SetGrayscale(true);
    // The middle of the halved picture, 48 x 32, is where the red hand starts. Red and blue differ
    // clearly there in colour, so they can agree only if the grayscale setting took effect.
    QRgb centre = jpeg.Image()->image.pixel(24, 16);
    EXPECT_EQ(qRed(centre), qBlue(centre));
}

// One object takes all the damaged data in turn, so each refusal must leave the good picture in
// place for the next one. A width of 96 shows that it is still there.
TEST(JPEGImage, DamagedDataIsRefusedAndThePictureKept) {
    TJPEGImage jpeg;
    jpeg.LoadFromFile(vcl_test::GoldenPath("dial.jpg"));
    std::vector<std::uint8_t> bytes = vcl::qt::ReadWholeFile(vcl_test::GoldenPath("dial.jpg"));
    const std::vector<std::vector<std::uint8_t>> damaged = {
        {},
        {0xFF, 0xD8, 0xFF},                                            // cut after the start marker
        std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 200), // cut inside the tables
        {'B', 'M', 0, 0},                                              // not a JPEG
    };
    for (const auto& data : damaged) {
        EXPECT_THROW(jpeg.LoadFromBytes(data), EInvalidGraphic);
        EXPECT_EQ(jpeg.Width(), 96);
    }
    EXPECT_THROW(jpeg.LoadFromFile(vcl_test::OutputPath("no-such.jpg")), EInvalidGraphic);
}

// Builds the stored form of a picture: a length byte, the class name, the file size as four bytes
// with the lowest first, then the file. "TBitmap" with a file of 3 bytes gives 1 + 7 + 4 + 3 = 15
// bytes. The length byte limits the name to 255 characters.
std::vector<std::uint8_t> PictureData(const std::string& className, const std::vector<std::uint8_t>& file) {
    std::vector<std::uint8_t> data;
    data.push_back(std::uint8_t(className.size()));
    for (char c : className)
        data.push_back(std::uint8_t(c));
    std::uint32_t size = std::uint32_t(file.size());
    for (int i = 0; i < 4; ++i)
        data.push_back(std::uint8_t(size >> (8 * i)));
    for (std::uint8_t b : file)
        data.push_back(b);
    return data;
}

TEST(Picture, TakesItsGraphicClassFromTheFileOrTheStoredClassName) {
    TPicture picture;
    int changes = 0;
    struct Counter : TObject {
        int* count;
        void Changed(TObject*) { ++*count; }
    } counter;
    // The pointer has no initial value, so it must be set before the first load can raise
    // OnChange.
    counter.count = &changes;
    picture.OnChange = TNotifyEvent(&counter, &Counter::Changed);

    picture.LoadFromFile(vcl_test::GoldenPath("dial.jpg"));
    EXPECT_NE(dynamic_cast<TJPEGImage*>(picture.Graphic()), nullptr);
    EXPECT_EQ(picture.Width(), 96);
    // The test asks for at least one event and leaves open how many a single load raises.
    EXPECT_GE(changes, 1);

    auto bitmap = WhiteBitmap(5, 4);
    std::string bmpPath = vcl_test::OutputPath("picture-test.bmp");
    bitmap->SaveToFile(bmpPath);
    picture.ReadData(PictureData("TBitmap", vcl::qt::ReadWholeFile(bmpPath)));
    ASSERT_NE(dynamic_cast<TBitmap*>(picture.Graphic()), nullptr);
    EXPECT_EQ(picture.Height(), 4);
    picture.ReadData(PictureData("TJPEGImage", vcl::qt::ReadWholeFile(vcl_test::GoldenPath("dial.jpg"))));
    EXPECT_EQ(picture.Width(), 96);
    // The layout is valid here; the data is refused because no graphic class goes by that name.
    EXPECT_THROW(picture.ReadData(PictureData("TGif", {1, 2})), EInvalidGraphic);
    std::vector<std::uint8_t> truncated = PictureData("TBitmap", {1, 2, 3});
    // Leaves 13 of the 15 bytes: the size still says 3, but only 1 byte of the file follows.
    truncated.resize(truncated.size() - 2);
    EXPECT_THROW(picture.ReadData(truncated), EInvalidGraphic);
    EXPECT_THROW(picture.LoadFromFile("picture.xyz"), EInvalidGraphic);
    EXPECT_EQ(picture.Width(), 96);       // kept through every refusal
    // Must come last, since Bitmap() changes the picture it is asked of: the JPEG gives way to a
    // new, empty bitmap, hence the width of 0 below.
    EXPECT_NE(picture.Bitmap(), nullptr); // asking for a bitmap replaces the JPEG
    EXPECT_EQ(picture.Width(), 0);
}

} // namespace
