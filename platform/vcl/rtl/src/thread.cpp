// TThread over the Win32 threads of the emulated process, and the hand-over of
// synchronized methods to the process's main thread. Waits are Win32 waits, so a
// thread waiting for the main thread waits in the emulated kernel (the virtual
// clock sees it as waiting).
#include <Classes.hpp>

#include <windows.h>

#include <deque>
#include <map>
#include <string>
#include <mutex>

namespace {

// A method waiting for the main thread.
struct SyncRequest {
    TThreadMethod method;
    HANDLE done;
    std::exception_ptr error;
};

// What one emulated process shares between its threads. The library serves
// every process of the machine, so the state is kept per process id.
struct ProcessSync {
    LongWord mainThread = 0;
    HANDLE signal = nullptr; // auto-reset: set when a request comes in
    TNotifyEvent wake;
    std::deque<SyncRequest*> queue;
};

std::mutex syncLock;

std::map<DWORD, ProcessSync>& Processes() {
    static std::map<DWORD, ProcessSync> processes;
    return processes;
}

// The calling process's state; called under syncLock. Its event is a named one
// that the process keeps open: when the name is new, the state belongs to an
// earlier process of that id (a machine since shut down) and starts afresh.
ProcessSync& CurrentProcess() {
    const DWORD id = GetCurrentProcessId();
    ProcessSync& process = Processes()[id];
    const DWORD lastError = GetLastError();
    const std::string digits = std::to_string(id);
    const std::u16string name = u"HcxVclSync" + std::u16string(digits.begin(), digits.end());
    HANDLE probe = CreateEventW(nullptr, FALSE, FALSE, reinterpret_cast<LPCWSTR>(name.c_str()));
    const bool existed = GetLastError() == ERROR_ALREADY_EXISTS;
    if (existed && process.signal) {
        CloseHandle(probe);
    } else {
        process = ProcessSync{};
        process.signal = probe;
    }
    SetLastError(lastError);
    return process;
}

// Runs the queued methods on the main thread; true when one ran.
bool RunQueued() {
    bool ran = false;
    while (true) {
        SyncRequest* request;
        {
            std::lock_guard<std::mutex> guard(syncLock);
            ProcessSync& process = CurrentProcess();
            if (process.queue.empty())
                return ran;
            request = process.queue.front();
            process.queue.pop_front();
        }
        try {
            request->method();
        } catch (...) {
            request->error = std::current_exception();
        }
        ran = true;
        SetEvent(request->done);
    }
}

bool OnMainThread() {
    std::lock_guard<std::mutex> guard(syncLock);
    return CurrentProcess().mainThread == GetCurrentThreadId();
}

} // namespace

void SetMainThreadID(LongWord ThreadId) {
    std::lock_guard<std::mutex> guard(syncLock);
    CurrentProcess().mainThread = ThreadId;
}

LongWord MainThreadID() {
    std::lock_guard<std::mutex> guard(syncLock);
    return CurrentProcess().mainThread;
}

void SetWakeMainThread(TNotifyEvent Wake) {
    std::lock_guard<std::mutex> guard(syncLock);
    CurrentProcess().wake = Wake;
}

THandle SyncEvent() {
    std::lock_guard<std::mutex> guard(syncLock);
    return CurrentProcess().signal;
}

bool CheckSynchronize(Integer Timeout) {
    HANDLE signal;
    {
        std::lock_guard<std::mutex> guard(syncLock);
        ProcessSync& process = CurrentProcess();
        if (process.mainThread == 0)
            process.mainThread = GetCurrentThreadId();
        if (process.mainThread != GetCurrentThreadId())
            throw EThread("CheckSynchronize called from a thread that is not the main thread");
        signal = process.signal;
    }
    if (RunQueued())
        return true;
    if (Timeout > 0 && WaitForSingleObject(signal, static_cast<DWORD>(Timeout)) == WAIT_OBJECT_0)
        return RunQueued();
    return false;
}

void TThread::Synchronize(TThread*, TThreadMethod Method) {
    if (OnMainThread()) {
        Method();
        return;
    }
    SyncRequest request{Method, CreateEventW(nullptr, TRUE, FALSE, nullptr), nullptr};
    if (!request.done)
        throw EThread("Synchronize: no event for the hand-over");
    TNotifyEvent wake;
    {
        std::lock_guard<std::mutex> guard(syncLock);
        ProcessSync& process = CurrentProcess();
        process.queue.push_back(&request);
        SetEvent(process.signal);
        wake = process.wake;
    }
    wake(nullptr);
    WaitForSingleObject(request.done, INFINITE);
    CloseHandle(request.done);
    if (request.error)
        std::rethrow_exception(request.error);
}

struct TThread::Starter {
    static DWORD WINAPI Proc(LPVOID parameter) {
        static_cast<TThread*>(parameter)->Run();
        return 0;
    }
};

TThread::~TThread() {
    if (handle_) {
        if (!finished_) {
            Terminate();
            WaitFor();
        }
        CloseHandle(handle_);
    }
}

void TThread::Start() {
    if (handle_)
        return;
    DWORD id = 0;
    handle_ = CreateThread(nullptr, 0, &Starter::Proc, this, 0, &id);
    if (!handle_)
        throw EThread(Format("Thread creation error: %d", {static_cast<Int64>(GetLastError())}));
    threadId_ = id;
}

void TThread::Run() {
    try {
        Execute();
    } catch (...) {
        fatalException_ = std::current_exception();
    }
    try {
        DoTerminate();
    } catch (...) {
        if (!fatalException_)
            fatalException_ = std::current_exception();
    }
    // A thread that frees itself is gone after this; nobody may wait for it.
    if (freeOnTerminate_) {
        finished_ = true;
        delete this;
        return;
    }
    finished_ = true;
}

void TThread::DoTerminate() {
    if (OnTerminate)
        Synchronize(TThreadMethod(this, &TThread::CallOnTerminate));
}

LongWord TThread::WaitFor() {
    if (!handle_)
        throw EThread("Cannot wait for a thread that was not started");
    if (!OnMainThread()) {
        WaitForSingleObject(handle_, INFINITE);
        return static_cast<LongWord>(ReturnValue);
    }
    // The main thread keeps running the methods the thread hands it, OnTerminate among them.
    HANDLE handles[2] = {handle_, SyncEvent()};
    while (WaitForMultipleObjects(2, handles, FALSE, INFINITE) != WAIT_OBJECT_0)
        RunQueued();
    RunQueued();
    return static_cast<LongWord>(ReturnValue);
}
