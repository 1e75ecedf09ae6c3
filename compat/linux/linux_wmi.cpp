#include "linux_wmi.h"

#include "drive_mounts.h"
#include "disk_cache.h"
#include "tamo_wql.h"
#include "wide_text.h"

#include <atomic>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <utility>
#include <vector>

namespace tamo::storage {

namespace {

using text::widen;

// The fixed parts of the queries the drive scanner sends, and the namespace it opens.
const std::wstring kNamespace = wql::kNamespace;
const std::wstring kLanguage = wql::kLanguage;
const std::wstring kDriveQuery = wql::kDriveQuery;
const std::wstring kPartitionsBefore = wql::kPartitionsBefore;
const std::wstring kPartitionsAfter = wql::kPartitionsAfter;
const std::wstring kLogicalBefore = wql::kLogicalBefore;
const std::wstring kLogicalAfter = wql::kLogicalAfter;
const std::wstring kDevicePathPrefix = wql::kDevicePathPrefix;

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
// for every name widen() can give; false for an id no name can give.
bool narrow(const std::wstring& id, std::string& name)
{
    return text::toUtf8(id.c_str(), name);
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

// The text properties of one object: every class the scanner asks for has a DeviceID, and
// disk drives a Caption as well.
struct Properties {
    std::wstring deviceId;
    bool hasCaption = false;
    std::wstring caption;
};

Properties withId(std::wstring deviceId)
{
    Properties properties;
    properties.deviceId = std::move(deviceId);
    return properties;
}

class ClassObject final : public ComObject<IWbemClassObject> {
public:
    explicit ClassObject(Properties properties) : properties_(std::move(properties)) {}

    HRESULT Get(LPCWSTR wszName, long lFlags, VARIANT* pVal, CIMTYPE* pType,
                long* plFlavor) override
    {
        if (wszName == nullptr || lFlags != 0)
            return WBEM_E_INVALID_PARAMETER;
        const std::wstring* value = nullptr;
        if (std::wcscmp(wszName, L"DeviceID") == 0)
            value = &properties_.deviceId;
        else if (std::wcscmp(wszName, L"Caption") == 0 && properties_.hasCaption)
            value = &properties_.caption;
        if (value == nullptr)
            return WBEM_E_NOT_FOUND;
        if (pVal != nullptr) {
            BSTR text = SysAllocString(value->c_str());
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
            apObjects[given++] = new ClassObject(std::move(rows_[next_++])); // each row goes out once
        *puReturned = given;
        return given == uCount ? WBEM_S_NO_ERROR : WBEM_S_FALSE;
    }

private:
    std::vector<Properties> rows_;
    std::size_t next_ = 0;
};

class Services final : public ComObject<IWbemServices> {
public:
    Services(std::string sysfsRoot, std::string mountTable, VolumeMounter* mounter)
        : sysfsRoot_(std::move(sysfsRoot)), mountTable_(std::move(mountTable)), mounter_(mounter)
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
        // logical-disk query the disk that holds the partition, and the mount table as it
        // is kept between queries (parsed again only when it has changed).
        if (query == kDriveQuery) {
            std::vector<Disk> disks = readDiskCaptions(sysfsRoot_);
            rows.reserve(disks.size());
            for (const Disk& disk : disks) {
                Properties row = withId(kDevicePathPrefix);
                row.deviceId += widen(disk.name);
                row.hasCaption = true;
                row.caption = widen(disk.caption);
                rows.push_back(std::move(row));
            }
        } else if (between(query, kPartitionsBefore, kPartitionsAfter, id)) {
            std::string name;
            if (id.compare(0, kDevicePathPrefix.size(), kDevicePathPrefix) == 0 &&
                narrow(id.substr(kDevicePathPrefix.size()), name))
                for (const Partition& partition : readPartitions(sysfsRoot_, name))
                    rows.push_back(withId(widen(partition.name)));
        } else if (between(query, kLogicalBefore, kLogicalAfter, id)) {
            // A mount asked for in an earlier pass may have been made since.
            if (mounter_ != nullptr)
                mounter_->poll();
            // One logical disk per volume, as Windows gives it one letter: its first
            // mount, a writable one where there is one. A volume without one gets a mount
            // asked for, as Windows would give it a letter by itself.
            std::string name;
            if (narrow(id, name))
                for (const Partition& partition : readPartitionMounts(sysfsRoot_, mountTable_, name)) {
                    if (!partition.mountPoints.empty()) {
                        // The copy writes onto this filesystem only, whatever is mounted
                        // at the folder by then.
                        rememberDriveMount(partition.mountPoints.front(),
                                           {partition.major, partition.minor, partition.mountIds.front()});
                        rows.push_back(withId(text::fileNameToWide(logicalDiskId(partition.mountPoints.front()))));
                    } else if (mounter_ != nullptr)
                        mounter_->request(partition.major, partition.minor);
                }
        } else {
            return WBEM_E_INVALID_QUERY;
        }
        *ppEnum = new Enumerator(std::move(rows));
        return WBEM_S_NO_ERROR;
    }

private:
    std::string sysfsRoot_;
    std::string mountTable_;
    VolumeMounter* mounter_;
};

class Locator final : public ComObject<IWbemLocator> {
public:
    Locator(std::string sysfsRoot, std::string mountTable, VolumeMounter* mounter)
        : sysfsRoot_(std::move(sysfsRoot)), mountTable_(std::move(mountTable)), mounter_(mounter)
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
        *ppNamespace = new Services(sysfsRoot_, mountTable_, mounter_);
        return WBEM_S_NO_ERROR;
    }

protected:
    bool supports(REFIID riid) const override { return riid == IID_IWbemLocator; }

private:
    std::string sysfsRoot_;
    std::string mountTable_;
    VolumeMounter* mounter_;
};

} // namespace

IWbemLocator* createLocator(const std::string& sysfsRoot, const std::string& mountTablePath,
                            VolumeMounter* mounter)
{
    return new Locator(sysfsRoot, mountTablePath, mounter);
}

long liveObjects()
{
    return liveObjectCount.load();
}

} // namespace tamo::storage
