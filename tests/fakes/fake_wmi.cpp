/*
 * Plays the COM and WMI side for a client, answering its queries from a Layout kept in one
 * process-wide State. Control passes from CoInitializeEx and CoCreateInstance to a Locator, whose
 * ConnectServer gives a Services; ExecQuery turns the layout into rows for an Enumerator, Next
 * wraps each row in a ClassObject, and Get copies one value into a VARIANT. Each scriptable call
 * opens a CallScope, which runs the hook, picks a scripted failure and then holds the state lock
 * until the call returns. Strings and objects are tracked so that leaks and wrong releases show up
 * in the counters. reset() frees them all, so the code under test must be done with them by then.
 */
#include "fake_wmi.h"

#include "tamo_wql.h"

#include <cwchar>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

namespace fake_wmi {

namespace {


// Declared ahead because State owns the objects while their release code needs State's counters.
class FakeObject;

// The lock guards all other fields; the helpers that take a State& expect it to be held already.
struct State {
    std::mutex lock;
    Layout layout;
    // The mode each thread first initialised COM with. A thread without an entry is refused by
    // CoInitializeSecurity and CoCreateInstance.
    std::map<std::thread::id, DWORD> comThreads;
    bool securitySet = false;
    std::map<Call, HRESULT> failEvery;
    std::multimap<Call, std::pair<int, HRESULT>> failAt; // call index -> result
    std::map<Call, int> callCount;
    // Addresses handed out and not yet freed. Being in this set is what makes a pointer a BSTR
    // here, and reset() frees what is left in it.
    std::set<const wchar_t*> liveBstrs;
    // The part of liveBstrs that Get put into a VARIANT.
    std::set<const wchar_t*> variantBstrs;
    std::vector<std::unique_ptr<FakeObject>> objects; // kept after release to catch over-release
    Counters counters;
    std::vector<std::wstring> transcript;
    std::function<void(Call)> hook;
};

State& state()
{
    static State* const s = new State; // outlives any thread still in a call at exit
    return *s;
}

// Runs the hook, then counts the call and tells whether it is scripted to fail.
class CallScope {
public:
    // The hook is copied under the lock but run without it, because the mutex is not recursive and
    // a hook may call setLayout(), failNth() or the faked functions themselves.
    explicit CallScope(Call call) : call_(call)
    {
        std::function<void(Call)> hook;
        {
            std::lock_guard<std::mutex> g(state().lock);
            hook = state().hook;
        }
        if (hook)
            hook(call);
        guard_ = std::unique_lock<std::mutex>(state().lock);
        State& s = state();
        // The index is taken after the hook has run, so a failNth(call, 0, hr) made by the hook
        // hits this very call.
        int index = s.callCount[call]++;
        auto every = s.failEvery.find(call);
        if (every != s.failEvery.end())
            failure_ = every->second;
        // Looked up last, so it wins over failAll(): with failAll(Get, A) and failNth(Get, 2, B)
        // on a fresh state, the third Get returns B and the others A.
        auto range = s.failAt.equal_range(call);
        for (auto it = range.first; it != range.second; ++it) {
            if (it->second.first == index) {
                failure_ = it->second.second;
                // Erasing invalidates the iterator, so the loop has to end here.
                s.failAt.erase(it);
                break;
            }
        }
    }
    // S_OK stands for no failure, so failNth() with S_OK lets one call through a failAll(). Any
    // other code, even a success code such as S_FALSE, ends the call early.
    bool fails() const { return failure_ != S_OK; }
    HRESULT failure() const { return failure_; }
    State& s() { return state(); }
    void log(const std::wstring& line) { state().transcript.push_back(line); }

private:
    Call call_;
    HRESULT failure_ = S_OK;
    std::unique_lock<std::mutex> guard_;
};

// Keeps a null pointer apart from an empty string in the transcript: NULL against "".
std::wstring quoted(const wchar_t* text)
{
    if (text == nullptr)
        return L"NULL";
    return L"\"" + std::wstring(text) + L"\"";
}

// Leaves the address out, so transcripts of different runs can be compared.
std::wstring pointer(const void* p) { return p == nullptr ? L"NULL" : L"ptr"; }

// Requires the state lock.
BSTR allocBstr(State& s, const wchar_t* text)
{
    // The text must not be null. The terminator is copied as well: "C:" takes three characters.
    const std::size_t n = std::wcslen(text);
    BSTR copy = new wchar_t[n + 1];
    std::wmemcpy(copy, text, n + 1);
    s.liveBstrs.insert(copy);
    ++s.counters.liveBstrs;
    return copy;
}

// Requires the state lock. Texts handed to WMI must be BSTRs the caller allocated.
void checkBstrArgument(State& s, const wchar_t* text)
{
    // A wrong argument is only counted; the call goes on, and the test finds it in the counters.
    if (text != nullptr && s.liveBstrs.count(text) == 0)
        ++s.counters.nonBstrArguments;
}

// Counts references without ever deleting: an object whose count is 0 stays in State::objects
// until reset(), so a late Release still reaches valid memory.
class FakeObject {
public:
    virtual ~FakeObject() = default;
    ULONG addRefLocked() { return ++refs_; }
    ULONG releaseLocked(State& s)
    {
        // Stops the unsigned count from wrapping. After one AddRef, two releases bring it from 2
        // to 0 and lower liveObjects once; a third adds to overReleases.
        if (refs_ == 0) {
            ++s.counters.overReleases;
            return 0;
        }
        if (--refs_ == 0)
            --s.counters.liveObjects;
        return refs_;
    }

private:
    // The first reference belongs to whoever receives the object.
    ULONG refs_ = 1;
};

// Requires the state lock: registers a new object with one reference.
template <class T, class... Args>
T* make(State& s, Args&&... args)
{
    // The list owns the object; the returned pointer is only lent and must not be deleted.
    T* object = new T(std::forward<Args>(args)...);
    s.objects.emplace_back(object);
    ++s.counters.liveObjects;
    return object;
}

// AddRef and Release take the state lock themselves, so code inside a CallScope must not call
// them: it would deadlock.
template <class Interface>
class Counted : public Interface, public FakeObject {
public:
    HRESULT QueryInterface(REFIID, void** ppvObject) override
    {
        if (ppvObject != nullptr)
            *ppvObject = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override
    {
        std::lock_guard<std::mutex> g(state().lock);
        return addRefLocked();
    }
    ULONG Release() override
    {
        std::lock_guard<std::mutex> g(state().lock);
        return releaseLocked(state());
    }
};

class ClassObject final : public Counted<IWbemClassObject> {
public:
    // Holds its own copy of the row, so a later setLayout() does not change objects already handed
    // out.
    explicit ClassObject(Row row) : row_(std::move(row)) {}

