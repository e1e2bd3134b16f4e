// SPDX-License-Identifier: GPL-2.0-or-later
/* The browser build's libxmp reads one format: the ProTracker module the intro carries.
 * This table takes the place of libxmp's list of every loader it knows. */
#include <stddef.h>
#include "format.h"

extern const struct format_loader libxmp_loader_mod;

const struct format_loader* const format_loaders[NUM_FORMATS + 2] = {&libxmp_loader_mod, NULL};

static const char* farray[2] = {NULL, NULL};

const char* const* format_list(void) {
    farray[0] = libxmp_loader_mod.name;
    return farray;
}
