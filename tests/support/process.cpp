#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

extern char** environ;

child_t::child_t(const command_t& command) { start(&command, nullptr, command.seconds); }

child_t::child_t(void (*body)(), int seconds) { start(nullptr, body, seconds); }

child_t::~child_t() {
    if (m_pid > 0 && !m_ended) {
        kill(-m_pid, SIGKILL);
        int w = 0;
        waitpid(m_pid, &w, 0);
    }
    for (int fd : m_fds)
        if (fd >= 0) close(fd);
}

void child_t::start(const command_t* command, void (*body)(), int seconds) {
    m_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    m_ended = true;  // until it has started
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        return;
    }
    // Everything the child needs is made before the fork: between fork and
    // exec only what is safe in a process with other threads may run.
    std::vector<std::string> envtext;
    std::vector<char*> argv, envp;
    if (command) {
        for (const std::string& a : command->argv) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        // The first of two entries of one key is the one a program reads.
        envtext = command->env;
        for (char** e = environ; *e; e++) envtext.push_back(*e);
        for (std::string& e : envtext) envp.push_back(e.data());
        envp.push_back(nullptr);
    }
    fflush(nullptr);
    m_pid = fork();
    if (m_pid == 0) {
        setpgid(0, 0);  // its own group, so that the time limit ends what it started too
        if (command && command->output == command_t::CLOSED)
            close(1);
        else
            dup2(out[1], 1);
        dup2(err[1], 2);
        if (command && command->filesize) {
            signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{command->filesize, command->filesize};
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        if (command && command->addressspace) {
            const rlimit limit{command->addressspace, command->addressspace};
            setrlimit(RLIMIT_AS, &limit);
        }
        if (!command) {
            body();
            _exit(99);  // body was to end the process
        }
        if (!command->folder.empty() && chdir(command->folder.c_str()) != 0) _exit(126);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    if (m_pid > 0) setpgid(m_pid, m_pid);  // as the child does, whichever runs first
    close(out[1]);
    close(err[1]);
    if (command && command->output == command_t::BROKEN) {
        close(out[0]);
        out[0] = -1;
    }
    m_fds[0] = out[0];
    m_fds[1] = err[0];
    m_ended = m_pid < 0;
}

// Reads whatever the child has written, waiting up to timeoutms for some.
void child_t::pump(int timeoutms) {
    pollfd p[2];
    int n = 0;
    for (int fd : m_fds)
        if (fd >= 0) p[n++] = {fd, POLLIN, 0};
    if (n == 0 || poll(p, nfds_t(n), timeoutms) <= 0) return;
    for (int i = 0; i < n; i++) {
        if (!p[i].revents) continue;
        char buf[4096];
        const ssize_t got = read(p[i].fd, buf, sizeof buf);
        const int which = p[i].fd == m_fds[0] ? 0 : 1;
        if (got > 0) {
            (which == 0 ? m_run.out : m_run.err).append(buf, size_t(got));
        } else if (got == 0 || errno != EINTR) {
            close(m_fds[which]);
            m_fds[which] = -1;
        }
    }
}

void child_t::finish(int waitstatus) {
    m_ended = true;
    m_run.status = WIFEXITED(waitstatus) ? WEXITSTATUS(waitstatus) : -1;
    m_run.signal = WIFSIGNALED(waitstatus) ? WTERMSIG(waitstatus) : 0;
}

bool child_t::running() {
    if (m_ended) return false;
    pump(0);
    int w = 0;
    if (waitpid(m_pid, &w, WNOHANG) == m_pid) finish(w);
    return !m_ended;
}

run_t child_t::wait() {
    using clock = std::chrono::steady_clock;
    // Until both streams end: the child has exited (or handed them on).
    while ((m_fds[0] >= 0 || m_fds[1] >= 0) && clock::now() < m_deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(m_deadline - clock::now());
        pump(int(std::min<long long>(left.count() + 1, 1000)));
    }
    if (!m_ended) {
        int w = 0;
        bool reaped = waitpid(m_pid, &w, WNOHANG) == m_pid;
        while (!reaped && clock::now() < m_deadline) {
            usleep(10000);
            reaped = waitpid(m_pid, &w, WNOHANG) == m_pid;
        }
        if (!reaped) {
            kill(-m_pid, SIGKILL);
            m_run.timedout = true;
            waitpid(m_pid, &w, 0);
        }
        finish(w);
    }
    // What it wrote last; a stream that something it started still holds
    // open is given up after a while.
    const auto drained = clock::now() + std::chrono::seconds(5);
    while ((m_fds[0] >= 0 || m_fds[1] >= 0) && clock::now() < drained) pump(100);
    m_run.output = m_run.out + m_run.err;
    return m_run;
}

run_t runcommand(const command_t& command) { return child_t(command).wait(); }

command_t ombrelcommand(const std::vector<std::string>& args, const std::string& folder) {
    command_t c;
    c.argv.push_back(OMBREL_EXE);
    c.argv.insert(c.argv.end(), args.begin(), args.end());
    c.folder = folder;
    return c;
}

run_t runombrel(const std::vector<std::string>& args, const std::string& folder) {
    return runcommand(ombrelcommand(args, folder));
}

run_t runchild(void (*body)(), int seconds) { return child_t(body, seconds).wait(); }

int occurrences(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}