    HRESULT Get(LPCWSTR wszName, long lFlags, VARIANT* pVal, CIMTYPE* pType,
                long* plFlavor) override
    {
        CallScope call(Call::Get);
        std::wostringstream line;
        line << L"Get(" << quoted(wszName) << L", " << lFlags << L", type=" << pointer(pType)
             << L", flavor=" << pointer(plFlavor) << L")";
        call.log(line.str());
        if (call.fails())
            return call.failure();
        if (wszName == nullptr || pVal == nullptr)
            return WBEM_E_INVALID_PARAMETER;
        // A column absent from the row and one marked missing give the same error, and pVal is
        // left untouched.
        auto it = row_.find(wszName);
        if (it == row_.end() || it->second.kind == Value::Kind::missing)
            return WBEM_E_NOT_FOUND;
        // Get overwrites the VARIANT without clearing it, as WMI does: whatever it held
        // before is the caller's to have cleared.
        pVal->wReserved1 = pVal->wReserved2 = pVal->wReserved3 = 0;
        switch (it->second.kind) {
        case Value::Kind::text:
            pVal->vt = VT_BSTR;
            pVal->bstrVal = allocBstr(call.s(), it->second.text.c_str());
            // The string now belongs to the caller; SysFreeString, usually through VariantClear,
            // takes it out of both sets.
            call.s().variantBstrs.insert(pVal->bstrVal);
            break;
        case Value::Kind::null:
            pVal->vt = VT_NULL;
            pVal->byref = nullptr;
            break;
        // The remaining kinds all give the same number, so a caller can tell only that the value
        // is not text.
        default:
            pVal->vt = VT_I4;
            pVal->lVal = 42;
            break;
        }
        return WBEM_S_NO_ERROR;
    }

private:
    Row row_;
};

class Enumerator final : public Counted<IEnumWbemClassObject> {
public:
    // The kind of Next call comes from the query, so a test can make reading partitions fail while
    // drives still enumerate.
    Enumerator(Call next, std::vector<Row> rows) : next_(next), rows_(std::move(rows)) {}

