// The Windows base types that both interface families (tamo_com.h, tamo_svc.h) use.
//
// On Windows they come from <windows.h>. Elsewhere we declare them once here, with the
// widths Windows gives them: LONG, ULONG, DWORD and HRESULT are 32 bits on every target,
// so the records the program fills keep their Windows layout.
#ifndef TAMO_COMPAT_TAMO_TYPES_H
#define TAMO_COMPAT_TAMO_TYPES_H

#ifdef _WIN32
#include <windows.h>
#else

#include <cstdint>

#ifndef WINAPI
#define WINAPI
#endif

typedef std::int32_t LONG;
typedef std::uint32_t ULONG;
typedef std::uint32_t DWORD;
typedef std::uint16_t WORD;
typedef DWORD* LPDWORD;
typedef int BOOL;
typedef unsigned char BYTE;
typedef BYTE* LPBYTE;
typedef void* LPVOID;
typedef wchar_t WCHAR;
typedef const WCHAR* LPCWSTR;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif
#ifndef NULL
#define NULL nullptr
#endif

#endif // _WIN32
#endif // TAMO_COMPAT_TAMO_TYPES_H
