// Code pages: the ANSI code page of this system (Windows-1252, as on a
// German or Western European Windows) and UTF-8, converted from and to UTF-16.
#pragma once

#include <windef.h>

#define CP_ACP   0
#define CP_OEMCP 1
#define CP_UTF8  65001

#define MB_PRECOMPOSED       0x00000001
#define MB_ERR_INVALID_CHARS 0x00000008
#define WC_NO_BEST_FIT_CHARS 0x00000400

// 1252.
UINT WINAPI GetACP();

// CP_ACP (and 1252) and CP_UTF8; any other code page fails with
// ERROR_INVALID_PARAMETER. A length of -1 converts up to and with the NUL.
// A destination size of 0 asks for the size needed; a destination too
// small fails with ERROR_INSUFFICIENT_BUFFER. Bytes 0x81, 0x8D, 0x8F, 0x90
// and 0x9D of 1252 stand for the control characters of the same value;
// invalid UTF-8 becomes U+FFFD unless MB_ERR_INVALID_CHARS makes it fail
// with ERROR_NO_UNICODE_TRANSLATION.
int WINAPI MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte,
                               LPWSTR lpWideCharStr, int cchWideChar);
// Characters 1252 cannot show become lpDefaultChar's first byte ('?' by
// default) and set *lpUsedDefaultChar; for CP_UTF8 both must be NULL.
int WINAPI WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar,
                               LPSTR lpMultiByteStr, int cbMultiByte, LPCSTR lpDefaultChar,
                               LPBOOL lpUsedDefaultChar);
