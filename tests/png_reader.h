// SPDX-License-Identifier: GPL-2.0-or-later
// Reading the program's palette PNGs back (frame dumps, screenshots), to compare them with
// what the screen held.
#pragma once

#include <string>

#include "host/screen/picture.h"

namespace testing_support {

// Reads an 8-bit palette PNG, as the frame dumps and raw screenshots are written. Throws
// host::HostError when the file is missing or of another kind.
host::ScreenPicture read_indexed_png(const std::string& path);

}  // namespace testing_support
