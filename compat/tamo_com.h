// COM and WMI, as far as the drive scanner uses them.
//
// On Windows this is the system's own COM/WMI. Elsewhere it declares the same names with
// the same call shapes, so that the scanner compiles unchanged; the objects and functions
// behind them come from the storage backend in compat/linux (the program) or from the
// scripted double in tests/fakes (the unit tests).
#ifndef TAMO_COMPAT_TAMO_COM_H
#define TAMO_COMPAT_TAMO_COM_H

#ifdef _WIN32

#include <windows.h>
#include <objbase.h>
#include <oleauto.h>
#include <wbemidl.h>

#else

#include "tamo_types.h"

#include <cstddef>
#include <cstdint>

// ---- COM's own types ----------------------------------------------------------------------
typedef LONG HRESULT;
typedef WCHAR OLECHAR;
// A plain pointer to wchar_t, which on Linux is usually 32 bits wide, so one character holds any
// code point and no surrogate pairs are needed.
typedef OLECHAR* BSTR;
typedef unsigned short VARTYPE;
// Unlike LONG, long is 64 bits on 64-bit Linux, so a CIMTYPE and a LONG must not be swapped behind
// a pointer.
typedef long CIMTYPE;
typedef void* PSECURITY_DESCRIPTOR;

// An HRESULT is a failure when its top bit is set.
#define SUCCEEDED(hr) (static_cast<HRESULT>(hr) >= 0)
// S_FALSE, WBEM_S_FALSE and WBEM_S_TIMEDOUT are positive and so pass as successes; code that must
// tell them from S_OK has to compare the value itself.
#define FAILED(hr) (static_cast<HRESULT>(hr) < 0)

// Builds a failure code from its unsigned spelling (0x8xxxxxxx) without relying on
// the implementation-defined conversion of an out-of-range value.
constexpr HRESULT tamoFailureCode(std::uint32_t code)
{
    // Subtracting 2^32 in 64 bits brings the code into LONG's range before the narrowing cast:
    // 0x80004005 is 2147500037, which becomes -2147467259. A code below 0x80000000 would land
    // below that range, so only codes with the top bit set belong here.
    return static_cast<HRESULT>(static_cast<std::int64_t>(code) - (std::int64_t{1} << 32));
}

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOINTERFACE = tamoFailureCode(0x80004002u);
constexpr HRESULT E_POINTER = tamoFailureCode(0x80004003u);
constexpr HRESULT E_FAIL = tamoFailureCode(0x80004005u);
constexpr HRESULT E_OUTOFMEMORY = tamoFailureCode(0x8007000Eu);
constexpr HRESULT E_INVALIDARG = tamoFailureCode(0x80070057u);
constexpr HRESULT CLASS_E_NOAGGREGATION = tamoFailureCode(0x80040110u);
constexpr HRESULT REGDB_E_CLASSNOTREG = tamoFailureCode(0x80040154u);
constexpr HRESULT CO_E_NOTINITIALIZED = tamoFailureCode(0x800401F0u);
constexpr HRESULT RPC_E_CHANGED_MODE = tamoFailureCode(0x80010106u);
constexpr HRESULT RPC_E_TOO_LATE = tamoFailureCode(0x80010119u);

// ---- identifiers --------------------------------------------------------------------------
struct GUID {
    std::uint32_t Data1;
    std::uint16_t Data2;
    std::uint16_t Data3;
    std::uint8_t Data4[8];
};
typedef GUID IID;
typedef GUID CLSID;
typedef const IID& REFIID;
typedef const CLSID& REFCLSID;

// C++ gives a plain struct no == of its own, so interface and class identifiers are compared field
// by field, Data4 byte by byte.
inline bool operator==(const GUID& a, const GUID& b)
{
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3)
        return false;
    for (int i = 0; i < 8; ++i)
        if (a.Data4[i] != b.Data4[i])
            return false;
    return true;
}
inline bool operator!=(const GUID& a, const GUID& b) { return !(a == b); }

// The WMI locator class and its interface, under the identifiers Windows gives them.
inline constexpr CLSID CLSID_WbemLocator = {
    0x4590f811, 0x1d3a, 0x11d0, {0x89, 0x1f, 0x00, 0xaa, 0x00, 0x4b, 0x2e, 0x24}};
