// Comparison of rendered pictures with golden images kept beside the tests. HCX_UPDATE_GOLDEN=1 writes the
// golden image from the rendering instead (to be looked at before it is committed); a mismatch saves the
// rendering into the test output directory.
#pragma once

#include <gtest/gtest.h>

#include <QImage>
#include <string>

namespace vcl_test {

std::string GoldenPath(const std::string& name);
std::string OutputPath(const std::string& name);
bool UpdatingGoldens();

struct ImageDifference {
    bool sameSize = false;
    int differingPixels = 0;
    int maxChannelDifference = 0;
    double meanChannelDifference = 0.0;
};

ImageDifference CompareImages(const QImage& actual, const QImage& expected);

// Checks actual against the golden image name (PNG): exact when tolerance is 0, else every channel within
// maxDifference and the mean within meanDifference.
::testing::AssertionResult MatchesGolden(const QImage& actual, const std::string& name, int maxDifference = 0,
                                         double meanDifference = 0.0);

} // namespace vcl_test
