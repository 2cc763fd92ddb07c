// Run-time library routines of the emulated kernel and of user mode: memory
// helpers, counted strings (UNICODE_STRING, ANSI_STRING) and their conversions.
#pragma once

#include "ntdef.h"
#include "ntstatus.h"

#include <cstring>

// ---- memory ----------------------------------------------------------------------
inline VOID RtlZeroMemory(PVOID Destination, SIZE_T Length) {
    std::memset(Destination, 0, Length);
}
inline VOID RtlFillMemory(PVOID Destination, SIZE_T Length, UCHAR Fill) {
    std::memset(Destination, Fill, Length);
}
// The ranges of RtlCopyMemory must not overlap; RtlMoveMemory allows it.
inline VOID RtlCopyMemory(PVOID Destination, PCVOID Source, SIZE_T Length) {
    std::memcpy(Destination, Source, Length);
}
inline VOID RtlMoveMemory(PVOID Destination, PCVOID Source, SIZE_T Length) {
    std::memmove(Destination, Source, Length);
}
inline BOOLEAN RtlEqualMemory(PCVOID Source1, PCVOID Source2, SIZE_T Length) {
    return std::memcmp(Source1, Source2, Length) == 0;
}
// Number of leading bytes that are equal in both ranges.
SIZE_T RtlCompareMemory(PCVOID Source1, PCVOID Source2, SIZE_T Length);

// ---- initialising counted strings ------------------------------------------------------
// The string points at the caller's NUL-terminated text (nothing is copied);
// Length excludes and MaximumLength includes the terminating NUL. A null
// source gives an empty string with a null buffer. Texts too long for a USHORT
// length are cut at the largest length that fits.
VOID RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString);
VOID RtlInitAnsiString(PANSI_STRING DestinationString, PCSZ SourceString);
VOID RtlInitString(PSTRING DestinationString, PCSZ SourceString);

// ---- conversions -------------------------------------------------------------------------
// "ANSI" here is Latin-1: each byte is the UTF-16 code unit of the same value;
// UTF-16 code units above 0xFF become '?'. Without AllocateDestinationString
// the destination must hold the text and a terminating NUL, else the result is
// STATUS_BUFFER_OVERFLOW and the destination is left unchanged. With it, a new
// buffer comes from the string allocator (see RtlpSetStringAllocator) and must
// be released with RtlFreeUnicodeString / RtlFreeAnsiString.
NTSTATUS RtlAnsiStringToUnicodeString(PUNICODE_STRING DestinationString, PCANSI_STRING SourceString,
                                      BOOLEAN AllocateDestinationString);
NTSTATUS RtlUnicodeStringToAnsiString(PANSI_STRING DestinationString, PCUNICODE_STRING SourceString,
                                      BOOLEAN AllocateDestinationString);
VOID RtlFreeUnicodeString(PUNICODE_STRING UnicodeString);
VOID RtlFreeAnsiString(PANSI_STRING AnsiString);

// ---- copying and appending -------------------------------------------------------------------
// Copies as much as fits (the destination's MaximumLength) and NUL-terminates
// when there is room; a null source empties the destination.
VOID RtlCopyUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString);
// Both append routines fail with STATUS_BUFFER_TOO_SMALL, leaving the
// destination unchanged, when the result would not fit.
NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING Destination, PCWSTR Source);
NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING Destination, PCUNICODE_STRING Source);

// ---- numbers ---------------------------------------------------------------------------------
// Base 2, 8, 10 or 16 (0 means 10), digits without prefix, hexadecimal in upper
// case. STATUS_INVALID_PARAMETER for another base; STATUS_BUFFER_OVERFLOW, the
// string unchanged, when the digits and a terminating NUL do not fit.
NTSTATUS RtlIntegerToUnicodeString(ULONG Value, ULONG Base, PUNICODE_STRING String);
// Skips leading blanks, takes an optional '+' or '-', and with base 0 a prefix
// "0x", "0o" or "0b" (else decimal); stops at the first character that is not a
// digit of the base, so a text without digits gives 0. The value wraps modulo
// 2^32 as on Windows. STATUS_INVALID_PARAMETER for a base other than 0, 2, 8, 10, 16.
NTSTATUS RtlUnicodeStringToInteger(PCUNICODE_STRING String, ULONG Base, PULONG Value);

// ---- comparing -----------------------------------------------------------------------------------
// Case folding covers ASCII and Latin-1 (U+00E0-U+00FE to U+00C0-U+00DE, and
// U+00FF to U+0178); other characters compare as they are.
WCHAR RtlUpcaseUnicodeChar(WCHAR SourceCharacter);
WCHAR RtlDowncaseUnicodeChar(WCHAR SourceCharacter);
// Negative, zero or positive as String1 sorts before, equal to or after String2.
LONG RtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive);
BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive);
BOOLEAN RtlPrefixUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive);

// ---- bounded NUL-terminated strings ---------------------------------------------------------------
// Counts are characters (Cch) or bytes (Cb). On a destination too small the
// copy is cut, NUL-terminated, and STATUS_BUFFER_OVERFLOW is returned; a
// destination size of 0 or above NTSTRSAFE_MAX_CCH gives STATUS_INVALID_PARAMETER.
#define NTSTRSAFE_MAX_CCH 2147483647
NTSTATUS RtlStringCchLengthW(PCWSTR String, SIZE_T MaxCount, SIZE_T* Length);
NTSTATUS RtlStringCbLengthW(PCWSTR String, SIZE_T MaxBytes, SIZE_T* Length);
NTSTATUS RtlStringCchCopyW(PWSTR Destination, SIZE_T DestinationCount, PCWSTR Source);
NTSTATUS RtlStringCbCopyW(PWSTR Destination, SIZE_T DestinationBytes, PCWSTR Source);
NTSTATUS RtlStringCchCatW(PWSTR Destination, SIZE_T DestinationCount, PCWSTR Source);
NTSTATUS RtlStringCbCatW(PWSTR Destination, SIZE_T DestinationBytes, PCWSTR Source);

// ---- string buffer allocator -----------------------------------------------------------------------
// The routines above that allocate (AllocateDestinationString) and the Free
// routines go through this pair. It defaults to malloc/free; the emulated kernel
// installs its pool here when it is loaded, so that kernel-side string buffers
// are pool blocks. Passing null for both restores the default. The pair must
// not change while buffers from the old pair are still in use.
typedef PVOID (*PRTL_STRING_ALLOCATE)(SIZE_T NumberOfBytes);
typedef VOID (*PRTL_STRING_FREE)(PVOID Buffer);
VOID RtlpSetStringAllocator(PRTL_STRING_ALLOCATE Allocate, PRTL_STRING_FREE Free);
// For other routines that hand out buffers callers release with
// RtlFreeUnicodeString / RtlFreeAnsiString (a registry query, for example).
PVOID RtlpAllocateStringBuffer(SIZE_T NumberOfBytes);
VOID RtlpFreeStringBuffer(PVOID Buffer);
