// The demo form as a real window on an X server of its own (Xvfb), captured from the server with xwd and
// compared with the golden picture that the offscreen rendering matches.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <thread>

#include <QImage>

#include "../src/qt_controls.h"
#include "VclTesting.hpp"
#include "demo_form.h"
#include "golden_image.h"

// Starts a private X server, shows the demo form on it and compares what the server displays with
// a golden picture. VirtualXServer owns the server process and yields the display name, which goes
// both to Qt through the environment and to xwd on its command line. CaptureScreen() runs xwd into
// a file and ReadXwd() decodes that into a QImage. The test repeats capture and comparison until
// the pictures agree or the attempts run out.
extern char** environ;

namespace {

bool Executable(const char* path) {
    return access(path, X_OK) == 0;
}

// An X server for this test program alone: Xvfb picks a free display number and writes it to a pipe.
class VirtualXServer {
public:
    bool Start() {
        int fds[2];
        if (pipe(fds) != 0)
            return false;
        // The child inherits the pipe's write end under the same descriptor number, so the number
        // can be passed as an argument.
        std::string fd = std::to_string(fds[1]);
        const char* argv[] = {"Xvfb",       "-displayfd", fd.c_str(), "-screen", "0",
                              "400x300x24", "-nolisten",  "tcp",      nullptr};
        int result = posix_spawn(&pid_, "/usr/bin/Xvfb", nullptr, nullptr, const_cast<char**>(argv), environ);
        // With our copy of the write end closed, the read below ends if the server exits without
        // writing; otherwise it would wait forever.
        close(fds[1]);
        if (result != 0) {
            close(fds[0]);
            return false;
        }
        std::string number;
        char c;
        // A server that writes "99" and a newline gives the display ":99".
        while (read(fds[0], &c, 1) == 1 && c != '\n')
            number += c;
        close(fds[0]);
        if (number.empty())
            return false;
        display_ = ":" + number;
        return true;
    }
    ~VirtualXServer() {
        // A pid of 0 means nothing was started, and kill(0, ...) would signal the test's own
        // process group. Waiting after the signal keeps the ended server from staying behind as a
        // zombie.
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    const std::string& display() const { return display_; }

private:
    pid_t pid_ = 0;
    std::string display_;
};

uint32_t BigEndian(const std::vector<uint8_t>& data, size_t offset) {
    // Each byte is widened before the shift, since 0x80 << 24 does not fit an int. The bytes 00 00
    // 01 90 give 400.
    return uint32_t(data[offset]) << 24 | uint32_t(data[offset + 1]) << 16 | uint32_t(data[offset + 2]) << 8 |
           data[offset + 3];
}

// The root window as xwd writes it (a ZPixmap, TrueColor); null when it is not that.
QImage ReadXwd(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // BigEndian() checks no bounds, so the fixed 100-byte header must be there before its fields
    // are read. A file that could not be opened gives no data and ends here too.
    if (data.size() < 100)
        return QImage();
    uint32_t headerSize = BigEndian(data, 0), format = BigEndian(data, 8), width = BigEndian(data, 16),
             height = BigEndian(data, 20), byteOrder = BigEndian(data, 28),
             bitsPerPixel = BigEndian(data, 44), bytesPerLine = BigEndian(data, 48),
             colours = BigEndian(data, 76);
    uint32_t bytesPerPixel = bitsPerPixel / 8; // Xvfb's 24-bit screen packs a pixel in 3 bytes
    if (format != 2 || (bitsPerPixel != 24 && bitsPerPixel != 32))
        return QImage();
    // The pixels follow the header and a colour table of 12 bytes an entry: a header of 104 bytes
    // and 256 colours put them at 104 + 3072 = 3176.
    size_t pixels = size_t(headerSize) + size_t(colours) * 12;
    if (data.size() < pixels + size_t(bytesPerLine) * height)
        return QImage();
    QImage image(int(width), int(height), QImage::Format_RGB32);
    for (uint32_t y = 0; y < height; ++y) {
        // Rows are bytesPerLine apart, which may be more than width * bytesPerPixel because of
        // padding.
        const uint8_t* row = data.data() + pixels + size_t(y) * bytesPerLine;
        for (uint32_t x = 0; x < width; ++x) {
            const uint8_t* p = row + x * bytesPerPixel;
            // Byte order 0 stores blue first. In the other order the colour is in the last three
            // bytes, so a 4-byte pixel skips p[0] and a 3-byte pixel starts at it.
            image.setPixel(int(x), int(y),
                           byteOrder == 0
                               ? qRgb(p[2], p[1], p[0])
                               : qRgb(p[bytesPerPixel - 3], p[bytesPerPixel - 2], p[bytesPerPixel - 1]));
        }
    }
    return image;
}

QImage CaptureScreen(const std::string& display, const std::string& path) {
    std::string command = "xwd -root -silent -display " + display + " -out " + path;
    if (std::system(command.c_str()) != 0)
        return QImage();
    return ReadXwd(path);
}

TEST(DisplayTest, DemoFormOnAnXServerLooksAsOffscreen) {
    if (!Executable("/usr/bin/Xvfb") || !Executable("/usr/bin/xwd"))
        GTEST_SKIP() << "Xvfb or xwd not installed";
    VirtualXServer server;
    ASSERT_TRUE(server.Start());
    // DISPLAY must be set before PlatformName() brings up the Qt application, because the xcb
    // platform connects to its server at that point.
    setenv("DISPLAY", server.display().c_str(), 1);
    setenv("HCX_VCL_PLATFORM", "xcb", 1);
    RegisterDemoForm();
    ASSERT_EQ(vcl::testing::PlatformName(), "xcb");

    // Declared after the server, so the form is destroyed first, while its display still exists.
    std::unique_ptr<TfrmDemo> form(new TfrmDemo(nullptr));
    vcl::testing::ShowForCapture(form.get());
    QImage golden(QString::fromStdString(vcl_test::GoldenPath("demo_form.png")));
    ASSERT_FALSE(golden.isNull());
    TPoint origin = form->ClientOrigin();
    std::string xwdPath = vcl_test::OutputPath("demo-form-xvfb.xwd");
    // The server shows the window once Qt has drawn and flushed it: look again until it does.
    vcl_test::ImageDifference difference;
    QImage client;
    for (int attempt = 0; attempt < 100; ++attempt) {
        Application->ProcessMessages();
        QImage screen = CaptureScreen(server.display(), xwdPath);
        ASSERT_FALSE(screen.isNull()) << "xwd gave no picture";
        // The capture shows the whole root window; cutting at the client origin leaves out
        // everything around the client area.
        client = screen.copy(origin.X, origin.Y, golden.width(), golden.height());
        difference = vcl_test::CompareImages(client, golden);
        if (difference.sameSize && difference.differingPixels == 0)
            break;
        // A hundred attempts with 20 ms pauses allow at least 2 seconds in all. If none matches,
        // the last capture is saved and the checks below report its difference.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    client.save(QString::fromStdString(vcl_test::OutputPath("demo-form-xvfb.png")), "PNG");
    EXPECT_TRUE(difference.sameSize);
    EXPECT_EQ(difference.differingPixels, 0)
        << "max " << difference.maxChannelDifference << "; captured picture in "
        << vcl_test::OutputPath("demo-form-xvfb.png");
}

} // namespace
