// The machine tool's report of the message boxes (see message_boxes.h).
#include "message_boxes.h"

#include "registry_key.h"

#include <windows.h>

namespace machine::tool {
namespace {

std::string ButtonName(int answer) {
    switch (answer) {
    case IDOK:
        return "OK";
    case IDCANCEL:
        return "Cancel";
    case IDABORT:
        return "Abort";
    case IDRETRY:
        return "Retry";
    case IDIGNORE:
        return "Ignore";
    case IDYES:
        return "Yes";
    case IDNO:
        return "No";
    // An answer without a name here keeps its number in the report.
    default:
        return "button " + std::to_string(answer);
    }
}

const char* AnswererName(win32emu::AnsweredBy by) {
    switch (by) {
    case win32emu::AnsweredBy::Script:
        return "by the script";
    case win32emu::AnsweredBy::Display:
        return "by the user";
    case win32emu::AnsweredBy::DefaultButton:
        // Leaves the switch for the return below, which also serves a value outside the
        // enumeration.
        break;
    }
    return "by its default button";
}

} // namespace

// Without boxes the result is empty, so not even the heading is printed.
std::string MessageBoxesReport(const std::vector<win32emu::MessageBoxCall>& boxes) {
    if (boxes.empty())
        return {};
    std::string text = "== message boxes of the user programs\n";
    for (const win32emu::MessageBoxCall& box : boxes) {
        text += "process " + std::to_string(box.processId) + ", \"" + Narrow(box.caption) + "\":\n";
        std::string lines = Narrow(box.text);
        std::size_t start = 0;
        // The comparison includes the size, so an empty text still gives one empty line, and a
        // text ending in a newline gives an empty last line. For "a\n" the starts are 0 and 2, and
        // 3 ends the loop.
        while (start <= lines.size()) {
            std::size_t end = lines.find('\n', start);
            if (end == std::string::npos)
                end = lines.size();
            std::string line = lines.substr(start, end - start);
            // Drops the carriage return of a CR LF line end, which would otherwise reach the
            // output.
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            text += "    " + line + "\n";
            start = end + 1;
        }
        text += "    answered " + ButtonName(box.answer) + " " + AnswererName(box.answeredBy) + "\n";
    }
    return text;
}

} // namespace machine::tool
