// The Windows API of the emulated machine as an application includes it:
// base types, error codes, base services, registry and code pages. Other
// parts of the API (window management, multimedia) come with their own
// modules and are pulled in here when they are present.
#pragma once

#include <windef.h>
#include <winnt.h>
#include <winerror.h>
#include <winbase.h>
#include <winreg.h>
#include <winnls.h>
#if __has_include(<winuser.h>)
#include <winuser.h>
#endif
