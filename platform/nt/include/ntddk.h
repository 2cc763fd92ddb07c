// The kernel-mode interface of the emulated NT kernel, as a driver sees it.
#pragma once

#include <ntdef.h>
#include <ntstatus.h>

#if __has_include(<ntrtl.h>)
#include <ntrtl.h>
#endif
#include <nt/ke.h>
#include <nt/pool.h>
#if __has_include(<nt/ex.h>)
#include <nt/ex.h>
#endif
#if __has_include(<nt/ob.h>)
#include <nt/ob.h>
#endif
#if __has_include(<nt/io.h>)
#include <nt/io.h>
#endif
#if __has_include(<nt/mm.h>)
#include <nt/mm.h>
#endif
#if __has_include(<nt/zw.h>)
#include <nt/zw.h>
#endif
#include <nt/pnp.h>
#include <nt/hal.h>
