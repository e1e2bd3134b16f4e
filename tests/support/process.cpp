// SPDX-License-Identifier: GPL-2.0-or-later
// The test kit's processes and scratch directories: a POSIX form (fork and exec into a
// process group of its own, rlimits for the file size and memory, poll for the pipes) and a
// Windows form (CreateProcessW with the arguments quoted as the C runtime splits them, a job
// object that takes everything the program starts, a thread for each pipe).
#include "process.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "scratch.h"

#ifdef _WIN32
#include <windows.h>

#include <condition_variable>
#include <cwchar>
#include <cwctype>
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif
// POSIX has the program declare this itself; start_program() copies it into a map before applying
// the changes a run asks for.
extern char** environ;
#endif

namespace testing_support {

namespace {

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point start) {
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

// Joined with single spaces and no quoting, for messages: {"sh", "-c", "a b"} reads as sh -c a b,
// so the text cannot be split back into arguments.
std::string describe(const std::vector<std::string>& argv) {
    std::string s;
    for (const std::string& a : argv) s += (s.empty() ? "" : " ") + a;
    return s;
}

// Appends up to the limit; what is past it is dropped and noted.
void keep(std::string& into, const char* data, std::size_t n, std::size_t limit, bool& cut) {
    // A string already at or past the limit gets a room of 0, which keeps the unsigned subtraction
    // from wrapping. With a limit of 10 and 8 bytes held, a block of 5 adds 2 and sets the flag; a
    // block of 2 fits and leaves the flag as it was.
    const std::size_t room = into.size() < limit ? limit - into.size() : 0;
    if (n > room) cut = true;
    into.append(data, std::min(n, room));
}

// The kill of a group, for the leftovers; each platform's form below.
void kill_group(std::intptr_t group);

}  // namespace

// --- Leftovers and scratch directories -------------------------------------------------------

namespace {

// What clean_up() still has to kill or remove. A group is the child's process id on POSIX and the
// job handle on Windows, both kept as an integer so that one set serves both.
struct LeftoverState {
    std::mutex lock;
    std::set<fs::path> dirs;
    std::set<std::intptr_t> groups;
#ifndef _WIN32
    // Taken when the state is first used. A forked child inherits the copy with its parent's
    // number in it, which is how clean_up() tells the two apart.
    pid_t owner = ::getpid();
#endif
};

// Never destroyed before the clean-up at exit has run: it is what that clean-up reads.
LeftoverState& leftover_state() {
    static LeftoverState* s = new LeftoverState;
    return *s;
}

// When the watchdog stops a test, the test's own thread may still be writing into the
// directory (frame dumps of an intro that never ends). Renamed first, the directory takes no
// new files by its path; the few that still come by a working directory inside it are
// caught by trying again.
void take_away(const fs::path& dir) {
    std::error_code ec;
    // += adds to the last name and not a new component: /tmp/t-ab becomes /tmp/t-ab.removing, a
    // sibling in the same parent directory, so the rename has no files to copy.
    fs::path gone = dir;
    gone += ".removing";
    fs::rename(dir, gone, ec);
    // Chosen once, before the loop below reuses ec. If the rename failed, the directory is removed
    // under its old name, or the loop ends at once because nothing is there.
    const fs::path& target = ec ? dir : gone;
    // symlink_status does not follow links, so a dangling one still counts as present. After 50
    // tries the function gives up without an error.
    for (int attempt = 0; attempt < 50 && fs::exists(fs::symlink_status(target, ec)); ++attempt) remove_tree(target);
}

// The variable exists so that its initialiser registers the clean-up, with no call needed from a
// test. Handlers of atexit run on a return from main and on exit(), but not on _exit() or a fatal
// signal.
[[maybe_unused]] const bool cleaned_at_exit = [] {
    std::atexit([] { leftovers().clean_up(); });
    return true;
}();

}  // namespace

void Leftovers::add_dir(const fs::path& dir) {
    LeftoverState& s = leftover_state();
    const std::lock_guard guard(s.lock);
    s.dirs.insert(dir);
}
// Drops the record and leaves the disk alone. Paths compare as written, so the directory must be
// spelled as it was when added.
void Leftovers::forget_dir(const fs::path& dir) {
    LeftoverState& s = leftover_state();
    const std::lock_guard guard(s.lock);
    s.dirs.erase(dir);
}
void Leftovers::add_group(std::intptr_t group) {
    LeftoverState& s = leftover_state();
    const std::lock_guard guard(s.lock);
    s.groups.insert(group);
}
// To be called once the group is finished with: a number left in the set is killed at clean-up,
// whoever holds it by then.
void Leftovers::forget_group(std::intptr_t group) {
    LeftoverState& s = leftover_state();
    const std::lock_guard guard(s.lock);
    s.groups.erase(group);
}
// The lock is held throughout and std::mutex is not recursive, so nothing called from here may add
// to the lists or forget from them.
void Leftovers::clean_up() {
    LeftoverState& s = leftover_state();
    const std::lock_guard guard(s.lock);
#ifndef _WIN32
    if (::getpid() != s.owner) return;  // a forked child that did not exec leaves them alone
#endif
    // Programs go before directories, since one still running could write into a tree while it is
    // being removed. Both sets are emptied, so a later call, such as the one at exit, handles only
    // what was added since.
    for (const std::intptr_t g : s.groups) kill_group(g);
    s.groups.clear();
    for (const fs::path& d : s.dirs) take_away(d);
    s.dirs.clear();
}

Leftovers& leftovers() {
    static Leftovers l;
    return l;
}

// Tries a plain removal first and touches permissions only when that fails, as it does for a
// non-root user when a test left a directory without write permission.
void remove_tree(const fs::path& dir) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (!ec || !fs::exists(fs::symlink_status(dir, ec))) return;
    // The top directory comes first because the iterator opens it on construction. Inside the loop
    // each directory gets its permissions when it is visited, before the increment descends into
    // it.
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ec);
    for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // Links are passed over because both is_directory and permissions follow them: a link to a
        // directory elsewhere would have that directory's mode changed.
        if (it->is_directory(ec) && !it->is_symlink(ec))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    // An error here is not reported; take_away() looks for itself whether the tree is gone and
    // calls again.
    fs::remove_all(dir, ec);
}

