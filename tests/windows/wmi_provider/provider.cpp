// A WMI of our own for a Wine prefix, built as the COM server DLL that Windows calls WMI's
// locator from (wbemprox.dll). The program under test is unchanged: its CoCreateInstance of
// CLSID_WbemLocator loads this DLL instead of Wine's, and its queries get their answers from
// a machine the test describes in a small text file, re-read on every query so that the test
// can plug the device in while the program waits.
//
// The machine file (UTF-8, one item a line, fields separated by tabs; `#` starts a comment):
//
//   drive      <Caption>  <DeviceID>     a Win32_DiskDrive
//   partition  <DeviceID>                a Win32_DiskPartition of the drive above
//   logical    <DeviceID>                a Win32_LogicalDisk on the partition above
//
// Its path is the environment variable TAMO_WMI_MACHINE; a missing file is a machine with no
// disk drives. When TAMO_WMI_TRACE names a file, every query appends one line to it:
//
//   <drives|partitions|logicalDisks|unknown> <live WMI objects before the query>
//
// so a test can see the program still polling and every pass giving back what it got.
#include <windows.h>
#include <objbase.h>
#include <oleauto.h>
#include <wbemcli.h>

#include <atomic>
#include <cstdio>
#include <cwchar>
#include <string>
#include <utility>
#include <vector>

#include "wmi_machine.h"

namespace {

using fake_wmi::Layout;
using fake_wmi::Row;
using fake_wmi::Value;

// WBEMSTATUS spells its failures as unsigned values above the range of HRESULT.
constexpr HRESULT fail(WBEMSTATUS status) { return static_cast<HRESULT>(static_cast<unsigned long>(status)); }

// Locators, services, enumerators and class objects alive, and LockServer's count.
std::atomic<long> liveObjects{0};
// Atomic, so that calls arriving on different threads do not lose a count. DllCanUnloadNow reads
// both counters.
std::atomic<long> serverLocks{0};

// An unset variable, an empty one and a value too long for the buffer all come back as an empty
// string, which the callers take to mean no file.
std::wstring environment(const wchar_t* name)
{
    wchar_t buffer[1024];
    const DWORD n = GetEnvironmentVariableW(name, buffer, 1024);
    // On success the call returns the length without the terminator; when the buffer is too small
    // it returns the size needed, terminator included. A value of 1023 characters gives 1023 and
    // is taken; one of 1024 characters gives 1025 and is turned down, so the buffer is never read
    // when it was not filled.
    return n > 0 && n < 1024 ? std::wstring(buffer, n) : std::wstring();
}

std::wstring wide(const std::string& utf8)
{
    // MultiByteToWideChar treats a length of 0 as an error, so empty input has to leave here.
    if (utf8.empty())
        return std::wstring();
    // The first call has no output buffer and only counts UTF-16 units; the second fills a string
    // of that size. The two bytes C3 A9, for instance, give n = 1. As the length is passed
    // explicitly, no terminator is counted or written.
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), &out[0], n);
    return out;
}

// Empty fields are kept, and the result has at least one element even for an empty line, so a
// caller may read element 0 unchecked. "a", tab, tab, "b" gives three fields, the middle one
// empty; a tab at the end of a line adds an empty last field.
std::vector<std::wstring> fields(const std::wstring& line)
{
    std::vector<std::wstring> out;
    size_t start = 0;
    for (;;) {
        const size_t tab = line.find(L'\t', start);
        out.push_back(line.substr(start, tab == std::wstring::npos ? std::wstring::npos : tab - start));
        if (tab == std::wstring::npos)
            return out;
        start = tab + 1;
    }
}

