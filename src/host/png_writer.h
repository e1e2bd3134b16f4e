// SPDX-License-Identifier: GPL-2.0-or-later
// The window's files still include this path; they join host/window/ next.
#pragma once

#include "host/capture/png_writer.h"

namespace host {
using IndexedImage = ScreenPicture;  // the window's tests' name for it
}  // namespace host