namespace {

// A fresh directory named PREFIX-xxxxxx under `base`, kept on the list of what goes at the end.
fs::path make_scratch_dir_under(const fs::path& base, const std::string& prefix) {
#ifndef _WIN32
    // mkdtemp writes the chosen letters over the six X's in place, so tmpl holds the real name
    // afterwards. The directory is made with mode 0700, which make_scratch_dir_for_others() has to
    // widen.
    std::string tmpl = (base / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr)
        throw TestRunError("cannot create a scratch directory " + tmpl + ": " + std::strerror(errno));
    const fs::path dir = tmpl;
#else
    // No mkdtemp: a random name, taken only if nobody has it yet.
    static std::mt19937_64 names{std::random_device{}()};
    // The generator is shared by all threads and is not thread-safe, so each name is drawn under
    // this lock.
    static std::mutex names_lock;
    std::error_code ec;
    fs::path dir;
    for (int attempt = 0;; ++attempt) {
        std::string name = prefix + "-";
        {
            const std::lock_guard guard(names_lock);
            for (int i = 0; i < 8; ++i) name += "abcdefghijklmnopqrstuvwxyz0123456789"[names() % 36];
        }
        dir = base / name;
        // create_directory returns false without an error when the directory already exists. That
        // case alone goes round again with a new name, up to 101 names; a real error stops at the
        // first.
        if (fs::create_directory(dir, ec)) break;
        if (ec || attempt == 100)
            throw TestRunError("cannot create a scratch directory " + dir.string() + ": " +
                               (ec ? ec.message() : std::string("every name tried is taken")));
    }
#endif
    // Listed as soon as it exists, so a directory that a test never removes still goes at exit.
    leftovers().add_dir(dir);
    return dir;
}

}  // namespace

fs::path make_scratch_dir(const std::string& prefix) {
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
#ifndef _WIN32
    if (ec) base = "/tmp";
#else
    if (ec) throw TestRunError("no temporary directory: " + ec.message());
#endif
    return make_scratch_dir_under(base, prefix);
}

// For a program that runs as another user: reaching a directory takes execute permission for
// others on every directory above it, not just on the directory itself. The caller answers for the
// fallback, whose parents are not checked.
fs::path make_scratch_dir_for_others(const fs::path& fallback_base, const std::string& prefix) {
    std::error_code ec;
    const fs::path base = fs::weakly_canonical(fs::temp_directory_path(ec), ec);
    bool passable = !ec;
    // Walks from the temporary directory up to the root and stops at the first one others cannot
    // pass. With /home/u/tmp and /home/u at 0700, the second step fails and the fallback is used.
    // The root is tested too before the break, which is needed because the parent of / is / again.
    for (fs::path d = base; passable; d = d.parent_path()) {
        passable = (fs::status(d, ec).permissions() & fs::perms::others_exec) != fs::perms::none && !ec;
        if (d == d.root_path() || d.empty()) break;
    }
    if (!passable) fs::create_directories(fallback_base, ec);
    const fs::path dir = make_scratch_dir_under(passable ? base : fallback_base, prefix);
    // Replaces the mode with 0755: others may list and enter, while only the owner may create
    // files.
    fs::permissions(dir,
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                        fs::perms::others_exec,
                    ec);
    return dir;
}

fs::path ScratchDir::write(const std::string& name, const std::string& bytes) const {
    write_file(path_ / name, bytes);
    return path_ / name;
}

// Every line gets a newline, the last one included; an empty list makes an empty file.
fs::path ScratchDir::write_lines(const std::string& name, const std::vector<std::string>& lines) const {
    std::string bytes;
    for (const std::string& l : lines) bytes += l + '\n';
    return write(name, bytes);
}

