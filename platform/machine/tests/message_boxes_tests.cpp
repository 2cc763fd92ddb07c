// The machine tool's report of the message boxes the user programs asked for.
#include "message_boxes.h"

#include <gtest/gtest.h>

namespace machine::tool {
namespace {

// An empty list must give an empty string, without even the heading line. The second expectation
// compares the whole text, so order, wording and indentation are all fixed here.
TEST(MessageBoxesReportTest, EachBoxShowsItsProcessCaptionLinesAndAnswer) {
    EXPECT_EQ(MessageBoxesReport({}), "") << "nothing to say without boxes";

    // `answeredBy` keeps its initial value, which the report words as the default button.
    win32emu::MessageBoxCall rate;
    rate.processId = 12;
    rate.caption = u"hcx824";
    rate.text = u"Die Abtastrate 44100 Hz\r\nwird nicht unterst\u00fctzt.";
    rate.answer = IDOK;
    win32emu::MessageBoxCall question;
    question.processId = 14;
    question.caption = u"Neustart";
    question.text = u"Jetzt neu starten?";
    question.answer = IDNO;
    question.answeredBy = win32emu::AnsweredBy::Script;

    EXPECT_EQ(MessageBoxesReport({rate, question}),
              "== message boxes of the user programs\n"
              "process 12, \"hcx824\":\n"
              "    Die Abtastrate 44100 Hz\n"
              "    wird nicht unterst\xc3\xbctzt.\n"
              "    answered OK by its default button\n"
              "process 14, \"Neustart\":\n"
              "    Jetzt neu starten?\n"
              "    answered No by the script\n");
}

} // namespace
} // namespace machine::tool
