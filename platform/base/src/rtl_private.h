// Internal entry points shared by the Rtl sources of the base library.
#pragma once

#include "ntdef.h"

// Allocate and free string buffers through the installed string allocator.
PVOID RtlpAllocateStringBuffer(SIZE_T bytes);
VOID RtlpFreeStringBuffer(PVOID buffer);
