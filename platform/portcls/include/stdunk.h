// The standard base of a kernel COM object: a reference count and a
// non-delegating IUnknown, an optional outer object that the delegating
// IUnknown forwards to, and allocation from pool with a tag.
//
//     class CThing : public IThing, public CUnknown {
//     public:
//         DECLARE_STD_UNKNOWN();
//         explicit CThing(PUNKNOWN outer) : CUnknown(outer) {}
//         ...
//     };
//     CThing* thing = new (NonPagedPool, 'Tag ') CThing(outer); // NULL without memory
#pragma once

#include <unknown.h>
#include <nt/pool.h>
#include <ntrtl.h>

#include <cstddef>

DECLARE_INTERFACE(INonDelegatingUnknown) {
    STDMETHOD_(NTSTATUS, NonDelegatingQueryInterface)(THIS_ REFIID InterfaceId, PVOID * Interface) PURE;
    STDMETHOD_(ULONG, NonDelegatingAddRef)(THIS) PURE;
    STDMETHOD_(ULONG, NonDelegatingRelease)(THIS) PURE;
};
typedef INonDelegatingUnknown* PNONDELEGATINGUNKNOWN;

class CUnknown : public INonDelegatingUnknown {
public:
    // The object starts with no reference: its creator takes the first.
    explicit CUnknown(PUNKNOWN OuterUnknown) : outerUnknown_(OuterUnknown) {}
    virtual ~CUnknown() = default;
    CUnknown(const CUnknown&) = delete;
    CUnknown& operator=(const CUnknown&) = delete;

    STDMETHODIMP_(ULONG) NonDelegatingAddRef() override {
        return static_cast<ULONG>(InterlockedIncrement(&refCount_));
    }
    // Deletes the object when the count reaches zero.
    STDMETHODIMP_(ULONG) NonDelegatingRelease() override {
        const LONG count = InterlockedDecrement(&refCount_);
        if (count == 0)
            delete this;
        return static_cast<ULONG>(count);
    }

    // The delegating IUnknown: to the outer object when there is one.
    NTSTATUS DelegateQueryInterface(REFIID InterfaceId, PVOID* Interface) {
        return outerUnknown_ ? outerUnknown_->QueryInterface(InterfaceId, Interface)
                             : NonDelegatingQueryInterface(InterfaceId, Interface);
    }
    ULONG DelegateAddRef() { return outerUnknown_ ? outerUnknown_->AddRef() : NonDelegatingAddRef(); }
    ULONG DelegateRelease() { return outerUnknown_ ? outerUnknown_->Release() : NonDelegatingRelease(); }

    // Kernel objects come from pool; NULL when the pool has no memory.
    static PVOID operator new(size_t Size, POOL_TYPE PoolType, ULONG Tag) noexcept {
        PVOID memory = ExAllocatePoolWithTag(PoolType, Size, Tag);
        if (memory)
            RtlZeroMemory(memory, Size);
        return memory;
    }
    static void operator delete(PVOID Memory) { ExFreePool(Memory); }
    static void operator delete(PVOID Memory, POOL_TYPE, ULONG) { ExFreePool(Memory); }

protected:
    PUNKNOWN OuterUnknown() const { return outerUnknown_; }

private:
    LONG refCount_ = 0;
    PUNKNOWN outerUnknown_;
};

// The delegating IUnknown of a class built on CUnknown; the class defines
// NonDelegatingQueryInterface itself.
#define DECLARE_STD_UNKNOWN()                                                                                \
    STDMETHODIMP_(NTSTATUS) NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) override;      \
    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID InterfaceId, PVOID* Interface) override {                  \
        return DelegateQueryInterface(InterfaceId, Interface);                                               \
    }                                                                                                        \
    STDMETHODIMP_(ULONG) AddRef() override {                                                                 \
        return DelegateAddRef();                                                                             \
    }                                                                                                        \
    STDMETHODIMP_(ULONG) Release() override {                                                                \
        return DelegateRelease();                                                                            \
    }
