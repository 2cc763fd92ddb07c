// The Messages unit: the record a message method receives, and the VCL's own message numbers.
#pragma once

#include <windows.h>

struct TMessage {
    UINT Msg = 0;
    WPARAM WParam = 0;
    LPARAM LParam = 0;
    LRESULT Result = 0;
};

// Messages the VCL sends its controls (above WM_USER's range of the system, as the VCL's CM_BASE).
constexpr UINT CM_BASE = 0xB000;
constexpr UINT CM_ENABLEDCHANGED = CM_BASE + 3;
constexpr UINT CM_FONTCHANGED = CM_BASE + 17;
constexpr UINT CM_COLORCHANGED = CM_BASE + 18;
constexpr UINT CM_VISIBLECHANGED = CM_BASE + 22;
constexpr UINT CM_TEXTCHANGED = CM_BASE + 24;
constexpr UINT CM_MOUSEENTER = CM_BASE + 19;
constexpr UINT CM_MOUSELEAVE = CM_BASE + 20;
// A message a control sends itself through Application (PostMessage to its own window) to run code later.
constexpr UINT CM_RELEASE = CM_BASE + 33;
