// The cookie table: monotonically issued 32-bit cookies mapped to pointers.
#include "cookie_table.h"

#include <new>

namespace hcx {

ULONG CookieTable::Insert(PVOID pointer, ULONG kind) {
    if (!pointer)
        return 0;
    Guard guard(lock_);
    // Every cookie is in use only with 2^32 - 1 live entries, which memory
    // rules out long before; the bound keeps the loop finite regardless.
    for (ULONGLONG tries = 0; tries < 0xFFFFFFFFull; ++tries) {
        ULONG cookie = next_++;
        if (cookie == 0 || entries_.contains(cookie))
            continue;
        try {
            entries_.emplace(cookie, Entry{pointer, kind});
        } catch (const std::bad_alloc&) {
            return 0;
        }
        return cookie;
    }
    return 0;
}

PVOID CookieTable::Lookup(ULONG cookie, ULONG kind) const {
    Guard guard(lock_);
    auto it = entries_.find(cookie);
    if (it == entries_.end() || it->second.kind != kind)
        return nullptr;
    return it->second.pointer;
}

PVOID CookieTable::Remove(ULONG cookie, ULONG kind) {
    Guard guard(lock_);
    auto it = entries_.find(cookie);
    if (it == entries_.end() || it->second.kind != kind)
        return nullptr;
    PVOID pointer = it->second.pointer;
    entries_.erase(it);
    return pointer;
}

SIZE_T CookieTable::Count() const {
    Guard guard(lock_);
    return entries_.size();
}

} // namespace hcx
