// Pool memory with the kernel services' tag, and counted UTF-16 strings.
#include "kservices.h"

// Allocates and frees pool blocks under one shared tag and builds counted strings on top of them.
// Blocks are nonpaged unless ALLOC_POOL_PAGED is given; the string buffers are paged, so they may
// be touched only below DISPATCH_LEVEL. FreeAndClear nulls the pointer it frees, which makes a
// second call a harmless 0.
PVOID AllocPool(SIZE_T Size, ULONG Flags) {
    const POOL_TYPE type = (Flags & ALLOC_POOL_PAGED) ? PagedPool : NonPagedPool;
    PVOID block = ExAllocatePoolWithTag(type, Size, DDK_POOL_TAG);
    if (block && (Flags & ALLOC_POOL_ZERO))
        RtlZeroMemory(block, Size);
    return block;
}

PVOID AllocZeroed(SIZE_T Size) {
    return AllocPool(Size, ALLOC_POOL_ZERO);
}

// The caller's pointer keeps its old value and must not be used or freed again.
VOID FreePoolPtr(PVOID* Pointer) {
    if (Pointer && *Pointer)
        ExFreePoolWithTag(*Pointer, DDK_POOL_TAG);
}

ULONG FreeAndClear(PVOID* Pointer) {
    if (!Pointer || !*Pointer)
        return 0;
    ExFreePoolWithTag(*Pointer, DDK_POOL_TAG);
    *Pointer = nullptr;
    return 1;
}

NTSTATUS AllocUnicodeString(PUNICODE_STRING String, USHORT MaximumBytes) {
    // Twice the byte count, so a NUL always fits behind the longest text.
    auto* buffer =
        static_cast<PWSTR>(AllocPool(2 * SIZE_T{MaximumBytes}, ALLOC_POOL_PAGED | ALLOC_POOL_ZERO));
    if (!buffer)
        return STATUS_NO_MEMORY;
    String->Buffer = buffer;
    String->Length = 0;
    String->MaximumLength = MaximumBytes;
    return STATUS_SUCCESS;
}

VOID FreeUnicodeString(PUNICODE_STRING String) {
    if (!String)
        return;
    FreeAndClear(&String->Buffer);
    String->Length = 0;
    String->MaximumLength = 0;
}

NTSTATUS AllocUnicodeFromAnsi(PWSTR* Buffer, PCSZ Text) {
    *Buffer = nullptr;
    if (!Text)
        return STATUS_INVALID_PARAMETER;
    const SIZE_T length = std::strlen(Text);
    // A counted string holds at most 32767 characters and the NUL.
    if (length > 32766)
        return STATUS_INVALID_PARAMETER;
    ANSI_STRING ansi;
    RtlInitAnsiString(&ansi, Text);
    UNICODE_STRING unicode;
    unicode.Length = 0;
    // The longest accepted text gives (32766 + 1) * 2 = 65534 bytes, which still fits a USHORT.
    unicode.MaximumLength = static_cast<USHORT>((length + 1) * sizeof(WCHAR));
    unicode.Buffer = static_cast<PWSTR>(AllocPool(unicode.MaximumLength, ALLOC_POOL_PAGED));
    if (!unicode.Buffer)
        return STATUS_NO_MEMORY;
    // FALSE makes the conversion write into the buffer allocated above instead of allocating its
    // own.
    NTSTATUS status = RtlAnsiStringToUnicodeString(&unicode, &ansi, FALSE);
    if (!NT_SUCCESS(status)) {
        FreeAndClear(&unicode.Buffer);
        return status;
    }
    unicode.Buffer[unicode.Length / sizeof(WCHAR)] = 0;
    *Buffer = unicode.Buffer;
    return STATUS_SUCCESS;
}

ULONG FormatDecimal(ULONG Number, ULONG MinimumDigits, WCHAR (&Text)[11]) {
    WCHAR digits[10];
    ULONG count = 0;
    // Digits come out lowest first, and the loop runs at least once so that 0 gives one digit.
    // Number 7 with three digits collects 7, 0, 0 and is reversed to "007".
    do {
        digits[count++] = static_cast<WCHAR>(u'0' + Number % 10);
        Number /= 10;
    } while (Number != 0);
    while (count < MinimumDigits && count < 10)
        digits[count++] = u'0';
    for (ULONG i = 0; i < count; ++i)
        Text[i] = digits[count - 1 - i];
    Text[count] = 0;
    return count;
}