inline constexpr IID IID_IWbemLocator = {
    0xdc12a687, 0x737f, 0x11cf, {0x88, 0x4d, 0x00, 0xaa, 0x00, 0x4b, 0x2e, 0x24}};
inline constexpr IID IID_IUnknown = {
    0x00000000, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// ---- COM start-up and security ------------------------------------------------------------
enum tagCOINIT {
    // The threading model is this one bit: COINIT_MULTITHREADED is 0, so it can't be tested with &
    // and means only that this bit is absent.
    COINIT_APARTMENTTHREADED = 0x2,
    COINIT_MULTITHREADED = 0x0,
    COINIT_DISABLE_OLE1DDE = 0x4,
    COINIT_SPEED_OVER_MEMORY = 0x8
};

#define RPC_C_AUTHN_LEVEL_DEFAULT 0
#define RPC_C_AUTHN_LEVEL_NONE 1
#define RPC_C_AUTHN_LEVEL_CONNECT 2
#define RPC_C_AUTHN_LEVEL_CALL 3
#define RPC_C_AUTHN_LEVEL_PKT 4
#define RPC_C_AUTHN_LEVEL_PKT_INTEGRITY 5
#define RPC_C_AUTHN_LEVEL_PKT_PRIVACY 6

#define RPC_C_IMP_LEVEL_DEFAULT 0
#define RPC_C_IMP_LEVEL_ANONYMOUS 1
#define RPC_C_IMP_LEVEL_IDENTIFY 2
#define RPC_C_IMP_LEVEL_IMPERSONATE 3
#define RPC_C_IMP_LEVEL_DELEGATE 4

enum tagEOLE_AUTHENTICATION_CAPABILITIES { EOAC_NONE = 0x0 };

enum tagCLSCTX {
    CLSCTX_INPROC_SERVER = 0x1,
    CLSCTX_INPROC_HANDLER = 0x2,
    CLSCTX_LOCAL_SERVER = 0x4,
    CLSCTX_REMOTE_SERVER = 0x10
};
// The four bits add up to 0x17; 0x8 is not among them.
#define CLSCTX_ALL \
    (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER)

// Stays an incomplete type: callers can pass a pointer to it, null included, but can't create one.
struct SOLE_AUTHENTICATION_SERVICE;

// ---- VARIANT -------------------------------------------------------------------------------
enum VARENUM { VT_EMPTY = 0, VT_NULL = 1, VT_I4 = 3, VT_BSTR = 8, VT_BOOL = 11 };

// vt says which union member may be read: VT_I4 lVal, VT_BSTR bstrVal, VT_BOOL boolVal; with
// VT_EMPTY and VT_NULL there is no value. The four 16-bit fields put the union at offset 8,
// aligned for a 64-bit pointer.
struct tagVARIANT {
    VARTYPE vt;
    WORD wReserved1;
    WORD wReserved2;
    WORD wReserved3;
    union {
        LONG lVal;
        // COM's true is -1, all bits set, so test this against 0 and not against 1.
        short boolVal;
        BSTR bstrVal;
        void* byref;
    };
};
typedef tagVARIANT VARIANT;

// ---- WMI -----------------------------------------------------------------------------------
enum tag_WBEM_GENERIC_FLAG_TYPE {
    // Single bits, to be joined with |: both together are 0x30.
    WBEM_FLAG_RETURN_IMMEDIATELY = 0x10,
    WBEM_FLAG_FORWARD_ONLY = 0x20
};
enum tag_WBEM_CONNECT_OPTIONS { WBEM_FLAG_CONNECT_USE_MAX_WAIT = 0x80 };
enum tag_WBEM_TIMEOUT_TYPE { WBEM_NO_WAIT = 0, WBEM_INFINITE = -1 };

constexpr HRESULT WBEM_S_NO_ERROR = 0;
// Next gives this when it returned fewer objects than asked for, as at the end of the results. It
// passes SUCCEEDED, so a loop that checks only for failure would not end on it.
constexpr HRESULT WBEM_S_FALSE = 1;
// Also a success code: the wait ran out, and more objects may still come.
constexpr HRESULT WBEM_S_TIMEDOUT = 0x40004;
constexpr HRESULT WBEM_E_FAILED = tamoFailureCode(0x80041001u);
constexpr HRESULT WBEM_E_NOT_FOUND = tamoFailureCode(0x80041002u);
constexpr HRESULT WBEM_E_INVALID_PARAMETER = tamoFailureCode(0x80041008u);
constexpr HRESULT WBEM_E_INVALID_NAMESPACE = tamoFailureCode(0x8004100Eu);
constexpr HRESULT WBEM_E_INVALID_QUERY = tamoFailureCode(0x80041017u);
constexpr HRESULT WBEM_E_INVALID_QUERY_TYPE = tamoFailureCode(0x80041018u);

class IWbemContext;
class IWbemServices;
class IEnumWbemClassObject;
class IWbemClassObject;

class IUnknown {
public:
    virtual HRESULT QueryInterface(REFIID riid, void** ppvObject) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;

protected:
    // Protected and not virtual, so delete through an interface pointer does not compile; a
    // reference is given up through Release().
    ~IUnknown() = default;
};
typedef IUnknown* LPUNKNOWN;

class IWbemClassObject : public IUnknown {
public:
    // By COM's rules the caller owns the value put in pVal and clears it with VariantClear before
    // using the same VARIANT again, or a string in it leaks.
    virtual HRESULT Get(LPCWSTR wszName, long lFlags, VARIANT* pVal, CIMTYPE* pType,
                        long* plFlavor) = 0;

protected:
    ~IWbemClassObject() = default;
};

class IEnumWbemClassObject : public IUnknown {
public:
    // Fills apObjects with up to uCount objects and puts their number in puReturned. Each one
    // carries a reference that the caller must release.
    virtual HRESULT Next(long lTimeout, ULONG uCount, IWbemClassObject** apObjects,
                         ULONG* puReturned) = 0;

protected:
    ~IEnumWbemClassObject() = default;
};

class IWbemServices : public IUnknown {
public:
    // const BSTR makes the pointer const, not the characters, so a wide string literal does not
    // convert to it; the texts go through SysAllocString first.
    virtual HRESULT ExecQuery(const BSTR strQueryLanguage, const BSTR strQuery, long lFlags,
                              IWbemContext* pCtx, IEnumWbemClassObject** ppEnum) = 0;

protected:
    ~IWbemServices() = default;
};

class IWbemLocator : public IUnknown {
public:
    virtual HRESULT ConnectServer(const BSTR strNetworkResource, const BSTR strUser,
                                  const BSTR strPassword, const BSTR strLocale,
                                  long lSecurityFlags, const BSTR strAuthority,
                                  IWbemContext* pCtx, IWbemServices** ppNamespace) = 0;

protected:
    ~IWbemLocator() = default;
};

// ---- functions -----------------------------------------------------------------------------
HRESULT CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit);
// COM takes this once per process, after CoInitializeEx; a later call gets RPC_E_TOO_LATE, which
// need not mean that COM is unusable.
HRESULT CoInitializeSecurity(PSECURITY_DESCRIPTOR pSecDesc, LONG cAuthSvc,
                             SOLE_AUTHENTICATION_SERVICE* asAuthSvc, void* pReserved1,
                             DWORD dwAuthnLevel, DWORD dwImpLevel, void* pAuthList,
                             DWORD dwCapabilities, void* pReserved3);
// ppv is untyped, so riid must name the interface of the pointer behind it; the compiler can't
// catch a mismatch.
HRESULT CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext, REFIID riid,
                         LPVOID* ppv);

// The caller frees the copy with SysFreeString. Null comes back when memory runs out.
BSTR SysAllocString(const OLECHAR* psz);
void SysFreeString(BSTR bstrString);

// Must come before the first VariantClear: an uninitialised vt could read as VT_BSTR and have a
// garbage pointer freed.
void VariantInit(VARIANT* pvarg);
HRESULT VariantClear(VARIANT* pvarg);

#endif // _WIN32

#endif // TAMO_COMPAT_TAMO_COM_H
