// Running the built program (or any command) from a test, and reading what it leaves.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace testing_support {

namespace fs = std::filesystem;

struct Result {
    int exit_code = -1;
    std::string out;  // stdout and stderr together
};

// Runs a shell command line and collects its output.
inline Result run_command(const std::string& command) {
    Result r;
    std::FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr) return r;
    char buf[65536];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
    const int status = ::pclose(p);
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// Runs starwriter with `args` (shell words) in directory `cwd`.
inline Result run_starwriter(const std::string& args, const fs::path& cwd) {
    return run_command("cd '" + cwd.string() + "' && '" STARWRITER_BINARY "' " + args);
}

// A fresh directory under /tmp.
inline fs::path temp_dir() {
    char tmpl[] = "/tmp/starwriter-test-XXXXXX";
    return ::mkdtemp(tmpl);
}

inline std::string file_bytes(const fs::path& file) {
    std::ifstream f(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

inline std::vector<std::string> lines(const fs::path& file) {
    std::ifstream f(file);
    std::vector<std::string> v;
    for (std::string l; std::getline(f, l);) v.push_back(l);
    return v;
}

// The characters of a text-mode dump (NNNNNN.txt: character, attribute per cell).
inline std::string screen_text(const fs::path& txt) {
    const std::string cells = file_bytes(txt);
    std::string s;
    for (std::size_t i = 0; i < cells.size(); i += 2) s += cells[i];
    return s;
}

// DIR/NNNNNN.EXT, the dump of retrace `frame`.
inline fs::path dump_path(const fs::path& dir, int frame, const char* ext) {
    char name[32];
    std::snprintf(name, sizeof name, "%06d.%s", frame, ext);
    return dir / name;
}

}  // namespace testing_support
