// Basic Win32 types: the integer, string, handle and calling-convention
// names of the Windows API, on the project's Windows-shaped base types.
#pragma once

#include <ntdef.h>

// ---- calling conventions and decorations (nothing on this host) ----------------------------
#define WINAPI
#define APIENTRY
#define CALLBACK
#define WINBASEAPI
#define WINADVAPI
#define WINUSERAPI
#ifndef CONST
#define CONST const
#endif

// ---- integers ---------------------------------------------------------------------------------
// DWORD is 32 bits as on Windows (unsigned long is 64 bits on this host).
typedef ULONG DWORD;
typedef int BOOL;
typedef UCHAR BYTE;
typedef USHORT WORD;
typedef float FLOAT;
typedef ULONGLONG DWORDLONG;
typedef ULONGLONG DWORD64;
typedef intptr_t INT_PTR;
typedef uintptr_t UINT_PTR;
typedef ULONG_PTR DWORD_PTR;

typedef DWORD* PDWORD;
typedef DWORD* LPDWORD;
typedef BOOL* PBOOL;
typedef BOOL* LPBOOL;
typedef BYTE* PBYTE;
typedef BYTE* LPBYTE;
typedef const BYTE* LPCBYTE;
typedef WORD* PWORD;
typedef WORD* LPWORD;
typedef LONG* LPLONG;
typedef INT* PINT;
typedef INT* LPINT;
typedef UINT* PUINT;
typedef DWORD_PTR* PDWORD_PTR;
typedef void* LPVOID;
typedef const void* LPCVOID;

// ---- strings --------------------------------------------------------------------------------
// WCHAR is UTF-16 (char16_t): wide literals are written u"...".
typedef CHAR* LPSTR;
typedef const CHAR* LPCSTR;
typedef WCHAR* LPWSTR;
typedef const WCHAR* LPCWSTR;

#ifdef UNICODE
typedef WCHAR TCHAR;
#define HCX_TEXT_(quote) u##quote
#else
typedef CHAR TCHAR;
#define HCX_TEXT_(quote) quote
#endif
#define TEXT(quote) HCX_TEXT_(quote)
typedef TCHAR* LPTSTR;
typedef const TCHAR* LPCTSTR;

// ---- handles ----------------------------------------------------------------------------------
// A handle handed out by the system is the 32-bit handle value of the
// system-call boundary, carried in a pointer-sized HANDLE.
typedef HANDLE* LPHANDLE;

#define DECLARE_HANDLE(name)                                                                                 \
    struct name##__ {                                                                                        \
        int unused;                                                                                          \
    };                                                                                                       \
    typedef struct name##__* name

DECLARE_HANDLE(HKEY);
typedef HKEY* PHKEY;
DECLARE_HANDLE(HWND);
DECLARE_HANDLE(HINSTANCE);
typedef HINSTANCE HMODULE;
DECLARE_HANDLE(HICON);
typedef HICON HCURSOR;
DECLARE_HANDLE(HMENU);
DECLARE_HANDLE(HBRUSH);
DECLARE_HANDLE(HDC);
typedef WORD ATOM;

// A handle in a 32-bit field of a record, as the record's layout has it on
// 32-bit Windows. The system's handles are 32-bit values (pseudo handles
// sign-extend), so nothing is lost on the way in or out.
template <typename Handle> struct Handle32 {
    DWORD value;
    Handle32() = default;
    Handle32(Handle handle) : value(static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(handle))) {}
    operator Handle() const {
        return reinterpret_cast<Handle>(static_cast<LONG_PTR>(static_cast<LONG>(value)));
    }
};

// ---- points and rectangles --------------------------------------------------------------------
typedef struct tagPOINT {
    LONG x;
    LONG y;
} POINT, *PPOINT, *LPPOINT;

typedef struct tagSIZE {
    LONG cx;
    LONG cy;
} SIZE, *PSIZE, *LPSIZE;

typedef struct tagRECT {
    LONG left;
    LONG top;
    LONG right;
    LONG bottom;
} RECT, *PRECT, *LPRECT;
typedef const RECT* LPCRECT;

// ---- message parameters -----------------------------------------------------------------------
typedef UINT_PTR WPARAM;
typedef LONG_PTR LPARAM;
typedef LONG_PTR LRESULT;

// ---- small helpers ------------------------------------------------------------------------------
#define MAX_PATH 260

#define LOBYTE(w) ((BYTE)(((DWORD_PTR)(w)) & 0xff))
#define HIBYTE(w) ((BYTE)((((DWORD_PTR)(w)) >> 8) & 0xff))
#define LOWORD(l) ((WORD)(((DWORD_PTR)(l)) & 0xffff))
#define HIWORD(l) ((WORD)((((DWORD_PTR)(l)) >> 16) & 0xffff))
#define MAKEWORD(a, b)                                                                                       \
    ((WORD)(((BYTE)(((DWORD_PTR)(a)) & 0xff)) | ((WORD)((BYTE)(((DWORD_PTR)(b)) & 0xff))) << 8))
#define MAKELONG(a, b)                                                                                       \
    ((LONG)(((WORD)(((DWORD_PTR)(a)) & 0xffff)) | ((DWORD)((WORD)(((DWORD_PTR)(b)) & 0xffff))) << 16))

// 100-nanosecond intervals since 1 January 1601 (UTC), in two halves.
typedef struct _FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
} FILETIME, *PFILETIME, *LPFILETIME;
