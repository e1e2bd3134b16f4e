// SPDX-License-Identifier: GPL-2.0-or-later
// The compiled-in module, written whole or not at all: under a temporary name beside the
// target and renamed over it at the end, so a full disk never costs the old file.
#include "host/export_module.h"

#include <cstdio>

#include "data/module.h"
#include "host/output_file.h"

namespace host {

int export_module(const std::string& path, bool force) {
    OutputFile out(path, force ? Existing::replace_regular : Existing::refuse, "--export-module");
    out.write(data::module_data, data::module_data_size);
    out.commit();
    if (path != "-") std::printf("wrote %s (%u bytes)\n", path.c_str(), unsigned{data::module_data_size});
    return 0;
}

}  // namespace host
