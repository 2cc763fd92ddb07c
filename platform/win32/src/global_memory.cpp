// Global memory: fixed blocks whose handle is their address and moveable
// blocks with handles of their own, locked to reach their bytes. The blocks
// of every emulated process live in one table (the processes share the
// host's address space); a value that is no live block is refused.
#include "win32_internal.h"

#include <cstring>
#include <map>
#include <memory>
#include <mutex>

namespace win32 {
namespace {

struct GlobalBlock {
    std::unique_ptr<std::byte[]> bytes;
    SIZE_T size = 0;
    bool moveable = false;
    ULONG locks = 0;
};

struct GlobalHeap {
    std::mutex lock;
    std::map<ULONG_PTR, GlobalBlock> blocks; // by handle
    // Moveable handles look like those of a 32-bit heap: small, even values
    // that never collide with an address the host gives.
    ULONG_PTR nextHandle = 0x00150008;
};

GlobalHeap& Heap() {
    static GlobalHeap heap;
    return heap;
}

constexpr UINT kKnownFlags = GMEM_MOVEABLE | GMEM_ZEROINIT;

// Runs use on the live block the handle names, under the heap's lock; a
// handle that names none answers refused with ERROR_INVALID_HANDLE.
template <typename Result, typename Use> Result WithBlock(HGLOBAL handle, Result refused, Use use) {
    GlobalHeap& heap = Heap();
    std::lock_guard guard(heap.lock);
    auto found = heap.blocks.find(reinterpret_cast<ULONG_PTR>(handle));
    if (found == heap.blocks.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return refused;
    }
    return use(found->second);
}

} // namespace
} // namespace win32

using namespace win32;

HGLOBAL WINAPI GlobalAlloc(UINT uFlags, SIZE_T dwBytes) {
    if (uFlags & ~kKnownFlags) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    GlobalBlock block;
    // A block of 0 bytes still gets an address of its own.
    block.bytes.reset(new (std::nothrow) std::byte[dwBytes ? dwBytes : 1]);
    if (!block.bytes) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    if (uFlags & GMEM_ZEROINIT)
        std::memset(block.bytes.get(), 0, dwBytes ? dwBytes : 1);
    block.size = dwBytes;
    block.moveable = (uFlags & GMEM_MOVEABLE) != 0;
    GlobalHeap& heap = Heap();
    std::lock_guard guard(heap.lock);
    ULONG_PTR handle;
    if (block.moveable) {
        handle = heap.nextHandle;
        heap.nextHandle += 8;
    } else {
        handle = reinterpret_cast<ULONG_PTR>(block.bytes.get());
    }
    heap.blocks.emplace(handle, std::move(block));
    return reinterpret_cast<HGLOBAL>(handle);
}

LPVOID WINAPI GlobalLock(HGLOBAL hMem) {
    return WithBlock(hMem, LPVOID{nullptr}, [](GlobalBlock& block) -> LPVOID {
        if (block.moveable)
            ++block.locks;
        return block.bytes.get();
    });
}

BOOL WINAPI GlobalUnlock(HGLOBAL hMem) {
    return WithBlock(hMem, BOOL{FALSE}, [](GlobalBlock& block) -> BOOL {
        if (block.locks == 0) {
            SetLastError(ERROR_NOT_LOCKED);
            return FALSE;
        }
        if (--block.locks == 0) {
            SetLastError(NO_ERROR);
            return FALSE;
        }
        return TRUE;
    });
}

HGLOBAL WINAPI GlobalFree(HGLOBAL hMem) {
    GlobalHeap& heap = Heap();
    std::unique_ptr<std::byte[]> bytes; // freed outside the lock
    std::lock_guard guard(heap.lock);
    auto found = heap.blocks.find(reinterpret_cast<ULONG_PTR>(hMem));
    if (found == heap.blocks.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return hMem;
    }
    bytes = std::move(found->second.bytes);
    heap.blocks.erase(found);
    return nullptr;
}

SIZE_T WINAPI GlobalSize(HGLOBAL hMem) {
    return WithBlock(hMem, SIZE_T{0}, [](GlobalBlock& block) { return block.size; });
}
