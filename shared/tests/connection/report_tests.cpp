// What the start-up report shows for each overall status and set of card
// states, and the driver messages' handling of bad handles and messages.
#include "drvconn.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Collects the texts of message boxes in place of showing them, so that the tests can compare what
// the status report would tell the user. Install hands out a callback that holds this object's
// address, so the object must stay where it is until its destructor removes the callback. The
// report test uses a new collector for each case; the handle test needs none, because it looks
// only at return values.
struct ShownMessages {
    std::vector<std::string> texts;
    void Install() {
        drvconn::SetMessageBoxShow([this](std::unique_ptr<Msgtext::MessageBoxRequest> request) {
            texts.push_back(Msgtext::AnsiToUtf8(request->Text));
            return true;
        });
    }
    ~ShownMessages() { drvconn::SetMessageBoxShow(nullptr); }
};

// Cards are numbered from 1 in the text, so slot 1 of a status block is reported as card #2.
std::string CardText(int card) {
    return "Die Hardware der Halyx CX 824 Karte #" + std::to_string(card) +
           " konnte nicht initialisiert werden. ";
}

TEST(DriverStatusReport, ShowsEachFailureOnceAndNothingForSilentStates) {
    struct Case {
        const char* what;
        drvdefs::CardStatusBlock block;
        std::vector<std::string> starts; // the beginning of each message shown, in order
    };
    const std::string driverText = "Der Halyx CX 824 Treiber konnte nicht initialisiert werden. ";
    // Each block holds the overall status, then four card states. A state of 0 ends the card
    // report, so the -33 behind an empty slot stays silent.
    const Case cases[] = {
        {"all cards run", {1, {1, 1, 0, 0}}, {}},
        {"firmware mismatch between running cards", {1, {1, -38, 1, 0}}, {}},
        {"a disabled second card", {1, {1, -33, 0, 0}}, {CardText(2)}},
        {"states after the first empty slot", {1, {1, 0, -33, 0}}, {}},
        {"driver not loaded", {-17, {0, 0, 0, 0}}, {}},
        {"no running card, firmware mismatch", {-38, {-38, 0, 0, 0}}, {}},
        {"wrong version shows one message", {-27, {-33, 0, 0, 0}}, {driverText}},
        {"slot 0's failure is the overall one", {-33, {-33, 0, 0, 0}}, {CardText(1)}},
        {"device not opened, then the card report", {-19, {1, -33, 0, 0}}, {driverText, CardText(2)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ShownMessages shown;
        shown.Install();
        drvconn::ReportDriverStatus(c.block);
        // The count must match before the loop indexes the collected texts.
        ASSERT_EQ(shown.texts.size(), c.starts.size());
        for (std::size_t i = 0; i < c.starts.size(); ++i)
            EXPECT_EQ(shown.texts[i].substr(0, c.starts[i].size()), c.starts[i]) << shown.texts[i];
    }
}

TEST(DriverMessages, AnInvalidHandleGivesFalseBeforeTheMessageIsLookedAt) {
    std::uint16_t version = 0;
    // The cast gives both list elements the type HANDLE, without which the list's type could not
    // be deduced.
    for (HANDLE handle : {static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE}) {
        EXPECT_FALSE(drvconn::DriverMessage(handle, drvconn::DM_GET_VERSION, &version, sizeof version));
        EXPECT_FALSE(drvconn::DriverMessage(handle, 0x4005, &version, sizeof version));
        EXPECT_FALSE(drvconn::IoctlOut(handle, drvdefs::IOCTL_SYS_GET_VERSION, &version, sizeof version));
        EXPECT_FALSE(drvconn::IoctlIn(handle, drvdefs::IOCTL_SYS_SET_SETTINGS, &version, sizeof version));
    }
}

} // namespace