// The machine as the test last wrote it. A line that does not fit is passed over.
Layout readMachine()
{
    // Returned still empty when the variable is not set or the file cannot be opened: both are a
    // machine without drives, not an error.
    Layout layout;
    const std::wstring path = environment(L"TAMO_WMI_MACHINE");
    FILE* f = path.empty() ? nullptr : _wfopen(path.c_str(), L"rb");
    if (f == nullptr)
        return layout;
    std::string content;
    char chunk[4096];
    size_t got;
    // The bytes are gathered first and decoded in one go afterwards, because a chunk may end in
    // the middle of a multi-byte UTF-8 character.
    while ((got = std::fread(chunk, 1, sizeof chunk, f)) > 0)
        content.append(chunk, got);
    std::fclose(f);

    const std::wstring text = wide(content);
    size_t start = 0;
    while (start < text.size()) {
        // A last line without a line break ends at the end of the text; start then becomes size +
        // 1, which also ends the loop.
        size_t end = text.find(L'\n', start);
        if (end == std::wstring::npos)
            end = text.size();
        std::wstring line = text.substr(start, end - start);
        start = end + 1;
        // The file is opened in binary mode, so CRLF line ends arrive whole. A carriage return
        // left on the line would become part of its last field, usually a DeviceID.
        if (!line.empty() && line.back() == L'\r')
            line.pop_back();
        if (line.empty() || line[0] == L'#')
            continue;
        // The field count must match exactly: a "partition" line with a trailing tab has three
        // fields instead of two and is skipped.
        const std::vector<std::wstring> f = fields(line);
        if (f[0] == L"drive" && f.size() == 3) {
            layout.push_back(fake_wmi::Drive{fake_wmi::text(f[1]), fake_wmi::text(f[2]), {}});
        } else if (f[0] == L"partition" && f.size() == 2 && !layout.empty()) {
            // Nesting comes from line order alone: an item belongs to the latest parent read
            // before it. The emptiness check in the condition is what makes back() valid here.
            layout.back().partitions.push_back(fake_wmi::Partition{fake_wmi::text(f[1]), {}});
        } else if (f[0] == L"logical" && f.size() == 2 && !layout.empty() &&
                   !layout.back().partitions.empty()) {
            // Only the latest drive is looked at. In the order drive, partition, drive, logical,
            // the logical line is dropped, because the second drive has no partition yet.
            layout.back().partitions.back().logicalDisks.push_back(
                fake_wmi::LogicalDisk{fake_wmi::text(f[1])});
        }
    }
    return layout;
}

// The file is opened and closed for each line, so a test reading it meanwhile finds every finished
// query. If it cannot be opened the line is lost and the query goes on regardless.
void trace(const wchar_t* what, long live)
{
    const std::wstring path = environment(L"TAMO_WMI_TRACE");
    if (path.empty())
        return;
    FILE* f = _wfopen(path.c_str(), L"ab");
    if (f == nullptr)
        return;
    // Roomy enough: the longest name has 12 characters, and a 32-bit long takes at most 11 with
    // its sign, plus a space and a line break.
    char name[64];
    std::snprintf(name, sizeof name, "%ls %ld\n", what, live);
    std::fputs(name, f);
    std::fclose(f);
}

// Reference counting and QueryInterface for one interface (and IUnknown).
template <class Interface>
class Object : public Interface {
public:
    // Counting in the shared base covers each derived class without code of its own.
    Object() { ++liveObjects; }
    // Virtual because Release deletes through this base: the derived destructor must run to free
    // the rows held there.
    virtual ~Object() { --liveObjects; }
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;

    // With a single interface per object, the same pointer serves for IUnknown and for the
    // interface, which keeps COM's identity rule.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override
    {
        if (ppv == nullptr)
            return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, __uuidof(Interface))) {
            *ppv = static_cast<Interface*>(this);
            // The pointer handed out carries its own reference, which the caller must release.
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override
    {
        // The new count is kept in a local variable, since no member may be touched after the
        // delete.
        const ULONG left = --refs_;
        if (left == 0)
            delete this;
        return left;
    }

private:
    // Starts at 1, the creator's reference. Next, ExecQuery and ConnectServer pass that reference
    // on to their caller, so they store the new pointer without calling AddRef.
    std::atomic<ULONG> refs_{1};
};

// One result row, a list of name and value pairs. It owns its copy, so it stays valid after the
// enumerator that made it is released.
class ClassObject final : public Object<IWbemClassObject> {
public:
    explicit ClassObject(Row row) : row_(std::move(row)) {}

