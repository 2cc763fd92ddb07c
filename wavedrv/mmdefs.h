// The multimedia layer's driver-side names the library uses: the driver
// messages, the wave messages and their answers.
#pragma once

#include <windows.h>

#include <mmddk.h>
