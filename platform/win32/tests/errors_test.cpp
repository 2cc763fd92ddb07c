// The mapping of system statuses to Win32 error codes.
#include <windows.h>
#include <winternl.h>

#include <gtest/gtest.h>

namespace {

// A table pairs system statuses with the Win32 errors expected for them, and one test sends each
// row through RtlNtStatusToDosError. The text of a row serves only to name it when its check
// fails.
struct Mapping {
    ULONG status;
    DWORD error;
    const char* what;
};

TEST(ErrorMappingTest, StatusesMapToTheErrorsWindowsReports) {
    // The mapping cannot be reversed, since several statuses share an error: 0xC000000D and
    // 0xC00000F1 both give ERROR_INVALID_PARAMETER. Two rows follow rules of their own. 0xC0070005
    // has facility 7, so its low 16 bits, 5, are the Win32 code itself. 0xE0001234 has the
    // customer bit 0x20000000 set and comes back unchanged.
    const Mapping cases[] = {
        {0x00000000, ERROR_SUCCESS, "success"},
        {0xC0000034, ERROR_FILE_NOT_FOUND, "object name not found"},
        {0xC000003A, ERROR_PATH_NOT_FOUND, "object path not found"},
        {0xC0000010, ERROR_INVALID_FUNCTION, "invalid device request"},
        {0xC0000023, ERROR_INSUFFICIENT_BUFFER, "buffer too small"},
        {0x80000005, ERROR_MORE_DATA, "buffer overflow"},
        {0xC0000120, ERROR_OPERATION_ABORTED, "cancelled"},
        {0xC0000022, ERROR_ACCESS_DENIED, "access denied"},
        {0xC000000D, ERROR_INVALID_PARAMETER, "invalid parameter"},
        {0xC00000F1, ERROR_INVALID_PARAMETER, "invalid parameter 3"},
        {0xC0000017, ERROR_NOT_ENOUGH_MEMORY, "no memory"},
        {0xC000009A, ERROR_NO_SYSTEM_RESOURCES, "insufficient resources"},
        {0x00000103, ERROR_IO_PENDING, "pending"},
        {0xC0000008, ERROR_INVALID_HANDLE, "invalid handle"},
        {0xC0000024, ERROR_INVALID_HANDLE, "object type mismatch"},
        {0x8000001A, ERROR_NO_MORE_ITEMS, "no more entries"},
        {0x40000000, ERROR_ALREADY_EXISTS, "object name exists"},
        {0xC0000035, ERROR_ALREADY_EXISTS, "object name collision"},
        {0xC0000121, ERROR_ACCESS_DENIED, "cannot delete (a key with subkeys)"},
        {0xC000017C, ERROR_KEY_DELETED, "key deleted"},
        {0xC0000181, ERROR_CHILD_MUST_BE_VOLATILE, "child must be volatile"},
        {0xC000003B, ERROR_BAD_PATHNAME, "path syntax bad"},
        {0xC0000005, ERROR_NOACCESS, "access violation"},
        {0xC0000001, ERROR_GEN_FAILURE, "unsuccessful"},
        {0xC00000BB, ERROR_NOT_SUPPORTED, "not supported"},
        {0xC0070005, ERROR_ACCESS_DENIED, "a Win32 code carried in a status"},
        {0xE0001234, 0xE0001234, "an application's own status"},
        {0xC0DEC0DE, ERROR_MR_MID_NOT_FOUND, "a status Windows has no code for"},
    };
    // Statuses are kept unsigned so that values from 0x80000000 up fit the table; the cast gives
    // the call its signed type. EXPECT lets the remaining rows run after a mismatch.
    for (const Mapping& c : cases)
        EXPECT_EQ(RtlNtStatusToDosError(static_cast<NTSTATUS>(c.status)), c.error) << c.what;
}

} // namespace