    HRESULT Next(long lTimeout, ULONG uCount, IWbemClassObject** apObjects,
                 ULONG* puReturned) override
    {
        CallScope call(next_);
        std::wostringstream line;
        line << L"Next(" << callName(next_) << L", " << lTimeout << L", " << uCount << L")";
        call.log(line.str());
        // Zeroed before a scripted failure returns, so the caller finds no stale count.
        if (puReturned != nullptr)
            *puReturned = 0;
        if (call.fails())
            return call.failure();
        if (apObjects == nullptr || puReturned == nullptr)
            return WBEM_E_INVALID_PARAMETER;
        // With three rows and uCount 2, the first call gives two objects and WBEM_S_NO_ERROR, the
        // second one object and WBEM_S_FALSE, the third none and WBEM_S_FALSE. It does not wait,
        // whatever the timeout.
        ULONG given = 0;
        while (given < uCount && position_ < rows_.size())
            apObjects[given++] = make<ClassObject>(call.s(), rows_[position_++]);
        *puReturned = given;
        return given == uCount ? WBEM_S_NO_ERROR : WBEM_S_FALSE;
    }

private:
    Call next_;
    std::vector<Row> rows_;
    std::size_t position_ = 0;
};

class Services final : public Counted<IWbemServices> {
public:
    HRESULT ExecQuery(const BSTR strQueryLanguage, const BSTR strQuery, long lFlags,
                      IWbemContext* pCtx, IEnumWbemClassObject** ppEnum) override
    {
        const std::wstring query = strQuery == nullptr ? L"" : strQuery;
        std::wstring id;
        const Query form = classify(query, id);
        // The query is classified before the CallScope opens, since its kind decides which counter
        // and which failures apply. An unrecognised query counts as a DriveQuery.
        Call kind = Call::DriveQuery;
        if (form == Query::partitions)
            kind = Call::PartitionQuery;
        else if (form == Query::logicalDisks)
            kind = Call::LogicalDiskQuery;

        CallScope call(kind);
        std::wostringstream line;
        line << L"ExecQuery(" << quoted(strQueryLanguage) << L", " << quoted(strQuery) << L", "
             << lFlags << L", ctx=" << pointer(pCtx) << L")";
        call.log(line.str());
        checkBstrArgument(call.s(), strQueryLanguage);
        checkBstrArgument(call.s(), strQuery);
        if (ppEnum != nullptr)
            *ppEnum = nullptr;
        // A scripted failure comes before the argument checks, but the call is already logged and
        // its strings checked.
        if (call.fails())
            return call.failure();
        if (ppEnum == nullptr || strQueryLanguage == nullptr || strQuery == nullptr)
            return WBEM_E_INVALID_PARAMETER;
        if (std::wstring(strQueryLanguage) != tamo::wql::kLanguage)
            return WBEM_E_INVALID_QUERY_TYPE;

        if (form == Query::unknown)
            return WBEM_E_INVALID_QUERY;
        const Call next = form == Query::partitions     ? Call::NextPartition
                          : form == Query::logicalDisks ? Call::NextLogicalDisk
                                                        : Call::NextDrive;
        // The rows are fixed here; a layout set later affects only later queries.
        std::vector<Row> rows = answer(call.s().layout, query);
        *ppEnum = make<Enumerator>(call.s(), next, std::move(rows));
        return WBEM_S_NO_ERROR;
    }
};

class Locator final : public Counted<IWbemLocator> {
public:
    HRESULT ConnectServer(const BSTR strNetworkResource, const BSTR strUser,
                          const BSTR strPassword, const BSTR strLocale, long lSecurityFlags,
                          const BSTR strAuthority, IWbemContext* pCtx,
                          IWbemServices** ppNamespace) override
    {
        CallScope call(Call::ConnectServer);
        std::wostringstream line;
        line << L"ConnectServer(" << quoted(strNetworkResource) << L", " << quoted(strUser)
             << L", " << quoted(strPassword) << L", " << quoted(strLocale) << L", "
             << lSecurityFlags << L", " << quoted(strAuthority) << L", ctx=" << pointer(pCtx)
             << L")";
        call.log(line.str());
        checkBstrArgument(call.s(), strNetworkResource);
        if (ppNamespace != nullptr)
            *ppNamespace = nullptr;
        if (call.fails())
            return call.failure();
        if (ppNamespace == nullptr || strNetworkResource == nullptr)
            return WBEM_E_INVALID_PARAMETER;
        // An exact comparison: a namespace spelled in another case is refused.
        if (std::wstring(strNetworkResource) != tamo::wql::kNamespace)
            return WBEM_E_INVALID_NAMESPACE;
        *ppNamespace = make<Services>(call.s());
        return WBEM_S_NO_ERROR;
    }
};

} // namespace

const char* callName(Call call)
{
    // There is no default label, so compilers can warn when a new Call value has no name here.
    switch (call) {
    case Call::CoInitializeEx: return "CoInitializeEx";
    case Call::CoInitializeSecurity: return "CoInitializeSecurity";
    case Call::CoCreateInstance: return "CoCreateInstance";
    case Call::ConnectServer: return "ConnectServer";
    case Call::DriveQuery: return "DriveQuery";
    case Call::PartitionQuery: return "PartitionQuery";
    case Call::LogicalDiskQuery: return "LogicalDiskQuery";
    case Call::NextDrive: return "NextDrive";
    case Call::NextPartition: return "NextPartition";
    case Call::NextLogicalDisk: return "NextLogicalDisk";
    case Call::Get: return "Get";
    case Call::SysAllocString: return "SysAllocString";
    }
    return "?";
}

// Also drops scripted failures and the hook, so a test sets those afterwards.
void reset(const Layout& layout)
{
    State& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    s.layout = layout;
    s.comThreads.clear();
    s.securitySet = false;
    s.failEvery.clear();
    s.failAt.clear();
    s.callCount.clear();
    // Frees strings the last test leaked. Freeing one of them again later would count as a bad
    // free.
    for (const wchar_t* b : s.liveBstrs)
        delete[] b;
    s.liveBstrs.clear();
    s.variantBstrs.clear();
    s.objects.clear();
    s.counters = Counters();
    s.transcript.clear();
    s.hook = nullptr;
}

void setLayout(const Layout& layout)
{
    std::lock_guard<std::mutex> g(state().lock);
    state().layout = layout;
}

void failAll(Call call, HRESULT hr)
{
    std::lock_guard<std::mutex> g(state().lock);
    state().failEvery[call] = hr;
}

void failNth(Call call, int n, HRESULT hr)
{
    std::lock_guard<std::mutex> g(state().lock);
    // Counts from the calls already made, with n starting at 0: after three Gets, failNth(Get, 1,
    // hr) stores index 4, so the next Get passes and the one after it fails.
    state().failAt.emplace(call, std::make_pair(state().callCount[call] + n, hr));
}

void clearFailures()
{
    std::lock_guard<std::mutex> g(state().lock);
    state().failEvery.clear();
    state().failAt.clear();
}

int calls(Call call)
{
    std::lock_guard<std::mutex> g(state().lock);
    return state().callCount[call];
}

Counters counters()
{
    std::lock_guard<std::mutex> g(state().lock);
    Counters c = state().counters;
    // Worked out on reading: the number of strings Get handed out that are still not freed.
    c.filledVariants = static_cast<int>(state().variantBstrs.size());
    return c;
}

std::vector<std::wstring> transcript()
{
    std::lock_guard<std::mutex> g(state().lock);
    return state().transcript;
}

void clearTranscript()
{
    std::lock_guard<std::mutex> g(state().lock);
    state().transcript.clear();
}

void setCallHook(std::function<void(Call)> hook)
{
    std::lock_guard<std::mutex> g(state().lock);
    // A call that has already copied the old hook still runs that one.
    state().hook = std::move(hook);
}

} // namespace fake_wmi

// ---- the COM functions, as the code under test calls them ------------------------------------
using fake_wmi::Call;

HRESULT CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit)
{
    fake_wmi::CallScope call(Call::CoInitializeEx);
    std::wostringstream line;
    line << L"CoInitializeEx(" << fake_wmi::pointer(pvReserved) << L", " << dwCoInit << L")";
    call.log(line.str());
    if (call.fails())
        return call.failure();
    auto& threads = call.s().comThreads;
    auto it = threads.find(std::this_thread::get_id());
    if (it == threads.end()) {
        threads.emplace(std::this_thread::get_id(), dwCoInit);
        return S_OK;
    }
    // A repeat in the same mode gives S_FALSE; another mode is refused and the first one stays on
    // record.
    return it->second == dwCoInit ? S_FALSE : RPC_E_CHANGED_MODE;
}

