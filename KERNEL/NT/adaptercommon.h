// The adapter common object of a started card: its power management, the
// service group of its WavePci streams and the card DPC's fan-out to every
// client kind.
#pragma once

#include <portcls.h>

#include "adapterpower.h"
#include "driverrec.h"

// A group of service sinks, each called in the order it was added.
class CServiceGroup : public IServiceGroup, public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    explicit CServiceGroup(PUNKNOWN Outer);
    ~CServiceGroup() override;

    STDMETHODIMP_(void) RequestService() override;
    STDMETHODIMP_(NTSTATUS) AddMember(PSERVICESINK ServiceSink) override;
    STDMETHODIMP_(void) RemoveMember(PSERVICESINK ServiceSink) override;
    STDMETHODIMP_(void) SupportDelayedService() override {}
    STDMETHODIMP_(void) RequestDelayedService(ULONGLONG) override {}
    STDMETHODIMP_(void) CancelDelayedService() override {}

    ULONG MemberCount();

private:
    struct Member {
        LIST_ENTRY Link;
        PSERVICESINK Sink;
    };
    LIST_ENTRY members_;
    KSPIN_LOCK lock_;
    volatile LONG busy_ = 0;
    // Members linked, changed under lock_; RequestService reads it unlocked.
    volatile LONG memberCount_ = 0;
};

NTSTATUS CreateServiceGroup(CServiceGroup** Group);

class CAdapterCommon : public IAdapterPowerManagement, public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    CAdapterCommon(PUNKNOWN Outer, CardRecord* Record);
    ~CAdapterCommon() override;

    STDMETHODIMP_(void) PowerChangeState(POWER_STATE NewState) override;
    STDMETHODIMP_(NTSTATUS) QueryPowerChangeState(POWER_STATE NewStateQuery) override;
    STDMETHODIMP_(NTSTATUS) QueryDeviceCapabilities(PDEVICE_CAPABILITIES PowerDeviceCaps) override;

    PSERVICEGROUP ServiceGroup() const { return serviceGroup_; }
    CardRecord* Record() const { return record_; }
    LONG DevicePowerState() const { return power_.DeviceState; }
    // The card DPC's block work for every client kind; 0 when the card had nothing to serve.
    LONG ServiceFanOut();

    NTSTATUS CreateGroup();

private:
    CardRecord* record_;
    TAdapterPower power_{};
    CServiceGroup* serviceGroup_ = nullptr;
};

// The adapter object of the card record (made with one reference that the
// record keeps) and its release.
NTSTATUS CreateAdapterCommon(CardRecord* Record);
VOID ReleaseAdapterCommon(CardRecord* Record);
class CMiniportWavePci;
// "CLSID" and "FriendlyName" of the miniport's subdevice in the keys of its
// audio, render and capture interfaces (subdevices.cpp).
NTSTATUS WriteSubdeviceInterfaceValues(CAdapterCommon* Adapter, CMiniportWavePci* Miniport);
// The engine's fan-out hook: the card's block work through its adapter object.
LONG RunCardServices(TCardObject* Card);
