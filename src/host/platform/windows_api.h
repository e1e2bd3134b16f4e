// SPDX-License-Identifier: GPL-2.0-or-later
// <windows.h> as every Windows file of the program takes it: without the rarely used APIs and
// without its min and max macros, which would break std::min and std::max. Nothing elsewhere.
#pragma once
#ifdef _WIN32

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#endif