HRESULT CoInitializeSecurity(PSECURITY_DESCRIPTOR pSecDesc, LONG cAuthSvc,
                             SOLE_AUTHENTICATION_SERVICE* asAuthSvc, void* pReserved1,
                             DWORD dwAuthnLevel, DWORD dwImpLevel, void* pAuthList,
                             DWORD dwCapabilities, void* pReserved3)
{
    using fake_wmi::pointer;
    fake_wmi::CallScope call(Call::CoInitializeSecurity);
    std::wostringstream line;
    line << L"CoInitializeSecurity(" << pointer(pSecDesc) << L", " << cAuthSvc << L", "
         << pointer(asAuthSvc) << L", " << pointer(pReserved1) << L", " << dwAuthnLevel << L", "
         << dwImpLevel << L", " << pointer(pAuthList) << L", " << dwCapabilities << L", "
         << pointer(pReserved3) << L")";
    call.log(line.str());
    if (call.fails())
        return call.failure();
    if (call.s().comThreads.count(std::this_thread::get_id()) == 0)
        return CO_E_NOTINITIALIZED;
    // Allowed once for the whole process, whichever thread asks, until reset(). A scripted failure
    // returns earlier and leaves it open.
    if (call.s().securitySet)
        return RPC_E_TOO_LATE;
    call.s().securitySet = true;
    return S_OK;
}

