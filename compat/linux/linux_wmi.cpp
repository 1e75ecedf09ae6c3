#include "linux_wmi.h"

#include "storage_table.h"

#include <atomic>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <map>
#include <utility>
#include <vector>

namespace tamo::storage {

namespace {

// The fixed parts of the queries the drive scanner sends, and the namespace it opens.
const std::wstring kNamespace = L"root\\CIMV2";
const std::wstring kLanguage = L"WQL";
const std::wstring kDriveQuery = L"SELECT * FROM Win32_DiskDrive";
const std::wstring kPartitionsBefore = L"Associators of {Win32_DiskDrive.DeviceID='";
const std::wstring kPartitionsAfter = L"'} where AssocClass=Win32_DiskDriveToDiskPartition";
const std::wstring kLogicalBefore = L"Associators of {Win32_DiskPartition.DeviceID='";
const std::wstring kLogicalAfter = L"'} where AssocClass=Win32_LogicalDiskToPartition";
const std::wstring kDevicePathPrefix = L"\\\\.\\";

constexpr CIMTYPE kCimString = 8;

bool sameIgnoringCase(const std::wstring& a, const std::wstring& b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::towlower(static_cast<wint_t>(a[i])) != std::towlower(static_cast<wint_t>(b[i])))
            return false;
    return true;
}

// The text between a fixed beginning and end, if `text` has both.
bool between(const std::wstring& text, const std::wstring& before, const std::wstring& after,
             std::wstring& middle)
{
    if (text.size() < before.size() + after.size())
        return false;
    if (text.compare(0, before.size(), before) != 0 ||
        text.compare(text.size() - after.size(), after.size(), after) != 0)
        return false;
    middle = text.substr(before.size(), text.size() - before.size() - after.size());
    return true;
}

// A wide id from a query back to the file system's bytes (UTF-8), the inverse of widen()
// for every name widen() can give.
std::string narrow(const std::wstring& text)
{
    std::string out;
    out.reserve(text.size());
    for (wchar_t w : text) {
        const auto cp = static_cast<char32_t>(w);
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

// Objects of the backend alive now, for leak checks over many passes.
std::atomic<long> liveObjectCount{0};

// Reference counting shared by the backend's COM objects.
template <class Interface>
class ComObject : public Interface {
public:
    HRESULT QueryInterface(REFIID riid, void** ppvObject) override
    {
        if (ppvObject == nullptr)
            return E_POINTER;
        *ppvObject = nullptr;
        if (riid != IID_IUnknown && !supports(riid))
            return E_NOINTERFACE;
        AddRef();
        *ppvObject = static_cast<Interface*>(this);
        return S_OK;
    }
    ULONG AddRef() override { return ++refs_; }
    ULONG Release() override
    {
        ULONG left = --refs_;
        if (left == 0)
            delete this;
        return left;
    }

    ComObject() { ++liveObjectCount; }
    ComObject(const ComObject&) = delete;
    ComObject& operator=(const ComObject&) = delete;

protected:
    virtual ~ComObject() { --liveObjectCount; }
    virtual bool supports(REFIID) const { return false; }

private:
    std::atomic<ULONG> refs_{1};
};

typedef std::map<std::wstring, std::wstring> Properties;

class ClassObject final : public ComObject<IWbemClassObject> {
public:
    explicit ClassObject(Properties properties) : properties_(std::move(properties)) {}

    HRESULT Get(LPCWSTR wszName, long lFlags, VARIANT* pVal, CIMTYPE* pType,
                long* plFlavor) override
    {
        if (wszName == nullptr || lFlags != 0)
            return WBEM_E_INVALID_PARAMETER;
        auto it = properties_.find(wszName);
        if (it == properties_.end())
            return WBEM_E_NOT_FOUND;
        if (pVal != nullptr) {
            BSTR text = SysAllocString(it->second.c_str());
            if (text == nullptr)
                return E_OUTOFMEMORY;
            VariantInit(pVal);
            pVal->vt = VT_BSTR;
            pVal->bstrVal = text;
        }
        if (pType != nullptr)
            *pType = kCimString;
        if (plFlavor != nullptr)
            *plFlavor = 0;
        return WBEM_S_NO_ERROR;
    }

private:
    Properties properties_;
};

class Enumerator final : public ComObject<IEnumWbemClassObject> {
public:
    explicit Enumerator(std::vector<Properties> rows) : rows_(std::move(rows)) {}

    HRESULT Next(long lTimeout, ULONG uCount, IWbemClassObject** apObjects,
                 ULONG* puReturned) override
    {
        (void)lTimeout; // the answer is complete when the query has run: nothing to wait for
        if (apObjects == nullptr || puReturned == nullptr)
            return WBEM_E_INVALID_PARAMETER;
        ULONG given = 0;
        while (given < uCount && next_ < rows_.size())
            apObjects[given++] = new ClassObject(rows_[next_++]);
        *puReturned = given;
        return given == uCount ? WBEM_S_NO_ERROR : WBEM_S_FALSE;
    }

private:
    std::vector<Properties> rows_;
    std::size_t next_ = 0;
};

class Services final : public ComObject<IWbemServices> {
public:
    Services(std::string sysfsRoot, std::string mountTable)
        : sysfsRoot_(std::move(sysfsRoot)), mountTable_(std::move(mountTable))
    {
    }

    HRESULT ExecQuery(const BSTR strQueryLanguage, const BSTR strQuery, long lFlags,
                      IWbemContext* pCtx, IEnumWbemClassObject** ppEnum) override
    {
        (void)lFlags; // forward-only or not, the rows are produced in one go
        (void)pCtx;
        if (ppEnum == nullptr || strQueryLanguage == nullptr || strQuery == nullptr)
            return WBEM_E_INVALID_PARAMETER;
        *ppEnum = nullptr;
        if (!sameIgnoringCase(strQueryLanguage, kLanguage))
            return WBEM_E_INVALID_QUERY_TYPE;

        const std::wstring query = strQuery;
        std::vector<Properties> rows;
        std::wstring id;
        // Each query reads only what it answers: the drive query (run every 200 ms while
        // the program waits) the captions, the partition query the one disk, the
        // logical-disk query the disk that holds the partition and the mount table.
        if (query == kDriveQuery) {
            for (const Disk& disk : readDiskCaptions(sysfsRoot_))
                rows.push_back({{L"Caption", widen(disk.caption)},
                                {L"DeviceID", kDevicePathPrefix + widen(disk.name)}});
        } else if (between(query, kPartitionsBefore, kPartitionsAfter, id)) {
            if (id.compare(0, kDevicePathPrefix.size(), kDevicePathPrefix) == 0)
                for (const Partition& partition :
                     readPartitions(sysfsRoot_, narrow(id.substr(kDevicePathPrefix.size()))))
                    rows.push_back({{L"DeviceID", widen(partition.name)}});
        } else if (between(query, kLogicalBefore, kLogicalAfter, id)) {
            for (const std::string& mountPoint : readMountPoints(sysfsRoot_, mountTable_, narrow(id)))
                rows.push_back({{L"DeviceID", widen(logicalDiskId(mountPoint))}});
        } else {
            return WBEM_E_INVALID_QUERY;
        }
        *ppEnum = new Enumerator(std::move(rows));
        return WBEM_S_NO_ERROR;
    }

private:
    std::string sysfsRoot_;
    std::string mountTable_;
};

class Locator final : public ComObject<IWbemLocator> {
public:
    Locator(std::string sysfsRoot, std::string mountTable)
        : sysfsRoot_(std::move(sysfsRoot)), mountTable_(std::move(mountTable))
    {
    }

    HRESULT ConnectServer(const BSTR strNetworkResource, const BSTR strUser,
                          const BSTR strPassword, const BSTR strLocale, long lSecurityFlags,
                          const BSTR strAuthority, IWbemContext* pCtx,
                          IWbemServices** ppNamespace) override
    {
        (void)strUser;
        (void)strPassword;
        (void)strLocale;
        (void)lSecurityFlags;
        (void)strAuthority;
        (void)pCtx;
        if (ppNamespace == nullptr || strNetworkResource == nullptr)
            return WBEM_E_INVALID_PARAMETER;
        *ppNamespace = nullptr;
        if (!sameIgnoringCase(strNetworkResource, kNamespace))
            return WBEM_E_INVALID_NAMESPACE;
        *ppNamespace = new Services(sysfsRoot_, mountTable_);
        return WBEM_S_NO_ERROR;
    }

protected:
    bool supports(REFIID riid) const override { return riid == IID_IWbemLocator; }

private:
    std::string sysfsRoot_;
    std::string mountTable_;
};

} // namespace

IWbemLocator* createLocator(const std::string& sysfsRoot, const std::string& mountTablePath)
{
    return new Locator(sysfsRoot, mountTablePath);
}

long liveObjects()
{
    return liveObjectCount.load();
}

std::wstring widen(const std::string& utf8)
{
    // Bytes that are not UTF-8 become U+FFFD; valid sequences map one to one.
    std::wstring out;
    out.reserve(utf8.size());
    const auto* p = reinterpret_cast<const unsigned char*>(utf8.data());
    const std::size_t n = utf8.size();
    std::size_t i = 0;
    while (i < n) {
        unsigned char c = p[i];
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
        bool ok = len != 0 && i + len <= n;
        for (std::size_t k = 1; ok && k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80)
                ok = false;
            else
                cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        static const char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        if (ok && (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)))
            ok = false;
        if (!ok) {
            out.push_back(static_cast<wchar_t>(0xFFFD));
            ++i;
            continue;
        }
        out.push_back(static_cast<wchar_t>(cp));
        i += len;
    }
    return out;
}

} // namespace tamo::storage
