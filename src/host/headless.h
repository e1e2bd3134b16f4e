// SPDX-License-Identifier: GPL-2.0-or-later
// The window's files still include this path; they join host/window/ next.
#pragma once

#include "host/headless/headless.h"