    // Each output pointer may be null when the caller does not want that item. On success the
    // VARIANT holds a newly allocated string that the caller frees with VariantClear.
    HRESULT STDMETHODCALLTYPE Get(LPCWSTR wszName, LONG, VARIANT* pVal, CIMTYPE* pType,
                                  LONG* plFlavor) override
    {
        if (wszName == nullptr)
            return fail(WBEM_E_INVALID_PARAMETER);
        // Property names are not case-sensitive in WMI.
        for (const auto& property : row_) {
            if (_wcsicmp(property.first.c_str(), wszName) != 0)
                continue;
            // A property that is in the row but holds no text is answered just like a missing one.
            if (property.second.kind != Value::Kind::text)
                return fail(WBEM_E_NOT_FOUND);
            if (pVal != nullptr) {
                // Overwrites the VARIANT without freeing what it held, so the caller must pass one
                // that owns nothing.
                VariantInit(pVal);
                pVal->vt = VT_BSTR;
                pVal->bstrVal = SysAllocString(property.second.text.c_str());
                if (pVal->bstrVal == nullptr) {
                    // Put back to empty, so that a caller clearing the VARIANT after the failure
                    // finds nothing to free.
                    pVal->vt = VT_EMPTY;
                    return fail(WBEM_E_OUT_OF_MEMORY);
                }
            }
            if (pType != nullptr)
                *pType = CIM_STRING;
            if (plFlavor != nullptr)
                *plFlavor = WBEM_FLAVOR_ORIGIN_LOCAL;
            return WBEM_S_NO_ERROR;
        }
        return fail(WBEM_E_NOT_FOUND);
    }

    // Nothing else of a class object is asked for by the scanner.
    HRESULT STDMETHODCALLTYPE GetQualifierSet(IWbemQualifierSet**) override { return fail(WBEM_E_NOT_SUPPORTED); }
    HRESULT STDMETHODCALLTYPE Put(LPCWSTR, LONG, VARIANT*, CIMTYPE) override { return fail(WBEM_E_NOT_SUPPORTED); }
    HRESULT STDMETHODCALLTYPE Delete(LPCWSTR) override { return fail(WBEM_E_NOT_SUPPORTED); }
    HRESULT STDMETHODCALLTYPE GetNames(LPCWSTR, LONG, VARIANT*, SAFEARRAY**) override { return fail(WBEM_E_NOT_SUPPORTED); }
    HRESULT STDMETHODCALLTYPE BeginEnumeration(LONG) override { return fail(WBEM_E_NOT_SUPPORTED); }
    HRESULT STDMETHODCALLTYPE Next(LONG, BSTR*, VARIANT*, CIMTYPE*, LONG*) override { return fail(WBEM_E_NOT_SUPPORTED); }
    HRESULT STDMETHODCALLTYPE EndEnumeration() override { return fail(WBEM_E_NOT_SUPPORTED); }
    HRESULT STDMETHODCALLTYPE GetPropertyQualifierSet(LPCWSTR, IWbemQualifierSet**) override { return fail(WBEM_E_NOT_SUPPORTED); }
    HRESULT STDMETHODCALLTYPE Clone(IWbemClassObject**) override { return fail(WBEM_E_NOT_SUPPORTED); }
    HRESULT STDMETHODCALLTYPE GetObjectText(LONG, BSTR*) override { return fail(WBEM_E_NOT_SUPPORTED); }
    HRESULT STDMETHODCALLTYPE SpawnDerivedClass(LONG, IWbemClassObject**) override { return fail(WBEM_E_NOT_SUPPORTED); }
    HRESULT STDMETHODCALLTYPE SpawnInstance(LONG, IWbemClassObject**) override { return fail(WBEM_E_NOT_SUPPORTED); }
    HRESULT STDMETHODCALLTYPE CompareTo(LONG, IWbemClassObject*) override { return fail(WBEM_E_NOT_SUPPORTED); }
    HRESULT STDMETHODCALLTYPE GetPropertyOrigin(LPCWSTR, BSTR*) override { return fail(WBEM_E_NOT_SUPPORTED); }
    HRESULT STDMETHODCALLTYPE InheritsFrom(LPCWSTR) override { return fail(WBEM_E_NOT_SUPPORTED); }
    HRESULT STDMETHODCALLTYPE GetMethod(LPCWSTR, LONG, IWbemClassObject**, IWbemClassObject**) override { return fail(WBEM_E_NOT_SUPPORTED); }
    HRESULT STDMETHODCALLTYPE PutMethod(LPCWSTR, LONG, IWbemClassObject*, IWbemClassObject*) override { return fail(WBEM_E_NOT_SUPPORTED); }
    HRESULT STDMETHODCALLTYPE DeleteMethod(LPCWSTR) override { return fail(WBEM_E_NOT_SUPPORTED); }
    HRESULT STDMETHODCALLTYPE BeginMethodEnumeration(LONG) override { return fail(WBEM_E_NOT_SUPPORTED); }
    HRESULT STDMETHODCALLTYPE NextMethod(LONG, BSTR*, IWbemClassObject**, IWbemClassObject**) override { return fail(WBEM_E_NOT_SUPPORTED); }
    HRESULT STDMETHODCALLTYPE EndMethodEnumeration() override { return fail(WBEM_E_NOT_SUPPORTED); }
    HRESULT STDMETHODCALLTYPE GetMethodQualifierSet(LPCWSTR, IWbemQualifierSet**) override { return fail(WBEM_E_NOT_SUPPORTED); }
    HRESULT STDMETHODCALLTYPE GetMethodOrigin(LPCWSTR, BSTR*) override { return fail(WBEM_E_NOT_SUPPORTED); }

private:
    Row row_;
};

