// Service groups: a list of sinks that one RequestService calls in the
// order they were added. The card's DPC requests service while streams add
// and remove their sinks, so the list is kept under a spin lock; a request
// that comes while a pass runs (from a member, or another processor) returns
// at once, the running pass being that service.
#include "portcls_internal.h"

#include <algorithm>
#include <new>
#include <vector>

namespace portcls {
namespace {

class CServiceGroup : public IServiceGroup, public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    explicit CServiceGroup(PUNKNOWN outer) : CUnknown(outer) { KeInitializeSpinLock(&lock_); }
    ~CServiceGroup() override {
        for (PSERVICESINK member : members_)
            member->Release();
    }

    STDMETHODIMP_(void) RequestService() override {
        KIRQL irql;
        KeAcquireSpinLock(&lock_, &irql);
        // A member that asks for service of its own group from inside its
        // service gets none: the running pass is that service.
        if (servicing_) {
            KeReleaseSpinLock(&lock_, irql);
            return;
        }
        servicing_ = true;
        // The lock is not held while a member runs (it may take locks of its
        // own, and members may come and go meanwhile): each member is held
        // by a reference of the pass and found again afterwards.
        for (ptrdiff_t i = 0; i < static_cast<ptrdiff_t>(members_.size()); ++i) {
            PSERVICESINK member = members_[static_cast<size_t>(i)];
            member->AddRef();
            KeReleaseSpinLock(&lock_, irql);
            member->RequestService();
            member->Release();
            KeAcquireSpinLock(&lock_, &irql);
            auto found = std::find(members_.begin(), members_.end(), member);
            i = found == members_.end() ? i - 1 : found - members_.begin();
        }
        servicing_ = false;
        KeReleaseSpinLock(&lock_, irql);
    }

    STDMETHODIMP_(NTSTATUS) AddMember(PSERVICESINK sink) override {
        if (!sink)
            return STATUS_INVALID_PARAMETER;
        sink->AddRef();
        KIRQL irql;
        KeAcquireSpinLock(&lock_, &irql);
        bool added = true;
        try {
            members_.push_back(sink);
        } catch (const std::bad_alloc&) {
            added = false;
        }
        KeReleaseSpinLock(&lock_, irql);
        if (!added) {
            sink->Release();
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        return STATUS_SUCCESS;
    }

    STDMETHODIMP_(void) RemoveMember(PSERVICESINK sink) override {
        KIRQL irql;
        KeAcquireSpinLock(&lock_, &irql);
        auto found = std::find(members_.begin(), members_.end(), sink);
        const bool known = found != members_.end();
        if (known)
            members_.erase(found);
        KeReleaseSpinLock(&lock_, irql);
        if (known)
            sink->Release();
    }

    // Delayed service is not offered: the card's DPC requests service for every block.
    STDMETHODIMP_(void) SupportDelayedService() override {}
    STDMETHODIMP_(void) RequestDelayedService(ULONGLONG) override {}
    STDMETHODIMP_(void) CancelDelayedService() override {}

private:
    KSPIN_LOCK lock_;
    std::vector<PSERVICESINK> members_;
    bool servicing_ = false;
};

STDMETHODIMP_(NTSTATUS) CServiceGroup::NonDelegatingQueryInterface(REFIID interfaceId, PVOID* object) {
    if (!object)
        return STATUS_INVALID_PARAMETER;
    *object = nullptr;
    if (IsEqualGUIDAligned(interfaceId, IID_IUnknown))
        *object = static_cast<PUNKNOWN>(static_cast<IServiceGroup*>(this));
    else if (IsEqualGUIDAligned(interfaceId, IID_IServiceSink))
        *object = static_cast<PSERVICESINK>(this);
    else if (IsEqualGUIDAligned(interfaceId, IID_IServiceGroup))
        *object = static_cast<PSERVICEGROUP>(this);
    else
        return STATUS_INVALID_PARAMETER;
    AddRef();
    return STATUS_SUCCESS;
}

} // namespace
} // namespace portcls

using namespace portcls;

NTSTATUS PcNewServiceGroup(PSERVICEGROUP* OutServiceGroup, PUNKNOWN OuterUnknown) {
    if (!OutServiceGroup)
        return STATUS_INVALID_PARAMETER;
    *OutServiceGroup = nullptr;
    auto* group = new (NonPagedPool, kPoolTag) CServiceGroup(OuterUnknown);
    if (!group)
        return STATUS_INSUFFICIENT_RESOURCES;
    group->NonDelegatingAddRef();
    *OutServiceGroup = group;
    return STATUS_SUCCESS;
}