// A file that cannot be opened gives an empty string, just as an empty file does. Binary mode
// keeps line ends as they are on Windows.
std::string file_bytes(const fs::path& file) {
    std::ifstream f(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

// Replaces any former content. The stream is a temporary, closed at the end of the statement, so
// the bytes are out of its buffer before a program that reads them is started.
void write_file(const fs::path& file, const std::string& bytes) { std::ofstream(file, std::ios::binary) << bytes; }

// --- Shared ------------------------------------------------------------------------------------

std::string shell_quoted(const std::string& s) {
    // Inside single quotes a POSIX shell treats nothing but the quote itself as special. Each one
    // closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s', and an
    // empty string becomes ''.
    std::string q = "'";
    for (const char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

Outcome run_program(const std::vector<std::string>& argv, const RunOptions& options) {
    Process p(argv, options);
    return p.wait();
}

#ifndef _WIN32

// --- POSIX -------------------------------------------------------------------------------------

namespace {

// A negative number addresses the whole process group. The number equals the child's process id,
// because start_program() makes the child the leader of its own group.
void kill_group(std::intptr_t group) { ::kill(-static_cast<pid_t>(group), SIGKILL); }

// Takes the descriptor by reference and leaves -1, so a second close does nothing, and pump() and
// wait_for() see the stream as closed.
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

// The child is first running, then ended but kept as a zombie, which ended() reports, and at last
// reaped, which finish() alone brings about. Its number may be signalled only before the reaping;
// after it the outcome is final.
struct Process::State {
    void start_program(const std::vector<std::string>& argv);  // this platform's way

    RunOptions options;
    std::string name;
    pid_t pid = -1;
    bool reaped = false;
    clock_type::time_point start;
    int out_fd = -1, err_fd = -1, in_fd = -1;  // the test's ends of the pipes
    // How far into the input the writes have come, since a non-blocking write may take only part
    // of it.
    std::size_t input_written = 0;
    Outcome outcome;

    // Moves what the pipes hold now, waiting up to `timeout_ms` for something.
    void pump(int timeout_ms) {
        // The two arrays run in parallel: which[i] points to the member behind fds[i], so that
        // closing it clears the member and the next call leaves it out.
        pollfd fds[3];
        int* which[3];
        nfds_t n = 0;
        for (int* fd : {&out_fd, &err_fd}) {
            if (*fd < 0) continue;
            fds[n] = {*fd, POLLIN, 0};
            which[n++] = fd;
        }
        if (in_fd >= 0) {
            fds[n] = {in_fd, POLLOUT, 0};
            which[n++] = &in_fd;
        }
        // With every pipe closed there is nothing to poll, and without this sleep the loop in
        // wait_for() would spin until the program ends.
        if (n == 0) {
            if (timeout_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms));
            return;
        }
        // A timeout and an interrupted poll both count as nothing to move; the caller's loop asks
        // again.
        if (::poll(fds, n, timeout_ms) <= 0) return;
        for (nfds_t i = 0; i < n; ++i) {
            // Any event will do, hang-up and error included: the read or write below then meets
            // the end or the failure and closes the descriptor.
            if (fds[i].revents == 0) continue;
            int& fd = *which[i];
            if (&fd == &in_fd) {
                const std::string& input = *options.input;
                // A program that ends without reading all of it must not stop the test with
                // SIGPIPE: the signal is held back for this write and taken away unseen.
                sigset_t pipe_signal, before;
                sigemptyset(&pipe_signal);
                sigaddset(&pipe_signal, SIGPIPE);
                ::pthread_sigmask(SIG_BLOCK, &pipe_signal, &before);
                // If the pipe has room for 65536 bytes and the input is 100000 long, this write
                // takes 65536 and a later round the other 34464.
                const ssize_t w = ::write(fd, input.data() + input_written, input.size() - input_written);
                if (w < 0 && errno == EPIPE) {
                    // A zero wait returns at once, which matters when the test ignores SIGPIPE and
                    // none is pending. The signal of a failed write goes to the writing thread, so
                    // changing this thread's mask is enough.
                    const timespec now{0, 0};
                    ::sigtimedwait(&pipe_signal, nullptr, &now);
                }
                ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
                if (w > 0) input_written += static_cast<std::size_t>(w);
                // Closing after the last byte is what gives the program its end of file. EAGAIN
                // and EINTR keep the pipe open for another round.
                if ((w < 0 && errno != EAGAIN && errno != EINTR) || input_written == input.size()) close_fd(fd);
                continue;
            }
            char buf[65536];
            const ssize_t r = ::read(fd, buf, sizeof buf);
            if (r > 0) {
                // Each stream has the limit to itself, but both report through the one output_cut.
                // Reading goes on past the limit, so a program that writes a lot is not blocked on
                // a full pipe.
                keep(&fd == &out_fd ? outcome.out : outcome.err, buf, static_cast<std::size_t>(r), options.output_limit,
                     outcome.output_cut);
            } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
                // A read of 0 means that every writer has closed its end, including programs the
                // child started that inherited it.
                close_fd(fd);
            }
        }
    }

    // Ended, but not reaped yet: until it is, its number (and so its process group's)
    // cannot go to another process, and the group can be killed safely.
    bool ended() {
        if (reaped) return true;
        // Zeroed because waitid with WNOHANG also returns 0 when nothing has ended yet; si_pid
        // then stays 0 and does not match.
        siginfo_t info{};
        const int w = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
        // A failure other than an interruption counts as ended, so that wait_for() does not go on
        // waiting for a child that can no longer be asked about.
        return w != 0 ? errno != EINTR : info.si_pid == pid;
    }

    // Drains what is left in the pipes without waiting (a program it started may still hold
    // them), kills the group so that nothing of it (an encoder it started) outlives it, and
    // reaps it.
    Outcome& finish() {
        if (reaped) return outcome;
        for (int* fd : {&out_fd, &err_fd}) {
            if (*fd < 0) continue;
            char buf[65536];
            // The test's ends are non-blocking, so this stops at end of file or as soon as the
            // pipe is empty, even if another process still holds the other end.
            for (ssize_t r; (r = ::read(*fd, buf, sizeof buf)) > 0;)
                keep(fd == &out_fd ? outcome.out : outcome.err, buf, static_cast<std::size_t>(r), options.output_limit,
                     outcome.output_cut);
            close_fd(*fd);
        }
        close_fd(in_fd);
        // The group is spared only when the option asks for it and the program ended by itself;
        // one still running is killed with its whole group. This has to come before waitpid, which
        // frees the number.
        if (!options.leave_started_programs || !ended()) ::kill(-pid, SIGKILL);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        leftovers().forget_group(pid);
        reaped = true;
        outcome.seconds = seconds_since(start);
        // Only one of the two is set; the other keeps its default, which tells an exit from a
        // death by signal.
        if (WIFEXITED(status)) outcome.exit_code = WEXITSTATUS(status);
        else if (WIFSIGNALED(status)) outcome.signal = WTERMSIG(status);
        return outcome;
    }
};

void Process::State::start_program(const std::vector<std::string>& argv) {
    State& s = *this;
    const RunOptions& o = options;
    // Everything the child needs is made here: after fork it may only call what is safe in
    // a process that has one thread.
    std::map<std::string, std::string> env_map;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const std::size_t eq = entry.find('=');
        if (eq != std::string::npos) env_map[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    // An entry without a value takes the variable away, while one with an empty value sets it to
    // an empty string.
    for (const auto& [var, value] : o.env) {
        if (value) env_map[var] = *value;
        else env_map.erase(var);
    }
    std::vector<std::string> env_strings;
    for (const auto& [var, value] : env_map) env_strings.push_back(var + "=" + value);
    std::vector<char*> envp;
    // The pointers go into the strings, so the vector must be complete first: a later push_back
    // could move them. The same holds for the arguments below.
    for (std::string& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    // A name with a slash is used as it stands. A relative one is resolved from the run's working
    // directory, because the child changes directory before execve.
    if (args[0].find('/') == std::string::npos) {
        // Looked up on the PATH the program gets.
        const auto p = env_map.find("PATH");
        const std::string path = p != env_map.end() ? p->second : "/usr/bin:/bin";
        // The <= lets an empty last entry count, and an empty entry means the current directory:
        // /a::/b gives /a, then ., then /b. If nothing matches, the bare name goes to execve,
        // whose failure comes back through the start pipe.
        for (std::size_t at = 0; at <= path.size();) {
            const std::size_t end = std::min(path.find(':', at), path.size());
            const std::string dir = at == end ? "." : path.substr(at, end - at);
            if (::access((dir + "/" + args[0]).c_str(), X_OK) == 0) {
                args[0] = dir + "/" + args[0];
                break;
            }
            at = end + 1;
        }
    }
    std::vector<char*> argp;
    for (std::string& a : args) argp.push_back(a.data());
    argp.push_back(nullptr);
    const std::string cwd = o.cwd.string();

    // The descriptors the child gets as 0, 1 and 2, and the test's ends.
    int child_fd[3] = {-1, -1, -1};
    std::vector<int> to_close;  // in the test, once the child has them
    // errno is saved first because the closes may change it. This throws every time, so the code
    // after a call to it runs only on success.
    const auto fail = [&](const std::string& what) {
        const int e = errno;
        for (int fd : to_close) ::close(fd);
        for (int* fd : {&s.out_fd, &s.err_fd, &s.in_fd}) close_fd(*fd);
        throw TestRunError("cannot start `" + s.name + "`: " + what + ": " + std::strerror(e));
    };
    const auto pipe_of = [&](int& ours, int& theirs, bool reading) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) fail("pipe");
        // Only the test's end is made non-blocking; the child's end stays an ordinary blocking
        // pipe, as programs expect. Close-on-exec keeps both ends out of other programs that the
        // test starts.
        ours = reading ? fds[0] : fds[1];
        theirs = reading ? fds[1] : fds[0];
        ::fcntl(ours, F_SETFL, O_NONBLOCK);
        to_close.push_back(theirs);
    };
    const auto open_for = [&](const fs::path& path, int flags) {
        const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
        if (fd < 0) fail(path.string());
        to_close.push_back(fd);
        return fd;
    };
    if (o.input) pipe_of(s.in_fd, child_fd[0], false);
    else child_fd[0] = open_for("/dev/null", O_RDONLY);
    for (int stream = 1; stream <= 2; ++stream) {
        const Output how = stream == 1 ? o.out : o.err;
        int& ours = stream == 1 ? s.out_fd : s.err_fd;
        switch (how) {
            case Output::capture: pipe_of(ours, child_fd[stream], true); break;
            case Output::discard: child_fd[stream] = open_for("/dev/null", O_WRONLY); break;
            case Output::file:
                child_fd[stream] = open_for(stream == 1 ? o.out_path : o.err_path, O_WRONLY | O_CREAT | O_TRUNC);
                break;
            case Output::merged:
                if (stream == 1) throw TestRunError("standard output cannot be merged into itself");
                // Standard output was settled in the round before, so both streams share one open
                // file or pipe and their text lands in the order it was written.
                child_fd[2] = child_fd[1];
                break;
            // Not added to to_close: the descriptor belongs to the caller and stays open in the
            // test.
            case Output::fd: child_fd[stream] = o.out_fd; break;
        }
    }
    // With nothing to send, the program should read end of file at once and not only after the
    // first pump().
    if (o.input && o.input->empty()) close_fd(s.in_fd);

    // The child says on this pipe why it could not become the program; exec closes it.
    int start_pipe[2];
    // Both ends close on exec, so a successful start gives the test an end of file, and a failure
    // gives it two integers: the stage and errno.
    if (::pipe2(start_pipe, O_CLOEXEC) != 0) fail("pipe");
    to_close.push_back(start_pipe[1]);
    const int start_read = start_pipe[0];
    const auto start_failed = [&](int stage) {
        // errno is read before the write can change it. The _exit that follows skips the atexit
        // handlers and stdio buffers the child has copied from the test.
        const int report[2] = {stage, errno};
        [[maybe_unused]] const ssize_t w = ::write(start_pipe[1], report, sizeof report);
        ::_exit(127);
    };
    s.start = clock_type::now();
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(start_read);
        fail("fork");
    }
    if (child == 0) {
        ::setpgid(0, 0);
#ifdef __linux__
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // the program at least ends with a killed test
#endif
        // Moved above 2 first, so that no dup2 below overwrites one still to be read.
        int moved[3];
        // The copies carry close-on-exec and vanish at execve, while dup2 makes 0, 1 and 2 without
        // that flag, so those three stay open in the program.
        for (int i = 0; i < 3; ++i) moved[i] = ::fcntl(child_fd[i], F_DUPFD_CLOEXEC, 3);
        for (int i = 0; i < 3; ++i) ::dup2(moved[i], i);
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) start_failed(0);
        if (o.file_size_limit > 0) {
            // Soft and hard limits are set alike, so an unprivileged program cannot raise its own.
            const rlimit size{static_cast<rlim_t>(o.file_size_limit), static_cast<rlim_t>(o.file_size_limit)};
            ::setrlimit(RLIMIT_FSIZE, &size);
        }
        if (o.memory_limit_bytes > 0) {
            const rlimit space{static_cast<rlim_t>(o.memory_limit_bytes), static_cast<rlim_t>(o.memory_limit_bytes)};
            ::setrlimit(RLIMIT_AS, &space);
        }
        // The test's own blocked or ignored signals must not carry over.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        // A handler is reset by exec but an ignored signal stays ignored, so each is set back to
        // its default. The call fails for SIGKILL and SIGSTOP, which does no harm.
        for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
        ::execve(argp[0], argp.data(), envp.data());
        start_failed(1);
    }
    ::setpgid(child, child);  // also here, so that the group exists before a kill can be needed
    s.pid = child;
    leftovers().add_group(child);
    // Must come before the read below. While the test held its own copy of the start pipe's write
    // end, that read would never see end of file, and neither would the captured outputs.
    for (int fd : to_close) ::close(fd);
    int report[2] = {0, 0};
    ssize_t got = 0;
    while ((got = ::read(start_read, report, sizeof report)) < 0 && errno == EINTR) {
    }
    ::close(start_read);
    // The child is on its way out through _exit, so finish() only has to reap it and take it off
    // the list before the error is thrown.
    if (got > 0) {
        s.finish();
        for (int* fd : {&s.out_fd, &s.err_fd, &s.in_fd}) close_fd(*fd);
        throw TestRunError("cannot start `" + s.name + "`: " + (report[0] == 0 ? "working directory " + cwd : args[0]) +
                           ": " + std::strerror(report[1]));
    }
}

// Also empties the pipes, so a test that only polls this does not leave the program stuck on a
// full one.
bool Process::running() {
    state_->pump(0);
    return !state_->ended();
}

// No value means the time ran out: the program goes on and the call may be repeated. A limit of 0
// still checks once.
std::optional<Outcome> Process::wait_for(std::chrono::milliseconds limit) {
    State& s = *state_;
    const auto deadline = clock_type::now() + limit;
    for (;;) {
        const bool open = s.out_fd >= 0 || s.err_fd >= 0;
        // With until_output_closes, a program that has ended is not finished with while something
        // it started still holds an output pipe.
        if (s.ended() && !(s.options.until_output_closes && open)) return s.finish();
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now()).count();
        if (left <= 0) return std::nullopt;
        // Short steps: the end of the program itself shows only by asking.
        s.pump(static_cast<int>(std::min<long long>(left, 10)));
    }
}

