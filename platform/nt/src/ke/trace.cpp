// The dispatch trace: interrupt service routine calls and DPCs as they
// start, for tests that compare two runs. Off unless the kernel was booted
// with KernelConfig::traceDispatch.
#include "ke_internal.h"

#include <dlfcn.h>

#include <cstdio>

namespace ke {
namespace {

struct Trace {
    std::mutex lock;
    std::vector<ntemu::DispatchRecord> records;
    std::unordered_map<const void*, std::string> names; // routine address -> module+offset
};

Trace& T() {
    static Trace* trace = new Trace;
    return *trace;
}

// "libname.so+0x1234" for code in a shared object, the address otherwise.
std::string NameOfRoutineLocked(Trace& trace, const void* routine) {
    auto found = trace.names.find(routine);
    if (found != trace.names.end())
        return found->second;
    char text[64];
    Dl_info info{};
    if (dladdr(routine, &info) && info.dli_fname && info.dli_fbase) {
        std::string module = info.dli_fname;
        module = module.substr(module.find_last_of('/') + 1);
        std::snprintf(text, sizeof text, "+0x%zx",
                      static_cast<size_t>(static_cast<const char*>(routine) -
                                          static_cast<const char*>(info.dli_fbase)));
        module += text;
        return trace.names.emplace(routine, std::move(module)).first->second;
    }
    std::snprintf(text, sizeof text, "%p", routine);
    return trace.names.emplace(routine, text).first->second;
}

} // namespace

void TraceDispatch(ntemu::DispatchRecord::Kind kind, ULONG processor, ULONG vector, const void* routine) {
    Trace& trace = T();
    const ULONGLONG time = Now();
    std::lock_guard guard(trace.lock);
    ntemu::DispatchRecord record;
    record.kind = kind;
    record.time = time;
    record.processor = processor;
    record.vector = vector;
    record.routine = NameOfRoutineLocked(trace, routine);
    trace.records.push_back(std::move(record));
}

void ResetDispatchTrace() {
    Trace& trace = T();
    std::lock_guard guard(trace.lock);
    trace.records.clear();
    // A library may be loaded at another address in the next session.
    trace.names.clear();
}

} // namespace ke

namespace ntemu {

std::vector<DispatchRecord> DispatchTrace() {
    ke::Trace& trace = ke::T();
    std::lock_guard guard(trace.lock);
    return trace.records;
}

void ClearDispatchTrace() {
    ke::ResetDispatchTrace();
}

std::string FormatDispatchRecord(const DispatchRecord& record) {
    char text[96];
    if (record.kind == DispatchRecord::Kind::Interrupt)
        std::snprintf(text, sizeof text, "%llu cpu%lu interrupt 0x%lx ",
                      static_cast<unsigned long long>(record.time), static_cast<unsigned long>(record.processor),
                      static_cast<unsigned long>(record.vector));
    else
        std::snprintf(text, sizeof text, "%llu cpu%lu dpc ", static_cast<unsigned long long>(record.time),
                      static_cast<unsigned long>(record.processor));
    return text + record.routine;
}

} // namespace ntemu
