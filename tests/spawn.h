// SPDX-License-Identifier: GPL-2.0-or-later
// Running the built program without a shell, as a user or a script does: an argument vector
// of any bytes, a working directory, standard output wherever the test wants it, signals at
// given times, and a time limit after which the whole process group is killed, so that no
// test ever hangs.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace spawn {

struct Signal {
    double at_seconds = 0;  // after the start; sent only while the program still runs
    int sig = SIGINT;
};

struct Options {
    std::string cwd = ".";
    int stdout_fd = -1;            // -1: /dev/null
    std::string stdout_path;       // opened for writing when set (e.g. /dev/full)
    std::vector<Signal> signals;
    double timeout_seconds = 20;
    long address_space_bytes = 0;  // 0: no limit
    std::vector<std::string> env;  // NAME=VALUE added to the environment
};

struct Outcome {
    int exit_code = -1;   // the exit status, or 128 + the signal that killed it
    bool killed = false;  // by a signal, not by exit()
    bool timed_out = false;
    std::string err;      // standard error
    double seconds = 0;
};

inline Outcome run(const std::vector<std::string>& argv, const Options& o) {
    Outcome out;
    int err_pipe[2];
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) return out;
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        if (::chdir(o.cwd.c_str()) != 0) ::_exit(126);
        int fd = o.stdout_fd;
        if (!o.stdout_path.empty()) fd = ::open(o.stdout_path.c_str(), O_WRONLY);
        if (fd < 0) fd = ::open("/dev/null", O_WRONLY);
        ::dup2(fd, 1);
        ::dup2(err_pipe[1], 2);
        if (o.address_space_bytes > 0) {
            const rlimit limit{static_cast<rlim_t>(o.address_space_bytes), static_cast<rlim_t>(o.address_space_bytes)};
            ::setrlimit(RLIMIT_AS, &limit);
        }
        for (const std::string& e : o.env) ::putenv(const_cast<char*>(e.c_str()));
        // The test's own blocked or ignored signals must not carry over.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int s = 1; s < NSIG; ++s) ::signal(s, SIG_DFL);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(err_pipe[1]);
    if (pid < 0) {
        ::close(err_pipe[0]);
        return out;
    }
    std::size_t next_signal = 0;
    bool open = true;
    int status = 0;
    for (;;) {
        const double now = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // Ended, but not reaped yet: until it is, its number (and so its process group's)
        // cannot go to another process, and the group can be killed safely below.
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) {
            out.seconds = now;
            break;
        }
        if (now > o.timeout_seconds) {
            out.timed_out = true;
            ::kill(-pid, SIGKILL);
            out.seconds = now;
            break;
        }
        while (next_signal < o.signals.size() && o.signals[next_signal].at_seconds <= now)
            ::kill(pid, o.signals[next_signal++].sig);
        if (open) {
            pollfd p{err_pipe[0], POLLIN, 0};
            if (::poll(&p, 1, 10) > 0) {
                char buf[4096];
                const ssize_t n = ::read(err_pipe[0], buf, sizeof buf);
                if (n > 0) out.err.append(buf, static_cast<std::size_t>(n));
                else open = false;
            }
        } else {
            ::usleep(10000);
        }
    }
    // What is left in the pipe (a child of the program may still hold it: do not wait).
    ::fcntl(err_pipe[0], F_SETFL, O_NONBLOCK);
    char buf[4096];
    for (ssize_t n; (n = ::read(err_pipe[0], buf, sizeof buf)) > 0;) out.err.append(buf, static_cast<std::size_t>(n));
    ::close(err_pipe[0]);
    ::kill(-pid, SIGKILL);  // nothing of it (an encoder it started) may outlive the test
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status)) {
        out.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        out.killed = true;
        out.exit_code = 128 + WTERMSIG(status);
    }
    return out;
}

}  // namespace spawn
