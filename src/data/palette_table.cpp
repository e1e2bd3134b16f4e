// SPDX-License-Identifier: GPL-2.0-or-later
// The program's copy of the palette table, starting as compiled in.
#include "data/palette_table.h"

namespace data {

std::array<std::uint8_t, palette_table_bytes> palette_table = palette_table_start;

}  // namespace data