Outcome Process::kill() {
    // Sent here as well because finish() spares the group of a program that has already ended when
    // leave_started_programs is set.
    if (!state_->reaped) ::kill(-state_->pid, SIGKILL);
    return state_->finish();
}

// One pump() takes at most 65536 bytes from each stream, so a test waiting for some text should
// ask repeatedly.
std::string Process::output() {
    if (!state_->reaped) state_->pump(0);
    return state_->outcome.out;
}

void Process::signal(int sig) {
    // Goes to the program alone, not to its group. One that has ended gets nothing.
    if (!state_->ended()) ::kill(state_->pid, sig);
}

long Process::pid() const { return state_->pid; }

Outcome run_shell(const std::string& line, const RunOptions& options) {
    return run_program({"/bin/sh", "-c", line}, options);
}

fs::path this_program_dir() {
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::current_path() : self.parent_path();
}

std::optional<fs::path> find_on_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    const std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    // The same walk as in start_program(), but over the test's own PATH and not the one given to a
    // run.
    for (std::size_t at = 0; at <= dirs.size();) {
        const std::size_t end = std::min(dirs.find(':', at), dirs.size());
        const fs::path candidate = fs::path(at == end ? "." : dirs.substr(at, end - at)) / program;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        at = end + 1;
    }
    return std::nullopt;
}