HRESULT CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext, REFIID riid,
                         LPVOID* ppv)
{
    fake_wmi::CallScope call(Call::CoCreateInstance);
    std::wostringstream line;
    line << L"CoCreateInstance(" << (rclsid == CLSID_WbemLocator ? L"CLSID_WbemLocator" : L"?")
         << L", " << fake_wmi::pointer(pUnkOuter) << L", 0x" << std::hex << dwClsContext
         << std::dec << L", " << (riid == IID_IWbemLocator ? L"IID_IWbemLocator" : L"?") << L")";
    call.log(line.str());
    if (ppv != nullptr)
        *ppv = nullptr;
    if (call.fails())
        return call.failure();
    if (ppv == nullptr)
        return E_POINTER;
    if (call.s().comThreads.count(std::this_thread::get_id()) == 0)
        return CO_E_NOTINITIALIZED;
    if (rclsid != CLSID_WbemLocator)
        return REGDB_E_CLASSNOTREG;
    if (riid != IID_IWbemLocator)
        return E_NOINTERFACE;
    *ppv = static_cast<IWbemLocator*>(fake_wmi::make<fake_wmi::Locator>(call.s()));
    return S_OK;
}

BSTR SysAllocString(const OLECHAR* psz)
{
    fake_wmi::CallScope call(Call::SysAllocString);
    // The caller sees only null; the scripted HRESULT itself is not passed on. A null text gives
    // null too, but still counts as a call.
    if (call.fails() || psz == nullptr)
        return nullptr;
    return fake_wmi::allocBstr(call.s(), psz);
}

// Opens no CallScope, so it runs no hook, is not counted among the calls and cannot be made to
// fail.
void SysFreeString(BSTR bstrString)
{
    if (bstrString == nullptr)
        return;
    fake_wmi::State& s = fake_wmi::state();
    std::lock_guard<std::mutex> g(s.lock);
    // A pointer that is not in the set, such as one already freed, is counted and not deleted, so
    // a double free becomes a number a test can check.
    if (s.liveBstrs.erase(bstrString) == 0) {
        ++s.counters.badFrees;
        return;
    }
    s.variantBstrs.erase(bstrString);
    --s.counters.liveBstrs;
    delete[] bstrString;
}

void VariantInit(VARIANT* pvarg)
{
    pvarg->vt = VT_EMPTY;
    pvarg->wReserved1 = pvarg->wReserved2 = pvarg->wReserved3 = 0;
    pvarg->byref = nullptr;
}

// Holds no lock itself, because SysFreeString takes it.
HRESULT VariantClear(VARIANT* pvarg)
{
    if (pvarg == nullptr)
        return E_INVALIDARG;
    if (pvarg->vt == VT_BSTR)
        SysFreeString(pvarg->bstrVal);
    // Leaves VT_EMPTY behind, so clearing the same VARIANT twice frees its string once.
    VariantInit(pvarg);
    return S_OK;
}
