#include "detect/Drive_Detector.h"

#include "tamo_com.h"
#include "tamo_wql.h"

#include <wx/intl.h>

wxString detectedDrive = "";
bool securityInitialized = false;

namespace {

// One object from the enumerator, or NULL when it has none left (or the call failed).
IWbemClassObject* nextObject(IEnumWbemClassObject* objects)
{
    IWbemClassObject* object = NULL;
    ULONG returned = 0;
    // WBEM_INFINITE is 0xFFFFFFFF, the timeout parameter a signed 32-bit long: -1.
    HRESULT hr = objects->Next(static_cast<long>(WBEM_INFINITE), 1, &object, &returned);
    if (FAILED(hr) || hr == WBEM_S_FALSE || returned == 0 || object == NULL)
        return NULL;
    return object;
}

// Hands each object of the enumerator to `visit` and releases it, until the enumerator has
// none left or `visit` says stop (false). False when it said stop.
template <class Visit>
bool visitEach(IEnumWbemClassObject* objects, Visit visit)
{
    bool goOn = true;
    while (goOn) {
        IWbemClassObject* object = nextObject(objects);
        if (object == NULL)
            break;
        goOn = visit(object);
        object->Release();
    }
    return goOn;
}

// Reads a text property. False when the read fails or the value is not a text (WMI gives
// VT_NULL for a property that has no value); the VARIANT is cleared on every path.
bool readText(IWbemClassObject* object, LPCWSTR name, wxString& text)
{
    VARIANT value;
    VariantInit(&value);
    HRESULT hr = object->Get(name, 0, &value, NULL, NULL);
    if (FAILED(hr))
        return false;
    bool isText = value.vt == VT_BSTR;
    if (isText)
        text = wxString(value.bstrVal);
    VariantClear(&value);
    return isText;
}

// Runs one WQL query; the texts handed to WMI are BSTRs that live for the call only.
HRESULT runQuery(IWbemServices* services, const wxString& query, long flags,
                 IEnumWbemClassObject** result)
{
    *result = NULL;
    BSTR language = SysAllocString(tamo::wql::kLanguage);
    BSTR text = SysAllocString(query.wc_str());
    HRESULT hr = services->ExecQuery(language, text, flags, NULL, result);
    SysFreeString(text);
    SysFreeString(language);
    return hr;
}

// Stores the id of every logical disk on the partition. False when the query failed,
// which ends the pass.
bool visitPartition(IWbemServices* services, IWbemClassObject* partition)
{
    wxString partitionId;
    if (!readText(partition, L"DeviceID", partitionId))
        return true;

    IEnumWbemClassObject* disks = NULL;
    HRESULT hr = runQuery(services,
                          tamo::wql::kLogicalBefore + partitionId + tamo::wql::kLogicalAfter,
                          WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY, &disks);
    if (FAILED(hr))
        return false;

    visitEach(disks, [](IWbemClassObject* disk) {
        wxString driveId;
        if (readText(disk, L"DeviceID", driveId))
            detectedDrive = driveId;
        return true;
    });
    disks->Release();
    return true;
}

// Follows a disk drive whose caption names the maker to its partitions. False when a
// query failed, which ends the pass.
bool visitDrive(IWbemServices* services, IWbemClassObject* drive)
{
    wxString caption;
    if (!readText(drive, L"Caption", caption))
        return true;
    if (!caption.Contains(_("Ardento")))
        return true;

    // A drive's DeviceID is a device path, \\.\PHYSICALDRIVE1; the query puts those four
    // leading characters back itself.
    wxString driveId;
    if (!readText(drive, L"DeviceID", driveId))
        return true;
    driveId.Remove(0, 4);

    IEnumWbemClassObject* partitions = NULL;
    HRESULT hr = runQuery(services,
                          tamo::wql::kPartitionsBefore + (tamo::wql::kDevicePathPrefix + driveId) +
                              tamo::wql::kPartitionsAfter,
                          WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY, &partitions);
    if (FAILED(hr))
        return false;

    const bool goOn = visitEach(partitions, [services](IWbemClassObject* partition) {
        return visitPartition(services, partition);
    });
    partitions->Release();
    return goOn;
}

} // namespace

int Drive_Detector::scan()
{
    HRESULT hr = CoInitializeEx(NULL, COINIT_APARTMENTTHREADED);
    if (FAILED(hr))
        return 1;

    // Security can be set once per process; every pass after the first that managed it
    // gets a refusal, which is expected. RPC_E_TOO_LATE says it is set already, also when
    // something else in the process set it first (an accessibility or security product's
    // injected code, or any marshalling before our first pass): the queries can go on.
    hr = CoInitializeSecurity(NULL, -1, NULL, NULL, RPC_C_AUTHN_LEVEL_CONNECT,
                              RPC_C_IMP_LEVEL_IMPERSONATE, NULL, EOAC_NONE, NULL);
    if (FAILED(hr) && hr != RPC_E_TOO_LATE && !securityInitialized)
        return 1;
    securityInitialized = true;

    IWbemLocator* locator = NULL;
    hr = CoCreateInstance(CLSID_WbemLocator, NULL, CLSCTX_ALL, IID_IWbemLocator,
                          reinterpret_cast<LPVOID*>(&locator));
    if (FAILED(hr))
        return 1;

    IWbemServices* services = NULL;
    BSTR wmiNamespace = SysAllocString(tamo::wql::kNamespace);
    hr = locator->ConnectServer(wmiNamespace, NULL, NULL, NULL, WBEM_FLAG_CONNECT_USE_MAX_WAIT,
                                NULL, NULL, &services);
    SysFreeString(wmiNamespace);
    if (FAILED(hr)) {
        locator->Release();
        return 1;
    }

    IEnumWbemClassObject* drives = NULL;
    hr = runQuery(services, tamo::wql::kDriveQuery, WBEM_FLAG_FORWARD_ONLY, &drives);
    if (FAILED(hr)) {
        services->Release();
        locator->Release();
        return 1;
    }

    visitEach(drives, [services](IWbemClassObject* drive) { return visitDrive(services, drive); });
    drives->Release();
    services->Release();
    locator->Release();
    return 0;
}

wxString Drive_Detector::getDrive()
{
    return detectedDrive;
}