#else

// --- Windows -----------------------------------------------------------------------------------

namespace {

void kill_group(std::intptr_t group) { ::TerminateJobObject(reinterpret_cast<HANDLE>(group), 1); }

std::wstring wide(const std::string& s) {
    if (s.empty()) return {};
    // The first call only measures. The length is passed explicitly, so no terminator is counted,
    // and the empty string returned early because the function rejects a length of 0.
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
    return w;
}

std::string last_error() {
    // Read before anything else can overwrite it. The message's line end and full stop are trimmed
    // below so that it fits into a sentence.
    const DWORD e = ::GetLastError();
    char buf[256] = {};
    ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, e, 0, buf, sizeof buf,
                     nullptr);
    std::string s = buf;
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == '.')) s.pop_back();
    return s + " (error " + std::to_string(e) + ")";
}

// One argument as the C runtime's start-up code splits a command line back into argv: in
// quotes when it is empty or holds a space, a tab or a quote; a quote escaped with a
// backslash, and the backslashes just before a quote (or the closing one) doubled.
std::wstring quoted_argument(const std::wstring& a) {
    if (!a.empty() && a.find_first_of(L" \t\n\v\"") == std::wstring::npos) return a;
    std::wstring q = L"\"";
    for (std::size_t i = 0;; ++i) {
        std::size_t backslashes = 0;
        while (i < a.size() && a[i] == L'\\') {
            ++i;
            ++backslashes;
        }
        if (i == a.size()) {
            q.append(backslashes * 2, L'\\');
            break;
        }
        if (a[i] == L'"') {
            q.append(backslashes * 2 + 1, L'\\');
        } else {
            q.append(backslashes, L'\\');
        }
        q += a[i];
    }
    return q + L"\"";
}

