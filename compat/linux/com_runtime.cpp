// The COM run-time functions the drive scanner calls, for the Linux storage backend.
// They keep the rules the scanner relies on under Windows: COM is set up per thread (a
// second call on the same thread answers S_FALSE), process security can be set once
// (later calls are too late), and the only class that can be created is the WMI locator.
#include "linux_wmi.h"

#include <atomic>
#include <cwchar>
#include <new>

namespace {

enum class Apartment { none, single, multi };

thread_local Apartment threadApartment = Apartment::none;
std::atomic<bool> securitySet{false};

} // namespace

HRESULT CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit)
{
    if (pvReserved != nullptr)
        return E_INVALIDARG;
    const Apartment wanted =
        (dwCoInit & COINIT_APARTMENTTHREADED) != 0 ? Apartment::single : Apartment::multi;
    if (threadApartment == Apartment::none) {
        threadApartment = wanted;
        return S_OK;
    }
    return threadApartment == wanted ? S_FALSE : RPC_E_CHANGED_MODE;
}

HRESULT CoInitializeSecurity(PSECURITY_DESCRIPTOR pSecDesc, LONG cAuthSvc,
                             SOLE_AUTHENTICATION_SERVICE* asAuthSvc, void* pReserved1,
                             DWORD dwAuthnLevel, DWORD dwImpLevel, void* pAuthList,
                             DWORD dwCapabilities, void* pReserved3)
{
    (void)pSecDesc;
    (void)cAuthSvc;
    (void)asAuthSvc;
    (void)pAuthList;
    (void)dwAuthnLevel;
    (void)dwImpLevel;
    (void)dwCapabilities;
    if (pReserved1 != nullptr || pReserved3 != nullptr)
        return E_INVALIDARG;
    if (threadApartment == Apartment::none)
        return CO_E_NOTINITIALIZED;
    bool expected = false;
    return securitySet.compare_exchange_strong(expected, true) ? S_OK : RPC_E_TOO_LATE;
}

HRESULT CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext, REFIID riid,
                         LPVOID* ppv)
{
    if (ppv == nullptr)
        return E_POINTER;
    *ppv = nullptr;
    if (pUnkOuter != nullptr)
        return CLASS_E_NOAGGREGATION;
    if (threadApartment == Apartment::none)
        return CO_E_NOTINITIALIZED;
    if (rclsid != CLSID_WbemLocator || (dwClsContext & CLSCTX_INPROC_SERVER) == 0)
        return REGDB_E_CLASSNOTREG;
    if (riid != IID_IWbemLocator && riid != IID_IUnknown)
        return E_NOINTERFACE;
    *ppv = tamo::storage::machineLocator();
    return S_OK;
}

BSTR SysAllocString(const OLECHAR* psz)
{
    if (psz == nullptr)
        return nullptr;
    const std::size_t length = std::wcslen(psz);
    BSTR copy = new (std::nothrow) OLECHAR[length + 1];
    if (copy != nullptr)
        std::wmemcpy(copy, psz, length + 1);
    return copy;
}

void SysFreeString(BSTR bstrString)
{
    delete[] bstrString;
}

void VariantInit(VARIANT* pvarg)
{
    pvarg->vt = VT_EMPTY;
    pvarg->wReserved1 = pvarg->wReserved2 = pvarg->wReserved3 = 0;
    pvarg->byref = nullptr;
}

HRESULT VariantClear(VARIANT* pvarg)
{
    if (pvarg == nullptr)
        return E_INVALIDARG;
    if (pvarg->vt == VT_BSTR)
        SysFreeString(pvarg->bstrVal);
    VariantInit(pvarg);
    return S_OK;
}