// Holds the rows as they were when the query ran; a later change to the machine file shows up only
// in a new query. Next, Skip and Reset share position_, which stays between 0 and the number of
// rows.
class Enumerator final : public Object<IEnumWbemClassObject> {
public:
    explicit Enumerator(std::vector<Row> rows) : rows_(std::move(rows)) {}

    // The objects are all known when the query returns, so no timeout ever runs out.
    HRESULT STDMETHODCALLTYPE Next(LONG, ULONG uCount, IWbemClassObject** apObjects,
                                   ULONG* puReturned) override
    {
        if (apObjects == nullptr || puReturned == nullptr)
            return fail(WBEM_E_INVALID_PARAMETER);
        ULONG given = 0;
        // Each object starts with one reference, which now belongs to the caller.
        while (given < uCount && position_ < rows_.size())
            apObjects[given++] = new ClassObject(rows_[position_++]);
        *puReturned = given;
        // WBEM_S_FALSE means fewer than asked for, not necessarily none. With three rows and
        // uCount 2, the calls give 2 with WBEM_S_NO_ERROR, then 1 with WBEM_S_FALSE, then 0 with
        // WBEM_S_FALSE, so callers have to look at puReturned too.
        return given == uCount ? WBEM_S_NO_ERROR : WBEM_S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE Reset() override
    {
        position_ = 0;
        return WBEM_S_NO_ERROR;
    }
    HRESULT STDMETHODCALLTYPE Skip(LONG, ULONG nCount) override
    {
        // Cannot wrap around, as position_ never passes the end.
        const size_t left = rows_.size() - position_;
        // Stops at the end: with three rows and position 2, skipping 5 moves to 3 and returns
        // WBEM_S_FALSE, while skipping exactly 1 also lands on 3 but counts as full success.
        position_ += nCount < left ? nCount : left;
        return nCount <= left ? WBEM_S_NO_ERROR : WBEM_S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE NextAsync(ULONG, IWbemObjectSink*) override { return fail(WBEM_E_NOT_SUPPORTED); }
    HRESULT STDMETHODCALLTYPE Clone(IEnumWbemClassObject**) override { return fail(WBEM_E_NOT_SUPPORTED); }

private:
    std::vector<Row> rows_;
    size_t position_ = 0;
};

// Keeps no state between queries: each one is classified, traced and answered from a fresh reading
// of the machine file.
class Services final : public Object<IWbemServices> {
public:
    HRESULT STDMETHODCALLTYPE ExecQuery(const BSTR strQueryLanguage, const BSTR strQuery, LONG,
                                        IWbemContext*, IEnumWbemClassObject** ppEnum) override
    {
        if (ppEnum == nullptr || strQueryLanguage == nullptr || strQuery == nullptr)
            return fail(WBEM_E_INVALID_PARAMETER);
        *ppEnum = nullptr;
        // Needed only for the call to classify; the answer is worked out from the query text
        // again.
        std::wstring id;
        const fake_wmi::Query form = fake_wmi::classify(strQuery, id);
        // Indexed by the numeric value of the Query kind, so the order here must follow that enum,
        // and a new kind needs its name added.
        static const wchar_t* const names[] = {L"drives", L"partitions", L"logicalDisks", L"unknown"};
        // Traced before the checks below, so refused queries leave a line too, and before the
        // enumerator is made, so it is not counted. This object is: a client holding one locator
        // and one services object gives 2, and an enumerator left over from an earlier pass would
        // make it 3.
        trace(names[static_cast<int>(form)], liveObjects.load());
        if (_wcsicmp(strQueryLanguage, L"WQL") != 0)
            return fail(WBEM_E_INVALID_QUERY_TYPE);
        if (form == fake_wmi::Query::unknown)
            return fail(WBEM_E_INVALID_QUERY);
        *ppEnum = new Enumerator(fake_wmi::answer(readMachine(), strQuery));
        return WBEM_S_NO_ERROR;
    }

    // The interface declares these as pure virtual, so each needs a body before the class can be
    // instantiated. They fail without writing to their output pointers.
    HRESULT STDMETHODCALLTYPE OpenNamespace(const BSTR, LONG, IWbemContext*, IWbemServices**, IWbemCallResult**) override { return fail(WBEM_E_NOT_SUPPORTED); }
    HRESULT STDMETHODCALLTYPE CancelAsyncCall(IWbemObjectSink*) override { return fail(WBEM_E_NOT_SUPPORTED); }
    HRESULT STDMETHODCALLTYPE QueryObjectSink(LONG, IWbemObjectSink**) override { return fail(WBEM_E_NOT_SUPPORTED); }
    HRESULT STDMETHODCALLTYPE GetObject(const BSTR, LONG, IWbemContext*, IWbemClassObject**, IWbemCallResult**) override { return fail(WBEM_E_NOT_SUPPORTED); }
    HRESULT STDMETHODCALLTYPE GetObjectAsync(const BSTR, LONG, IWbemContext*, IWbemObjectSink*) override { return fail(WBEM_E_NOT_SUPPORTED); }
    HRESULT STDMETHODCALLTYPE PutClass(IWbemClassObject*, LONG, IWbemContext*, IWbemCallResult**) override { return fail(WBEM_E_NOT_SUPPORTED); }
    HRESULT STDMETHODCALLTYPE PutClassAsync(IWbemClassObject*, LONG, IWbemContext*, IWbemObjectSink*) override { return fail(WBEM_E_NOT_SUPPORTED); }
    HRESULT STDMETHODCALLTYPE DeleteClass(const BSTR, LONG, IWbemContext*, IWbemCallResult**) override { return fail(WBEM_E_NOT_SUPPORTED); }
    HRESULT STDMETHODCALLTYPE DeleteClassAsync(const BSTR, LONG, IWbemContext*, IWbemObjectSink*) override { return fail(WBEM_E_NOT_SUPPORTED); }
    HRESULT STDMETHODCALLTYPE CreateClassEnum(const BSTR, LONG, IWbemContext*, IEnumWbemClassObject**) override { return fail(WBEM_E_NOT_SUPPORTED); }
    HRESULT STDMETHODCALLTYPE CreateClassEnumAsync(const BSTR, LONG, IWbemContext*, IWbemObjectSink*) override { return fail(WBEM_E_NOT_SUPPORTED); }
    HRESULT STDMETHODCALLTYPE PutInstance(IWbemClassObject*, LONG, IWbemContext*, IWbemCallResult**) override { return fail(WBEM_E_NOT_SUPPORTED); }
    HRESULT STDMETHODCALLTYPE PutInstanceAsync(IWbemClassObject*, LONG, IWbemContext*, IWbemObjectSink*) override { return fail(WBEM_E_NOT_SUPPORTED); }
    HRESULT STDMETHODCALLTYPE DeleteInstance(const BSTR, LONG, IWbemContext*, IWbemCallResult**) override { return fail(WBEM_E_NOT_SUPPORTED); }
    HRESULT STDMETHODCALLTYPE DeleteInstanceAsync(const BSTR, LONG, IWbemContext*, IWbemObjectSink*) override { return fail(WBEM_E_NOT_SUPPORTED); }
    HRESULT STDMETHODCALLTYPE CreateInstanceEnum(const BSTR, LONG, IWbemContext*, IEnumWbemClassObject**) override { return fail(WBEM_E_NOT_SUPPORTED); }
    HRESULT STDMETHODCALLTYPE CreateInstanceEnumAsync(const BSTR, LONG, IWbemContext*, IWbemObjectSink*) override { return fail(WBEM_E_NOT_SUPPORTED); }
    HRESULT STDMETHODCALLTYPE ExecQueryAsync(const BSTR, const BSTR, LONG, IWbemContext*, IWbemObjectSink*) override { return fail(WBEM_E_NOT_SUPPORTED); }
    HRESULT STDMETHODCALLTYPE ExecNotificationQuery(const BSTR, const BSTR, LONG, IWbemContext*, IEnumWbemClassObject**) override { return fail(WBEM_E_NOT_SUPPORTED); }
    HRESULT STDMETHODCALLTYPE ExecNotificationQueryAsync(const BSTR, const BSTR, LONG, IWbemContext*, IWbemObjectSink*) override { return fail(WBEM_E_NOT_SUPPORTED); }
    HRESULT STDMETHODCALLTYPE ExecMethod(const BSTR, const BSTR, LONG, IWbemContext*, IWbemClassObject*, IWbemClassObject**, IWbemCallResult**) override { return fail(WBEM_E_NOT_SUPPORTED); }
    HRESULT STDMETHODCALLTYPE ExecMethodAsync(const BSTR, const BSTR, LONG, IWbemContext*, IWbemClassObject*, IWbemObjectSink*) override { return fail(WBEM_E_NOT_SUPPORTED); }
};

// Start of the chain a client walks: locator, services, enumerator, class object. None of them
// refers back to the one that made it, so a client may release them in any order.
class Locator final : public Object<IWbemLocator> {
public:
    // User, password, locale, flags and the context are ignored; only the namespace decides, and
    // it has to be the whole string apart from case.
    HRESULT STDMETHODCALLTYPE ConnectServer(const BSTR strNetworkResource, const BSTR, const BSTR,
                                            const BSTR, LONG, const BSTR, IWbemContext*,
                                            IWbemServices** ppNamespace) override
    {
        if (ppNamespace == nullptr || strNetworkResource == nullptr)
            return fail(WBEM_E_INVALID_PARAMETER);
        *ppNamespace = nullptr;
        // The one namespace the disk classes live in; names are not case-sensitive.
        if (_wcsicmp(strNetworkResource, L"root\\CIMV2") != 0)
            return fail(WBEM_E_INVALID_NAMESPACE);
        *ppNamespace = new Services;
        return WBEM_S_NO_ERROR;
    }
};

// Not built on Object, so it is left out of liveObjects: a static instance counted there would
// keep DllCanUnloadNow from ever answering S_OK.
class LocatorFactory final : public IClassFactory {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override
    {
        if (ppv == nullptr)
            return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IClassFactory)) {
            *ppv = static_cast<IClassFactory*>(this);
            // No AddRef here, because the factory's count is only nominal.
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // One static instance whose lifetime is the DLL's; LockServer keeps the DLL loaded.
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    // Fixed answers: nothing is counted and nothing deleted, so extra calls do no harm to the
    // static instance.
    ULONG STDMETHODCALLTYPE Release() override { return 1; }

    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override
    {
        if (ppv == nullptr)
            return E_POINTER;
        *ppv = nullptr;
        if (outer != nullptr)
            return CLASS_E_NOAGGREGATION;
        Locator* locator = new Locator;
        // Raises the count from 1 to 2 when the interface is supported; the Release below then
        // leaves the caller's single reference. When it is not, ppv stays null and that same
        // Release drops the count from 1 to 0 and frees the locator.
        const HRESULT hr = locator->QueryInterface(riid, ppv);
        locator->Release();
        return hr;
    }
    // Calls must come in pairs, as the count has to return to zero before the DLL may be unloaded.
    HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override
    {
        if (lock)
            ++serverLocks;
        else
            --serverLocks;
        return S_OK;
    }
};

LocatorFactory locatorFactory;

} // namespace

// COM calls this export to get the class factory. Any class but the WMI locator is refused, and an
// interface the factory lacks comes back as E_NOINTERFACE with a null pointer.
extern "C" HRESULT WINAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv)
{
    if (ppv == nullptr)
        return E_POINTER;
    *ppv = nullptr;
    if (!IsEqualCLSID(rclsid, CLSID_WbemLocator))
        return CLASS_E_CLASSNOTAVAILABLE;
    return locatorFactory.QueryInterface(riid, ppv);
}

extern "C" HRESULT WINAPI DllCanUnloadNow()
{
    // A client holding nothing but the factory does not show in either counter; it has to call
    // LockServer to keep the DLL in memory.
    return liveObjects.load() == 0 && serverLocks.load() == 0 ? S_OK : S_FALSE;
}