struct Reader {
    HANDLE pipe = nullptr;
    std::thread thread;
};

}  // namespace

// Threads do the work that poll does in the POSIX form: one for each captured output and one to
// feed the input. They use this object, so finish() joins them before it can go away.
struct Process::State {
    void start_program(const std::vector<std::string>& argv);  // this platform's way

    RunOptions options;
    std::string name;
    HANDLE process = nullptr;
    HANDLE job = nullptr;
    bool reaped = false;
    clock_type::time_point start;
    std::mutex lock;  // guards the outcome's outputs and open_readers
    std::condition_variable readers_done;
    int open_readers = 0;
    std::vector<std::thread> threads;
    Outcome outcome;

    void read_into(HANDLE pipe, bool is_out) {
        char buf[65536];
        DWORD n = 0;
        while (::ReadFile(pipe, buf, sizeof buf, &n, nullptr) && n > 0) {
            // Held for the append but not during the blocking ReadFile, so output() can look at
            // what has come while the program is silent.
            const std::lock_guard guard(lock);
            keep(is_out ? outcome.out : outcome.err, buf, n, options.output_limit, outcome.output_cut);
        }
        ::CloseHandle(pipe);
        const std::lock_guard guard(lock);
        --open_readers;
        readers_done.notify_all();
    }

    // Kills what is left in the job, lets the readers take what the pipes still hold, and
    // gives the outcome.
    Outcome& finish() {
        if (reaped) return outcome;
        // Asked before the job is terminated, since afterwards a program's own exit could not be
        // told from the kill.
        const bool still_running = ::WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
        ::TerminateJobObject(job, 1);
        ::WaitForSingleObject(process, INFINITE);
        // Done without holding the lock, which the readers need for their last bytes. They end
        // once the job's programs are gone and the write ends with them.
        for (std::thread& t : threads) t.join();
        threads.clear();
        DWORD code = 0;
        ::GetExitCodeProcess(process, &code);
        // A program that exited with 3 gives 3; one killed here gives -1 and not the 1 that
        // TerminateJobObject set.
        outcome.exit_code = still_running ? -1 : static_cast<int>(code);
        outcome.seconds = seconds_since(start);
        // Taken off the list before the handle is closed, because Windows may give the same value
        // to a new handle.
        leftovers().forget_group(reinterpret_cast<std::intptr_t>(job));
        ::CloseHandle(process);
        ::CloseHandle(job);
        reaped = true;
        return outcome;
    }
};

