// Golden image comparison for the VCL's rendering tests.
#include <gtest/gtest.h>

#include "golden_image.h"

#include <cstdlib>
#include <filesystem>

namespace vcl_test {

// The path lies in the source tree, not the build tree, so writing a golden image changes the
// checked-in file itself.
std::string GoldenPath(const std::string& name) {
    return std::string(VCL_TEST_SOURCE_DIR) + "/golden/" + name;
}

// The output directory is made on each call, because saving a picture does not create missing
// directories. A directory that exists already is no error; one that cannot be made throws
// std::filesystem::filesystem_error.
std::string OutputPath(const std::string& name) {
    std::filesystem::create_directories(VCL_TEST_OUTPUT_DIR);
    return std::string(VCL_TEST_OUTPUT_DIR) + "/" + name;
}

// Only the exact value "1" switches to writing. An unset variable, "0" or "true" all leave the
// tests comparing.
bool UpdatingGoldens() {
    const char* update = std::getenv("HCX_UPDATE_GOLDEN");
    return update != nullptr && std::string(update) == "1";
}

// For pictures of different size the result keeps its defaults: sameSize is false and the counts
// are 0 because nothing was compared. Callers must look at sameSize before they trust the zeros.
ImageDifference CompareImages(const QImage& actual, const QImage& expected) {
    ImageDifference difference;
    if (actual.size() != expected.size())
        return difference;
    difference.sameSize = true;
    // Both pictures are brought to one format without alpha, so a different pixel layout or alpha
    // channel alone does not count as a difference.
    QImage a = actual.convertToFormat(QImage::Format_RGB32);
    QImage e = expected.convertToFormat(QImage::Format_RGB32);
    long long total = 0;
    for (int y = 0; y < a.height(); ++y) {
        for (int x = 0; x < a.width(); ++x) {
            QRgb pa = a.pixel(x, y), pe = e.pixel(x, y);
            int channels[3] = {std::abs(qRed(pa) - qRed(pe)), std::abs(qGreen(pa) - qGreen(pe)),
                               std::abs(qBlue(pa) - qBlue(pe))};
            bool differs = false;
            for (int c : channels) {
                total += c;
                difference.maxChannelDifference = std::max(difference.maxChannelDifference, c);
                differs = differs || c != 0;
            }
            difference.differingPixels += differs ? 1 : 0;
        }
    }
    // The mean is taken over all channels of all pixels, equal ones included. In a picture of 2 x
    // 1 pixels with one channel off by 6 it is 6 / (3 * 2 * 1) = 1.0, while the maximum is 6.
    difference.meanChannelDifference = double(total) / (3.0 * a.width() * a.height());
    return difference;
}

::testing::AssertionResult MatchesGolden(const QImage& actual, const std::string& name, int maxDifference,
                                         double meanDifference) {
    // When goldens are being written nothing is compared, and both tolerances are ignored.
    if (UpdatingGoldens()) {
        actual.save(QString::fromStdString(GoldenPath(name)), "PNG");
        return ::testing::AssertionSuccess() << "golden image written";
    }
    QImage expected(QString::fromStdString(GoldenPath(name)));
    if (expected.isNull())
        return ::testing::AssertionFailure() << "no golden image " << GoldenPath(name);
    ImageDifference d = CompareImages(actual, expected);
    bool ok =
        d.sameSize && d.maxChannelDifference <= maxDifference && d.meanChannelDifference <= meanDifference;
    if (ok)
        return ::testing::AssertionSuccess();
    actual.save(QString::fromStdString(OutputPath("actual-" + name)), "PNG");
    return ::testing::AssertionFailure()
           << name << ": size " << (d.sameSize ? "same" : "differs") << ", " << d.differingPixels
           << " pixels differ, max " << d.maxChannelDifference << ", mean " << d.meanChannelDifference
           << "; rendering saved as " << OutputPath("actual-" + name);
}

} // namespace vcl_test

// The font library and the desktop bus library (Qt's X platform) keep caches for the life of the process;
// under the leak checker they are not this system's leaks.
extern "C" const char* __lsan_default_suppressions() {
    // The leak checker looks this function up by its C name, hence extern "C", and reads one
    // pattern per line.
    return "leak:libfontconfig.so\nleak:libdbus-1.so\n";
}
