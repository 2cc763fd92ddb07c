// The window manager's system calls for classes, windows and the desktop:
// decoding of the request records, capture of names and the answers written
// back into the caller's memory. The message calls are in message_calls.cpp.
#include "window_calls.h"

#include <nt/ob.h>

#include <algorithm>
#include <cstring>

namespace ntemu::win32k {

// Value holds either an error or a result, so the status has to be read first: 1400 in Value with
// STATUS_UNSUCCESSFUL is an invalid window handle, while with STATUS_SUCCESS it is an ordinary
// answer.
NTSTATUS Fail(SysReply& reply, ULONG error) {
    reply.Value = error;
    return STATUS_UNSUCCESSFUL;
}

// The text goes through a local name first, so on a failed capture the caller's string keeps what
// it had. The callers here capture before they take the manager's lock, because reading caller
// memory must not happen while other threads are kept out.
NTSTATUS CaptureText(const UserSpan& span, std::u16string& text) {
    sys::CapturedName name;
    NTSTATUS status = sys::CaptureName(span, name);
    if (NT_SUCCESS(status))
        text = std::move(name.Text);
    return status;
}

NTSTATUS WriteOutput(const UserSpan& output, const void* data, ULONG bytes) {
    // The length is checked before anything is copied, so a short buffer gets no partial record.
    if (output.Length < bytes)
        return STATUS_BUFFER_TOO_SMALL;
    return io::CopyToUser(sys::UserPointer<void>(output.Address), data, bytes);
}

namespace {

// A record followed by UTF-16 texts, as the query calls write them.
NTSTATUS WriteRecordWithTexts(const UserSpan& output, SysReply& reply, const void* record, ULONG recordBytes,
                              std::initializer_list<const std::u16string*> texts) {
    // Record and texts are joined in one buffer so that a single length check and a single copy
    // cover the whole answer. The texts follow in list order without terminators; the reader
    // splits them by the character counts in the record. With caption "Hi" and class "Edit", 4 and
    // then 8 bytes follow the record.
    std::vector<UCHAR> image(static_cast<const UCHAR*>(record), static_cast<const UCHAR*>(record) + recordBytes);
    for (const std::u16string* text : texts) {
        const auto* bytes = reinterpret_cast<const UCHAR*>(text->data());
        image.insert(image.end(), bytes, bytes + text->size() * sizeof(char16_t));
    }
    // The full size is reported before the write is tried, so with STATUS_BUFFER_TOO_SMALL the
    // reply still says how many bytes are needed.
    reply.Value = image.size();
    return WriteOutput(output, image.data(), static_cast<ULONG>(image.size()));
}

// The calling process's class named by the text or the atom.
WindowClass* FindClassLocked(State& state, const std::u16string& name, ULONG atom) {
    // Classes are private to a process: two processes can each register the same name, and neither
    // finds the other's class here.
    const ULONG processId = CurrentProcessId();
    const std::u16string upper = UpperCase(name);
    for (auto& windowClass : state.classes) {
        if (windowClass->processId != processId)
            continue;
        // A non-empty name decides alone and the atom is then ignored; the atom counts only when
        // the name is empty. Names compare without regard to ASCII case, so "Edit" finds "EDIT".
        if (name.empty() ? windowClass->atom == atom : UpperCase(windowClass->name) == upper)
            return windowClass.get();
    }
    return nullptr;
}

// Turns the raw pointer from FindClassLocked into the owning one, which a window stores so that
// its class object lives at least as long as the window does.
std::shared_ptr<WindowClass> SharedClassLocked(State& state, WindowClass* windowClass) {
    for (auto& shared : state.classes)
        if (shared.get() == windowClass)
            return shared;
    return nullptr;
}

NTSTATUS RegisterClass(const SysRegisterClassArgs& args, SysReply& reply) {
    std::u16string name;
    NTSTATUS status = CaptureText(args.ClassName, name);
    if (!NT_SUCCESS(status))
        return status;
    if (name.empty() || args.Procedure == 0 || args.WindowExtraBytes > kMaximumWindowExtraBytes)
        return Fail(reply, kErrorInvalidParameter);
    // The lock is held from the duplicate check to the push_back, otherwise two threads of a
    // process could both find the name free and register it twice.
    State& state = Manager();
    std::lock_guard<std::mutex> guard(state.lock);
    if (FindClassLocked(state, name, 0))
        return Fail(reply, kErrorClassAlreadyExists);
    auto windowClass = std::make_shared<WindowClass>();
    windowClass->processId = CurrentProcessId();
    windowClass->name = name;
    // Atoms belong to the upper-cased name, not to the class: a second process registering the
    // same name gets the same number. The entry also outlives UnregisterClass, so registering the
    // name again in the session brings the old atom back. A new map entry starts at 0, which marks
    // it as not yet assigned; the first name gets 0xC000 and the next 0xC001.
    auto& atom = state.atoms[UpperCase(name)];
    if (atom == 0)
        atom = state.nextAtom++;
    windowClass->atom = atom;
    windowClass->style = args.Style;
    windowClass->windowExtraBytes = args.WindowExtraBytes;
    windowClass->procedure = args.Procedure;
    windowClass->instance = args.Instance;
    windowClass->icon = args.Icon;
    windowClass->cursor = args.Cursor;
    windowClass->background = args.Background;
    state.classes.push_back(windowClass);
    reply.Value = atom;
    return STATUS_SUCCESS;
}

NTSTATUS UnregisterClass(const SysClassArgs& args, SysReply& reply) {
    std::u16string name;
    NTSTATUS status = CaptureText(args.ClassName, name);
    if (!NT_SUCCESS(status))
        return status;
    State& state = Manager();
    std::lock_guard<std::mutex> guard(state.lock);
    WindowClass* windowClass = FindClassLocked(state, name, args.Atom);
    if (!windowClass)
        return Fail(reply, kErrorClassDoesNotExist);
    // The count is raised by CreateWindow and lowered by DestroyWindowLocked. A class goes only
    // when it is back at 0, so a window's class can still be found by name while the window
    // exists.
    if (windowClass->windows > 0)
        return Fail(reply, kErrorClassHasWindows);
    std::erase_if(state.classes, [&](const auto& shared) { return shared.get() == windowClass; });
    return STATUS_SUCCESS;
}

NTSTATUS QueryClass(const SysClassArgs& args, SysReply& reply) {
    std::u16string name;
    NTSTATUS status = CaptureText(args.ClassName, name);
    if (!NT_SUCCESS(status))
        return status;
    State& state = Manager();
    SysClassInformation information{};
    std::u16string className;
    {
        // The fields and the name are copied out under the lock and written to the caller after it
        // is released. The copy to user memory then holds up no other thread, and the class may be
        // unregistered meanwhile without harm to the answer.
        std::lock_guard<std::mutex> guard(state.lock);
        WindowClass* windowClass = FindClassLocked(state, name, args.Atom);
        if (!windowClass)
            return Fail(reply, kErrorClassDoesNotExist);
        information.Atom = windowClass->atom;
        information.Style = windowClass->style;
        information.WindowExtraBytes = windowClass->windowExtraBytes;
        information.Procedure = windowClass->procedure;
        information.Instance = windowClass->instance;
        information.Icon = windowClass->icon;
        information.Cursor = windowClass->cursor;
        information.Background = windowClass->background;
        className = windowClass->name;
    }
    information.NameChars = static_cast<ULONG>(className.size());
    return WriteRecordWithTexts(args.Output, reply, &information, sizeof(information), {&className});
}

NTSTATUS CreateWindow(const SysCreateWindowArgs& args, SysReply& reply) {
    std::u16string className, caption;
    NTSTATUS status = CaptureText(args.ClassName, className);
    if (NT_SUCCESS(status))
        status = CaptureText(args.Caption, caption);
    if (!NT_SUCCESS(status))
        return status;
    State& state = Manager();
    std::lock_guard<std::mutex> guard(state.lock);
    // The class is looked up among those of the calling process, so a window can't be made from a
    // class that another process registered.
    WindowClass* windowClass = FindClassLocked(state, className, args.ClassAtom);
    if (!windowClass)
        return Fail(reply, kErrorCannotFindWindowClass);
    const bool child = (args.Style & kWsChild) != 0;
    Window* parent = args.Parent ? FindWindowLocked(state, args.Parent) : nullptr;
    if (args.Parent && !parent)
        return Fail(reply, kErrorInvalidWindowHandle);
    if (child && !parent)
        return Fail(reply, 1406); // ERROR_TLW_WITH_WSCHILD
    // Creating a window also gives the calling thread its message queue if it had none. The window
    // takes its thread and process ids from that queue, which ties its messages and its end to the
    // creating thread.
    ThreadQueue& queue = CurrentQueue(state);
    auto window = std::make_unique<Window>();
    window->handle = state.nextWindow;
    // Handles go up in steps of two and are not reused within a session: 0x00010010, then
    // 0x00010012. A stale handle therefore fails the lookup instead of naming a newer window.
    state.nextWindow += 2;
    window->processId = queue.processId;
    window->threadId = queue.threadId;
    window->windowClass = SharedClassLocked(state, windowClass);
    window->caption = std::move(caption);
    window->style = args.Style;
    window->exStyle = args.ExStyle;
    if (child)
        window->parent = args.Parent;
    else if (parent)
        // The owner of a top-level window is always a top-level window.
        window->owner = parent->parent ? parent->owner : parent->handle;
    window->left = args.X;
    window->top = args.Y;
    // Width and height are stored as edges, and a negative extent counts as 0: X 100 with Width -5
    // gives left 100 and right 100, so right is not left of left.
    window->right = args.X + std::max<LONG>(args.Width, 0);
    window->bottom = args.Y + std::max<LONG>(args.Height, 0);
    // The procedure is copied from the class, so a later change through WindowLong affects this
    // window alone.
    window->procedure = windowClass->procedure;
    // The Menu argument does double duty: for a child it is the control's id, while for a
    // top-level window it is not kept and the id stays 0.
    window->id = child ? args.Menu : 0;
    window->instance = args.Instance;
    // The extra bytes start as zeros and their number is fixed here; WindowLong checks its indexes
    // against this size.
    window->extra.assign(windowClass->windowExtraBytes, 0);
    ++windowClass->windows;
    // The handle is saved now because the window object is moved into the map below, after which
    // the local pointer is empty.
    const UserWindow handle = window->handle;
    if (!child) {
        // New top-level windows go to the top of their band.
        auto position = state.zOrder.begin();
        // A normal window skips the leading run of topmost ones. With topmost A and B above normal
        // C, a new normal window gives A, B, new, C, while a new topmost one goes before A.
        // Children are not in this list at all.
        if (!(args.ExStyle & kWsExTopmost))
            while (position != state.zOrder.end() && (FindWindowLocked(state, *position)->exStyle & kWsExTopmost))
                ++position;
        state.zOrder.insert(position, handle);
    }
    state.windows.emplace(handle, std::move(window));
    reply.Value = handle;
    return STATUS_SUCCESS;
}

NTSTATUS DestroyWindow(const SysWindowArgs& args, SysReply& reply) {
    LockedWindow target(args.Window);
    State& state = target.state;
    Window* window = target.window;
    if (!window)
        return Fail(reply, kErrorInvalidWindowHandle);
    // Only the thread that created the window may destroy it; another thread of the same process
    // is refused as well. The check covers the named window only, and its children and owned
    // windows go with it whatever their thread.
    if (window->threadId != CurrentThreadId())
        return Fail(reply, kErrorAccessDenied);
    DestroyWindowLocked(state, args.Window);
    return STATUS_SUCCESS;
}

NTSTATUS QueryWindow(const SysWindowArgs& args, SysReply& reply) {
    State& state = Manager();
    SysWindowInformation information{};
    std::u16string caption, className;
    {
        // Everything is copied in one stretch under the lock, so rectangle, styles and texts
        // belong to the same moment. The class fields are reached through the window's own class
        // reference, which makes the query work for windows of other processes too.
        std::lock_guard<std::mutex> guard(state.lock);
        Window* window = FindWindowLocked(state, args.Window);
        if (!window)
            return Fail(reply, kErrorInvalidWindowHandle);
        information.Window = window->handle;
        information.Parent = window->parent;
        information.Owner = window->owner;
        information.ProcessId = window->processId;
        information.ThreadId = window->threadId;
        information.Style = window->style;
        information.ExStyle = window->exStyle;
        information.ClassAtom = window->windowClass->atom;
        information.Left = window->left;
        information.Top = window->top;
        information.Right = window->right;
        information.Bottom = window->bottom;
        information.Procedure = window->procedure;
        information.UserData = window->userData;
        information.Id = window->id;
        information.Instance = window->instance;
        information.ClassIcon = window->windowClass->icon;
        caption = window->caption;
        className = window->windowClass->name;
    }
    information.CaptionChars = static_cast<ULONG>(caption.size());
    information.ClassNameChars = static_cast<ULONG>(className.size());
    return WriteRecordWithTexts(args.Output, reply, &information, sizeof(information), {&caption, &className});
}

NTSTATUS ListWindows(const SysListWindowsArgs& args, SysReply& reply) {
    State& state = Manager();
    std::vector<UserWindow> list;
    {
        std::lock_guard<std::mutex> guard(state.lock);
        if (args.Parent == 0) {
            // Without a parent the answer is the top-level windows from top to bottom. Children of
            // a parent come in handle order instead, which is creation order, and only direct
            // children are listed.
            list = state.zOrder;
        } else {
            if (!FindWindowLocked(state, args.Parent))
                return Fail(reply, kErrorInvalidWindowHandle);
            for (const auto& [handle, window] : state.windows)
                if (window->parent == args.Parent)
                    list.push_back(handle);
        }
    }
    // Value is the full count even when the buffer holds fewer. With 10 windows and room for 4,
    // the caller gets the first 4 handles, STATUS_SUCCESS and a Value of 10, and can call again
    // with a larger buffer. An empty buffer is a plain way to ask for the count.
    reply.Value = list.size();
    const ULONG fits = std::min<ULONG>(static_cast<ULONG>(list.size()), args.Output.Length / sizeof(UserWindow));
    if (fits == 0)
        return STATUS_SUCCESS;
    return io::CopyToUser(sys::UserPointer<void>(args.Output.Address), list.data(), fits * sizeof(UserWindow));
}

NTSTATUS FindWindow(const SysFindWindowArgs& args, SysReply& reply) {
    std::u16string className, caption;
    NTSTATUS status = CaptureText(args.ClassName, className);
    if (NT_SUCCESS(status))
        status = CaptureText(args.Caption, caption);
    if (!NT_SUCCESS(status))
        return status;
    const std::u16string upperClass = UpperCase(className);
    const std::u16string upperCaption = UpperCase(caption);
    State& state = Manager();
    std::lock_guard<std::mutex> guard(state.lock);
    // The z-order is walked from the top, so among several matches the topmost window wins.
    // Children are not searched. The class is compared by name or atom without a process check, so
    // windows of other processes are found.
    for (UserWindow handle : state.zOrder) {
        const Window& window = *FindWindowLocked(state, handle);
        if (!className.empty() && UpperCase(window.windowClass->name) != upperClass)
            continue;
        if (className.empty() && args.ClassAtom && window.windowClass->atom != args.ClassAtom)
            continue;
        // HasCaption tells an empty caption from none: with it set, an empty text matches only
        // windows without a title; without it, the title is not looked at.
        if (args.HasCaption && UpperCase(window.caption) != upperCaption)
            continue;
        reply.Value = handle;
        return STATUS_SUCCESS;
    }
    // Finding nothing is not a failure: the call succeeds and leaves the reply's value as it was.
    return STATUS_SUCCESS;
}

NTSTATUS SetWindowText(const SysSetWindowTextArgs& args, SysReply& reply) {
    std::u16string caption;
    NTSTATUS status = CaptureText(args.Caption, caption);
    if (!NT_SUCCESS(status))
        return status;
    // The text is captured before this line because LockedWindow takes the lock and keeps it until
    // the function returns.
    LockedWindow target(args.Window);
    Window* window = target.window;
    if (!window)
        return Fail(reply, kErrorInvalidWindowHandle);
    window->caption = std::move(caption);
    return STATUS_SUCCESS;
}

// GWL_* indexes.
constexpr LONG kGwlWndProc = -4;
constexpr LONG kGwlHInstance = -6;
constexpr LONG kGwlHwndParent = -8;
constexpr LONG kGwlId = -12;
constexpr LONG kGwlStyle = -16;
constexpr LONG kGwlExStyle = -20;
constexpr LONG kGwlUserData = -21;

NTSTATUS WindowLong(const SysWindowLongArgs& args, SysReply& reply) {
    LockedWindow target(args.Window);
    Window* window = target.window;
    if (!window)
        return Fail(reply, kErrorInvalidWindowHandle);
    // Only the owning process changes a window's values.
    if (args.Set && window->processId != CurrentProcessId())
        return Fail(reply, kErrorAccessDenied);
    // Reads the old value into the reply and, when setting, stores the new one, all under the
    // target's lock, so no other change can slip between the two. The cast narrows to the field's
    // own type: a style keeps the low 32 bits of the 64-bit argument.
    auto exchange = [&](auto& field) {
        reply.Value = field;
        if (args.Set)
            field = static_cast<std::remove_reference_t<decltype(field)>>(args.Value);
        return STATUS_SUCCESS;
    };
    switch (args.Index) {
    case kGwlWndProc:
        if (args.Set && args.Value == 0)
            return Fail(reply, kErrorInvalidParameter);
        return exchange(window->procedure);
    case kGwlHInstance:
        return exchange(window->instance);
    case kGwlHwndParent:
        // Both branches name a field, so the choice is itself a reference: a read gives the parent
        // if there is one and otherwise the owner, and a write goes to the same field that was
        // read.
        return exchange(window->parent ? window->parent : window->owner);
    case kGwlId:
        return exchange(window->id);
    case kGwlStyle:
        return exchange(window->style);
    case kGwlExStyle:
        return exchange(window->exStyle);
    case kGwlUserData:
        return exchange(window->userData);
    default:
        break;
    }
    // Indexes that aren't named above address the window's extra bytes, and the whole value must
    // fit. With 40 extra bytes, index 36 with size 4 ends at 40 and passes, while size 8 would end
    // at 44 and is refused. The negative test comes first because the cast to size_t would turn
    // such an index into a huge number.
    if (args.Index < 0 || (args.Size != 4 && args.Size != 8) ||
        static_cast<size_t>(args.Index) + args.Size > window->extra.size())
        return Fail(reply, kErrorInvalidIndex);
    UCHAR* slot = window->extra.data() + args.Index;
    ULONGLONG before = 0;
    // The slot is copied bytewise since an index needn't be aligned.
    std::memcpy(&before, slot, args.Size);
    // A 4-byte value is sign-extended so that it reads the same as a 64-bit number: stored
    // 0xFFFFFFFF comes back as -1, not as 4294967295.
    reply.Value = args.Size == 4 ? static_cast<ULONGLONG>(static_cast<LONGLONG>(static_cast<LONG>(before))) : before;
    if (args.Set)
        std::memcpy(slot, &args.Value, args.Size);
    return STATUS_SUCCESS;
}

// SWP_* flags.
constexpr ULONG kSwpNoSize = 0x0001;
constexpr ULONG kSwpNoMove = 0x0002;
constexpr ULONG kSwpNoZOrder = 0x0004;
constexpr ULONG kSwpShowWindow = 0x0040;
constexpr ULONG kSwpHideWindow = 0x0080;
constexpr LONG kHwndTop = 0;
constexpr LONG kHwndBottom = 1;
constexpr LONG kHwndTopmost = -1;
constexpr LONG kHwndNoTopmost = -2;

void ReorderLocked(State& state, Window& window, LONG insertAfter) {
    if (window.parent)
        return;
    // The window leaves the list before the bands are measured, so it can't be counted in either
    // band or be found as its own insertAfter. The topmost flag changes next because it decides
    // which band is used.
    std::erase(state.zOrder, window.handle);
    if (insertAfter == kHwndTopmost)
        window.exStyle |= kWsExTopmost;
    else if (insertAfter == kHwndNoTopmost)
        window.exStyle &= ~kWsExTopmost;
    const bool topmost = (window.exStyle & kWsExTopmost) != 0;
    auto isTopmost = [&](UserWindow handle) { return (FindWindowLocked(state, handle)->exStyle & kWsExTopmost) != 0; };
    // The start and end of the window's band in the z-order.
    auto bandBegin = topmost ? state.zOrder.begin()
                             : std::find_if_not(state.zOrder.begin(), state.zOrder.end(), isTopmost);
    auto bandEnd = topmost ? std::find_if_not(state.zOrder.begin(), state.zOrder.end(), isTopmost)
                           : state.zOrder.end();
    auto position = bandBegin;
    if (insertAfter == kHwndBottom) {
        position = bandEnd;
    } else if (insertAfter > kHwndBottom) {
        auto after = std::find(bandBegin, bandEnd, static_cast<UserWindow>(insertAfter));
        // Values above 1 are window handles, and the window goes directly below the one named. If
        // that one is in the other band or is a child, it isn't found between the bounds and the
        // window goes to the top of its own band.
        position = after == bandEnd ? bandBegin : after + 1;
    }
    state.zOrder.insert(position, window.handle);
}

NTSTATUS SetWindowPos(const SysSetWindowPosArgs& args, SysReply& reply) {
    LockedWindow target(args.Window);
    State& state = target.state;
    Window* window = target.window;
    if (!window)
        return Fail(reply, kErrorInvalidWindowHandle);
    // All checks come before the first change, so a refused call leaves position, style and order
    // as they were.
    if (args.InsertAfter > kHwndBottom && !FindWindowLocked(state, static_cast<UserWindow>(args.InsertAfter)))
        return Fail(reply, kErrorInvalidWindowHandle);
    if (!(args.Flags & kSwpNoMove)) {
        // A move keeps the size: a window at 10,10 to 110,60 moved to 50,20 ends at 150,70. The
        // size step must come after it, since it measures from the new left and top.
        const LONG width = window->right - window->left, height = window->bottom - window->top;
        window->left = args.X;
        window->top = args.Y;
        window->right = args.X + width;
        window->bottom = args.Y + height;
    }
    if (!(args.Flags & kSwpNoSize)) {
        window->right = window->left + std::max<LONG>(args.Width, 0);
        window->bottom = window->top + std::max<LONG>(args.Height, 0);
    }
    if (args.Flags & kSwpShowWindow)
        window->style |= kWsVisible;
    // Hiding is applied after showing, so with both flags set the window ends up hidden.
    if (args.Flags & kSwpHideWindow)
        window->style &= ~kWsVisible;
    if (!(args.Flags & kSwpNoZOrder))
        ReorderLocked(state, *window, args.InsertAfter);
    return STATUS_SUCCESS;
}

NTSTATUS SetForegroundWindow(const SysWindowArgs& args, SysReply& reply) {
    LockedWindow target(args.Window);
    State& state = target.state;
    Window* window = target.window;
    if (!window)
        return Fail(reply, kErrorInvalidWindowHandle);
    // The foreground window is a top-level window; a child brings its top-level window.
    while (window->parent)
        window = FindWindowLocked(state, window->parent);
    state.foreground = window->handle;
    // Raising stays within the window's band: a normal window brought to the foreground still lies
    // below the topmost ones. A child's place isn't changed, only that of its top-level window.
    ReorderLocked(state, *window, kHwndTop);
    return STATUS_SUCCESS;
}

NTSTATUS LockWindowUpdate(const SysWindowArgs& args, SysReply& reply) {
    LockedWindow target(args.Window);
    // Handle 0 releases the lock, whichever window or process took it. It is tested first because
    // no window has that handle and the next check would refuse it.
    if (args.Window == 0) {
        target.state.updateLocked = 0;
        return STATUS_SUCCESS;
    }
    if (!target.window && args.Window != SysDesktopWindow)
        return Fail(reply, kErrorInvalidWindowHandle);
    // One window at a time is locked for the whole session; even asking again for the same window
    // fails until it is released with 0 or destroyed.
    if (target.state.updateLocked)
        return Fail(reply, kErrorScreenAlreadyLocked);
    target.state.updateLocked = args.Window;
    return STATUS_SUCCESS;
}

NTSTATUS QueryDesktop(const SysWindowArgs& args) {
    State& state = Manager();
    SysDesktopInformation information{};
    {
        std::lock_guard<std::mutex> guard(state.lock);
        information.Foreground = state.foreground;
        information.CursorX = state.cursorX;
        information.CursorY = state.cursorY;
        information.Session = state.session;
    }
    information.ScreenWidth = kScreenWidth;
    information.ScreenHeight = kScreenHeight;
    return WriteOutput(args.Output, &information, sizeof(information));
}

NTSTATUS SetCursorPos(const SysSetCursorPosArgs& args) {
    State& state = Manager();
    std::lock_guard<std::mutex> guard(state.lock);
    // The position stays on the screen, whose last pixel is one less than its size: X 5000 becomes
    // 1279 and Y -3 becomes 0.
    state.cursorX = std::clamp<LONG>(args.X, 0, kScreenWidth - 1);
    state.cursorY = std::clamp<LONG>(args.Y, 0, kScreenHeight - 1);
    return STATUS_SUCCESS;
}

NTSTATUS Dispatch(const WindowSysRequest& request, SysReply& reply) {
    switch (request.Number) {
    case WindowSysCall::RegisterClass:
        return RegisterClass(request.Args.RegisterClass, reply);
    case WindowSysCall::UnregisterClass:
        return UnregisterClass(request.Args.Class, reply);
    case WindowSysCall::QueryClass:
        return QueryClass(request.Args.Class, reply);
    case WindowSysCall::CreateWindow:
        return CreateWindow(request.Args.CreateWindow, reply);
    case WindowSysCall::DestroyWindow:
        return DestroyWindow(request.Args.Window, reply);
    case WindowSysCall::QueryWindow:
        return QueryWindow(request.Args.Window, reply);
    case WindowSysCall::ListWindows:
        return ListWindows(request.Args.ListWindows, reply);
    case WindowSysCall::FindWindow:
        return FindWindow(request.Args.FindWindow, reply);
    case WindowSysCall::SetWindowText:
        return SetWindowText(request.Args.SetWindowText, reply);
    case WindowSysCall::WindowLong:
        return WindowLong(request.Args.WindowLong, reply);
    case WindowSysCall::SetWindowPos:
        return SetWindowPos(request.Args.SetWindowPos, reply);
    case WindowSysCall::SetForegroundWindow:
        return SetForegroundWindow(request.Args.Window, reply);
    case WindowSysCall::LockWindowUpdate:
        return LockWindowUpdate(request.Args.Window, reply);
    case WindowSysCall::QueryDesktop:
        return QueryDesktop(request.Args.Window);
    case WindowSysCall::SetCursorPos:
        return SetCursorPos(request.Args.SetCursorPos);
    // Numbers without a case here are passed on to MessageCall, so a new window call needs its own
    // case or it will end up there.
    default:
        return MessageCall(request, reply);
    }
}

} // namespace
} // namespace ntemu::win32k

namespace ntemu {

NTSTATUS WindowSystemCall(const WindowSysRequest& request, SysReply& reply) {
    return sys::EnterSystemService(request, reply, win32k::Dispatch);
}

} // namespace ntemu