void Process::State::start_program(const std::vector<std::string>& argv) {
    State& s = *this;
    const RunOptions& o = options;
    std::wstring command_line;
    if (argv.size() == 2 && argv[0] == "\x01shell") {
        // run_shell: cmd.exe takes the rest of its line as it stands.
        command_line = L"cmd.exe /d /s /c \"" + wide(argv[1]) + L"\"";
        // Errors should show the command line and not the marker that run_shell() puts before it.
        s.name = argv[1];
    } else {
        for (const std::string& a : argv)
            command_line += (command_line.empty() ? L"" : L" ") + quoted_argument(wide(a));
    }

    std::vector<HANDLE> to_close;  // the child's ends, closed here once it has them
    const auto fail = [&](const std::string& what) {
        const std::string reason = last_error();
        for (HANDLE h : to_close) ::CloseHandle(h);
        throw TestRunError("cannot start `" + s.name + "`: " + what + ": " + reason);
    };
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    const auto open_for = [&](const fs::path& path, bool writing) {
        HANDLE h = ::CreateFileW(path.wstring().c_str(), writing ? GENERIC_WRITE : GENERIC_READ,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit,
                                 writing ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) fail(path.string());
        to_close.push_back(h);
        return h;
    };
    HANDLE child[3] = {nullptr, nullptr, nullptr};
    HANDLE ours[3] = {nullptr, nullptr, nullptr};
    const auto pipe_of = [&](int stream) {
        HANDLE read_end = nullptr, write_end = nullptr;
        if (!::CreatePipe(&read_end, &write_end, &inherit, 0)) fail("pipe");
        // Our end is then made non-inheritable. Otherwise the child would hold the write end of
        // its own standard input and never read end of file.
        const bool child_reads = stream == 0;
        child[stream] = child_reads ? read_end : write_end;
        ours[stream] = child_reads ? write_end : read_end;
        ::SetHandleInformation(ours[stream], HANDLE_FLAG_INHERIT, 0);
        to_close.push_back(child[stream]);
    };
    if (o.input) pipe_of(0);
    else child[0] = open_for("NUL", false);
    for (int stream = 1; stream <= 2; ++stream) {
        switch (stream == 1 ? o.out : o.err) {
            case Output::capture: pipe_of(stream); break;
            case Output::discard: child[stream] = open_for("NUL", true); break;
            case Output::file: child[stream] = open_for(stream == 1 ? o.out_path : o.err_path, true); break;
            case Output::merged:
                if (stream == 1) throw TestRunError("standard output cannot be merged into itself");
                child[2] = child[1];
                break;
            case Output::fd: throw TestRunError("a descriptor of the test's own as an output is POSIX only");
        }
    }

    // The environment block: the test's own with the changes, sorted by name as Windows
    // keeps it (names compare without case).
    std::map<std::wstring, std::wstring> env_map;
    // Keeps each name as it was spelled, while the upper-case key decides what is the same
    // variable: setting PATH replaces an existing Path.
    std::map<std::wstring, std::wstring> upper_to_name;
    const auto upper = [](std::wstring n) {
        for (wchar_t& c : n) c = static_cast<wchar_t>(::towupper(c));
        return n;
    };
    if (wchar_t* block = ::GetEnvironmentStringsW()) {
        for (const wchar_t* e = block; *e != L'\0'; e += std::wcslen(e) + 1) {
            const std::wstring entry = e;
            // For =C:=C:\dir the search from 1 finds position 3, which gives the name =C: and the
            // value C:\dir.
            const std::size_t eq = entry.find(L'=', 1);  // names such as "=C:" start with '='
            if (eq == std::wstring::npos) continue;
            env_map[upper(entry.substr(0, eq))] = entry.substr(eq + 1);
            upper_to_name[upper(entry.substr(0, eq))] = entry.substr(0, eq);
        }
        ::FreeEnvironmentStringsW(block);
    }
    for (const auto& [var, value] : o.env) {
        const std::wstring key = upper(wide(var));
        if (value) {
            env_map[key] = wide(*value);
            upper_to_name[key] = wide(var);
        } else {
            env_map.erase(key);
        }
    }
    std::wstring env_block;
    // Each entry ends in a zero and one more closes the block: A=1 and B=2 give A=1, zero, B=2,
    // zero, zero.
    for (const auto& [key, value] : env_map) env_block += upper_to_name[key] + L"=" + value + L'\0';
    env_block += L'\0';

    s.job = ::CreateJobObjectW(nullptr, nullptr);
    if (s.job == nullptr) fail("job object");
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    // If the test process dies without cleaning up, the system closes its job handle and thereby
    // ends the programs in the job.
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (o.memory_limit_bytes > 0) {
        limits.BasicLimitInformation.LimitFlags |= JOB_OBJECT_LIMIT_PROCESS_MEMORY;
        limits.ProcessMemoryLimit = static_cast<SIZE_T>(o.memory_limit_bytes);
    }
    ::SetInformationJobObject(s.job, JobObjectExtendedLimitInformation, &limits, sizeof limits);

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = child[0];
    startup.hStdOutput = child[1];
    startup.hStdError = child[2];
    PROCESS_INFORMATION info{};
    const std::wstring cwd = o.cwd.wstring();
    s.start = clock_type::now();
    // Started suspended so that it is in the job before it runs its first instruction; nothing it
    // starts can then come before the job. The command line is passed as a writable buffer because
    // CreateProcessW may modify it.
    if (!::CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE,
                          CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW, env_block.data(),
                          cwd.empty() ? nullptr : cwd.c_str(), &startup, &info)) {
        ::CloseHandle(s.job);
        for (HANDLE h : ours)
            if (h != nullptr) ::CloseHandle(h);
        fail("CreateProcessW");
    }
    ::AssignProcessToJobObject(s.job, info.hProcess);
    leftovers().add_group(reinterpret_cast<std::intptr_t>(s.job));
    ::ResumeThread(info.hThread);
    ::CloseHandle(info.hThread);
    s.process = info.hProcess;
    // While the test kept its copies of the write ends, the readers would never see the pipes
    // close.
    for (HANDLE h : to_close) ::CloseHandle(h);

    for (int stream = 1; stream <= 2; ++stream) {
        if (ours[stream] == nullptr) continue;
        ++s.open_readers;
        s.threads.emplace_back([&s, h = ours[stream], is_out = stream == 1] { s.read_into(h, is_out); });
    }
    if (ours[0] != nullptr) {
        // A thread of its own, since WriteFile blocks when the pipe is full and the program may be
        // writing output before it reads on. It has its own copy of the input, and closing the
        // handle gives the program end of file.
        s.threads.emplace_back([h = ours[0], input = *o.input] {
            std::size_t done = 0;
            DWORD n = 0;
            while (done < input.size() &&
                   ::WriteFile(h, input.data() + done,
                               static_cast<DWORD>(std::min<std::size_t>(input.size() - done, 65536)), &n, nullptr))
                done += n;
            ::CloseHandle(h);
        });
    }
}

