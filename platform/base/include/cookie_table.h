// 32-bit cookies that stand for host pointers in record fields which keep their
// 32-bit layout (handles that user mode only passes back, for example).
#pragma once

#include "ntdef.h"
#include "spin_then_yield.h"

#include <atomic>
#include <unordered_map>

namespace hcx {

// Hands out a fresh cookie for each inserted pointer. Cookies count upwards
// from the first value and skip 0 and cookies still in use, so a released
// cookie comes back only after about four billion further insertions: a stale
// cookie is refused instead of reaching a newer object. Each cookie carries a
// kind (any 32-bit value chosen by the user, 0 by default) and is found only
// under that kind.
//
// Thread-safe and usable at DISPATCH_LEVEL: every operation holds a short
// spin lock (never a sleeping lock). Insert allocates host memory for the
// table, as a non-paged pool allocation would.
class CookieTable {
public:
    explicit CookieTable(ULONG firstCookie = 1) : next_(firstCookie) {}
    CookieTable(const CookieTable&) = delete;
    CookieTable& operator=(const CookieTable&) = delete;

    // A new cookie for the pointer; 0 for a null pointer or when no memory is left.
    ULONG Insert(PVOID pointer, ULONG kind = 0);
    // The pointer of a cookie in use with this kind; null for 0, an unknown or
    // released cookie, or a cookie of another kind.
    PVOID Lookup(ULONG cookie, ULONG kind = 0) const;
    template <typename T> T* LookupAs(ULONG cookie, ULONG kind = 0) const {
        return static_cast<T*>(Lookup(cookie, kind));
    }
    // Releases the cookie and returns its pointer; null (and nothing released)
    // when the cookie is not in use under this kind.
    PVOID Remove(ULONG cookie, ULONG kind = 0);
    // Number of cookies in use.
    SIZE_T Count() const;

private:
    struct Entry {
        PVOID pointer;
        ULONG kind;
    };

    // Pauses before the lock's waiter yields to the host.
    static constexpr unsigned kLockPauses = 64;
    class Guard {
    public:
        explicit Guard(std::atomic_flag& flag) : flag_(flag) {
            for (SpinThenYield wait(kLockPauses); flag_.test_and_set(std::memory_order_acquire);)
                wait.Wait();
        }
        ~Guard() { flag_.clear(std::memory_order_release); }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;

    private:
        std::atomic_flag& flag_;
    };

    mutable std::atomic_flag lock_ = ATOMIC_FLAG_INIT;
    std::unordered_map<ULONG, Entry> entries_;
    ULONG next_;
};

} // namespace hcx
