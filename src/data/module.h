// SPDX-License-Identifier: GPL-2.0-or-later
// The show's music: a four-channel, 31-instrument "M.K." module. Generated at build time
// by tools/module from assets/song.txt (patterns as text, samples synthesised).
#pragma once

#include <cstdint>

namespace data {

extern const std::uint8_t module_data[];
extern const std::uint16_t module_data_size;

}  // namespace data