// The reaped test comes first because finish() has closed the process handle.
bool Process::running() { return !state_->reaped && ::WaitForSingleObject(state_->process, 0) == WAIT_TIMEOUT; }

std::optional<Outcome> Process::wait_for(std::chrono::milliseconds limit) {
    State& s = *state_;
    if (s.reaped) return s.outcome;
    // One deadline for both waits: time spent waiting for the program is taken from what is left
    // for the readers.
    const auto deadline = clock_type::now() + limit;
    if (::WaitForSingleObject(s.process, static_cast<DWORD>(std::max<long long>(limit.count(), 0))) != WAIT_OBJECT_0)
        return std::nullopt;
    if (s.options.until_output_closes) {
        std::unique_lock guard(s.lock);
        if (!s.readers_done.wait_until(guard, deadline, [&] { return s.open_readers == 0; })) return std::nullopt;
    }
    return s.finish();
}

Outcome Process::kill() { return state_->finish(); }

std::string Process::output() {
    const std::lock_guard guard(state_->lock);
    return state_->outcome.out;
}

Outcome run_shell(const std::string& line, const RunOptions& options) {
    return run_program({"\x01shell", line}, options);
}

fs::path this_program_dir() {
    std::wstring buf(32768, L'\0');
    const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    buf.resize(n);
    return fs::path(buf).parent_path();
}

std::optional<fs::path> find_on_path(const std::string& program) {
    std::wstring buf(32768, L'\0');
    const DWORD n =
        ::SearchPathW(nullptr, wide(program).c_str(), L".exe", static_cast<DWORD>(buf.size()), buf.data(), nullptr);
    // 0 means not found; a result as large as the buffer is the size that would have been needed,
    // and then the buffer holds no path.
    if (n == 0 || n >= buf.size()) return std::nullopt;
    buf.resize(n);
    return fs::path(buf);
}

#endif

// --- Shared by both forms ----------------------------------------------------------------------

Process::Process(const std::vector<std::string>& argv, const RunOptions& options) : state_(std::make_unique<State>()) {
    if (argv.empty()) throw TestRunError("no program to start");
    // Options and name are stored before the start, which reads the one and puts the other into
    // its errors. If the start throws, the destructor does not run, as the object was never
    // complete.
    state_->options = options;
    state_->name = describe(argv);
    state_->start_program(argv);
}

Process::~Process() {
    // A Process that goes out of scope ends its program, so a test that fails half-way leaves none
    // running.
    if (state_ && !state_->reaped) state_->finish();
}

Outcome Process::wait() {
    // The limit counts from the start and not from this call: with 20 seconds allowed and 5
    // already gone, 15 are left. Past the limit the wait is 0, which still recognises a program
    // that has ended.
    const auto spent = clock_type::now() - state_->start;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(state_->options.time_limit - spent);
    if (std::optional<Outcome> o = wait_for(std::max(left, std::chrono::milliseconds(0)))) return *o;
    // Set before kill(), which returns a copy of the outcome.
    state_->outcome.timed_out = true;
    return kill();
}

}  // namespace testing_support
