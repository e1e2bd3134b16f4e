// SPDX-License-Identifier: GPL-2.0-or-later
// What keeps a test run safe from the programs it starts and the files they leave. Each
// command runs in a process group of its own under a time limit, with a cap on the size of
// any one file it writes; past the limit the whole group is killed and the test fails with
// one line saying so. Every scratch directory is removed when the test program ends (or when
// the test watchdog stops it), however the test went.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace testing_support {

namespace fs = std::filesystem;

// A short show headless takes well under a second; the rest is room for a machine that is
// busy with other builds.
inline constexpr std::chrono::seconds default_time_limit{20};
// The largest file a test's program may write. A .y4m recording grows by up to 1 GB a
// second (a test of the signal lets one run for a second); a run that never ends would fill
// the disk without a cap.
inline constexpr std::uint64_t file_size_limit_bytes = std::uint64_t{4} << 30;
// What is kept of a command's output; a runaway program's messages stop here.
inline constexpr std::size_t output_limit_bytes = std::size_t{16} << 20;

// A test's program overran its limit, or a scratch directory could not be made. Thrown, so
// that the test stops at once; GoogleTest reports the message as the test's failure.
class TestRunError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

namespace detail {

// Makes every directory under `dir` writable again (a test may have made one read-only and
// failed before undoing it), then removes it.
inline void remove_tree(const fs::path& dir) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (!ec || !fs::exists(fs::symlink_status(dir, ec))) return;
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ec);
    for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_directory(ec) && !it->is_symlink(ec))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(dir, ec);
}

// The scratch directories and running process groups of this test program, so that nothing
// outlives it: removed and killed when the program ends or the watchdog stops it.
class Leftovers {
public:
    void add_dir(const fs::path& dir) {
        const std::lock_guard guard(lock_);
        dirs_.insert(dir);
    }
    void forget_dir(const fs::path& dir) {
        const std::lock_guard guard(lock_);
        dirs_.erase(dir);
    }
    void add_group(pid_t group) {
        const std::lock_guard guard(lock_);
        groups_.insert(group);
    }
    void forget_group(pid_t group) {
        const std::lock_guard guard(lock_);
        groups_.erase(group);
    }
    void clean_up() {
        const std::lock_guard guard(lock_);
        if (::getpid() != owner_) return;  // a forked child that did not exec leaves them alone
        for (const pid_t g : groups_) ::kill(-g, SIGKILL);
        groups_.clear();
        for (const fs::path& d : dirs_) take_away(d);
        dirs_.clear();
    }
    ~Leftovers() { clean_up(); }

private:
    // When the watchdog stops a test, the test's own thread may still be writing into the
    // directory (frame dumps of an intro that never ends). Renamed first, the directory takes
    // no new files by its path; the few that still come by a working directory inside it
    // are caught by trying again.
    static void take_away(const fs::path& dir) {
        std::error_code ec;
        fs::path gone = dir;
        gone += ".removing";
        fs::rename(dir, gone, ec);
        const fs::path& target = ec ? dir : gone;
        for (int attempt = 0; attempt < 50 && fs::exists(fs::symlink_status(target, ec)); ++attempt) remove_tree(target);
    }

    std::mutex lock_;
    std::set<fs::path> dirs_;
    std::set<pid_t> groups_;
    pid_t owner_ = ::getpid();
};

}  // namespace detail

inline detail::Leftovers& leftovers() {
    static detail::Leftovers l;
    return l;
}

// A fresh directory under the temporary directory ($TMPDIR or /tmp), removed with whatever
// is in it when the test program ends. Throws TestRunError with the reason if it cannot be
// made (a full disk, for one).
inline fs::path make_scratch_dir(const std::string& prefix = "starwriter-test") {
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec) base = "/tmp";
    std::string tmpl = (base / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr)
        throw TestRunError("cannot create a scratch directory " + tmpl + ": " + std::strerror(errno));
    leftovers().add_dir(tmpl);
    return tmpl;
}

// A scratch directory that goes when the guard does, even when an assertion returns early.
class ScratchDir {
public:
    ScratchDir() : path_(make_scratch_dir()) {}
    ~ScratchDir() {
        detail::remove_tree(path_);
        leftovers().forget_dir(path_);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& name) const { return path_ / name; }

    // Writes a fixture file here and returns its path.
    fs::path write(const std::string& name, const std::string& bytes) const {
        std::ofstream(path_ / name, std::ios::binary) << bytes;
        return path_ / name;
    }
    // The same, each line followed by LF.
    fs::path write_lines(const std::string& name, const std::vector<std::string>& lines) const {
        std::ofstream out(path_ / name, std::ios::binary);
        for (const std::string& l : lines) out << l << '\n';
        return path_ / name;
    }

private:
    fs::path path_;
};

struct LimitedRun {
    int exit_code = -1;  // -1 when the command did not exit by itself
    std::string out;     // stdout and stderr together
};

namespace detail {

inline std::string seconds_text(std::chrono::milliseconds limit) {
    const auto ms = limit.count();
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

}  // namespace detail

// Runs `command` with /bin/sh, stdin from /dev/null, stdout and stderr together into the
// result. Past `limit` its whole process group is killed and TestRunError is thrown; so it is
// when a file it writes passes file_size_limit_bytes.
inline LimitedRun run_limited(const std::string& command, std::chrono::milliseconds limit) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
        throw TestRunError("cannot start `" + command + "`: " + std::strerror(errno));
    const pid_t pid = ::fork();
    if (pid < 0) {
        const int e = errno;
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        throw TestRunError("cannot start `" + command + "`: " + std::strerror(e));
    }
    if (pid == 0) {
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // the shell at least ends with a killed test
        const int null = ::open("/dev/null", O_RDONLY);
        if (null >= 0) ::dup2(null, 0);
        ::dup2(pipe_fds[1], 1);
        ::dup2(pipe_fds[1], 2);
        const rlimit size{file_size_limit_bytes, file_size_limit_bytes};
        ::setrlimit(RLIMIT_FSIZE, &size);
        ::signal(SIGPIPE, SIG_DFL);
        ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::setpgid(pid, pid);  // also here, so that the group exists before the kill can be needed
    leftovers().add_group(pid);
    ::close(pipe_fds[1]);

    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + limit;
    const auto left_ms = [&] {
        return std::max<long long>(
            0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count());
    };
    LimitedRun r;
    bool timed_out = false;
    char buf[65536];
    for (;;) {
        pollfd p{pipe_fds[0], POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left_ms(), 1000)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) {
            if (left_ms() == 0) {
                timed_out = true;
                break;
            }
            continue;
        }
        const ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // end of output: every writer has closed it
        if (r.out.size() < output_limit_bytes) r.out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(pipe_fds[0]);

    // The shell may outlive its output. It is waited for without being reaped, so that its
    // process group cannot be taken by another program before the stragglers are killed.
    siginfo_t info{};
    while (!timed_out) {
        info.si_pid = 0;
        const int w = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
        if (w == 0 && info.si_pid != 0) break;
        if (w != 0 && errno != EINTR) break;
        if (left_ms() == 0) timed_out = true;
        else std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ::kill(-pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    leftovers().forget_group(pid);

    if (timed_out)
        throw TestRunError("`" + command + "` ran past its time limit of " + detail::seconds_text(limit) +
                           " and was killed");
    // A program killed for the size of a file, or the shell reporting that it was.
    if ((WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) || (WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGXFSZ))
        throw TestRunError("`" + command + "` wrote a file past the size limit of " +
                           std::to_string(file_size_limit_bytes >> 20) + " MiB and was stopped");
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

}  // namespace testing_support
