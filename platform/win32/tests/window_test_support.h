// What the window tests share: a window class whose procedure records every
// message it gets (with the thread it ran on) and answers from a table, and
// the named events that let threads of different processes meet.
#pragma once

#include <windows.h>

#include <mutex>
#include <string>
#include <vector>

namespace w32test {

struct Received {
    HWND window;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD threadId;
    DWORD time; // GetTickCount when the procedure ran
};

// Every message the recording procedure has seen, in order.
class MessageLog {
public:
    void Add(const Received& received) {
        std::lock_guard guard(lock_);
        entries_.push_back(received);
    }
    std::vector<Received> Entries() const {
        std::lock_guard guard(lock_);
        return entries_;
    }
    // The messages in the given range (all when 0, 0) for one window.
    std::vector<UINT> Numbers(HWND window, UINT min = 0, UINT max = 0) const {
        std::vector<UINT> numbers;
        for (const Received& entry : Entries())
            if ((!window || entry.window == window) && ((min == 0 && max == 0) || (entry.message >= min && entry.message <= max)))
                numbers.push_back(entry.message);
        return numbers;
    }
    void Clear() {
        std::lock_guard guard(lock_);
        entries_.clear();
    }

private:
    mutable std::mutex lock_;
    std::vector<Received> entries_;
};

MessageLog& Log();

// What the last WM_CREATE of the recording class carried.
struct Creation {
    std::string name;
    int width = 0;
};
Creation& LastCreation();

// The class "W32TestWindow" of the calling process: records, answers
// WM_USER + 100 with wParam + lParam, quits the thread on WM_DESTROY of a
// window whose user data is 1, and leaves the rest to DefWindowProc.
ATOM RegisterRecordingClass(const char* name = "W32TestWindow");
HWND CreateRecordingWindow(const char* caption, HWND parent = nullptr, DWORD style = 0,
                           const char* className = "W32TestWindow");
// Runs the thread's message loop until WM_QUIT; answers the exit code.
int RunMessageLoop();

// A named notification event shared by every process of the machine.
HANDLE SharedEvent(const char* name);
bool WaitShared(const char* name, DWORD milliseconds = 10000);
void SignalShared(const char* name);

} // namespace w32test
