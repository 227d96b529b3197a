// process.h - running the host or another program as a child process, with
// its standard output and standard error apart, a time limit and, for the
// tests of how a run ends, limits and a closed or broken standard output.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

// How a child ended and what it wrote.
struct run_t {
    int status = -1;        // the exit status; -1 when it did not exit by itself
    int signal = 0;         // the signal that ended it, when one did
    bool timedout = false;  // ended by the time limit
    std::string out, err;   // standard output, standard error
    std::string output;     // both (standard output first), for words that may be on either
};

struct command_t {
    std::vector<std::string> argv;  // argv[0] is the program's path
    std::string folder;             // where it runs; empty: where the test runs
    std::vector<std::string> env;   // "KEY=VALUE" on top of this process's environment
    int seconds = 60;               // then it is killed, and the run fails
    // Its standard output: a pipe read to the end, closed before it starts,
    // or a pipe whose reader is gone before it writes.
    enum output_t { PIPED, CLOSED, BROKEN } output = PIPED;
    rlim_t filesize = 0;      // when not 0, RLIMIT_FSIZE, SIGXFSZ ignored: a write past it fails with EFBIG
    rlim_t addressspace = 0;  // when not 0, RLIMIT_AS
};

// A child started and not waited for yet, for a test that watches it run.
// A child still running when the object goes is killed.
class child_t {
  public:
    explicit child_t(const command_t& command);
    // Runs body in a forked copy of this process; body is to end it.
    child_t(void (*body)(), int seconds);
    ~child_t();
    child_t(const child_t&) = delete;
    child_t& operator=(const child_t&) = delete;

    bool started() const { return m_pid > 0; }
    pid_t pid() const { return m_pid; }
    // Reads what it wrote so far; false once it has ended.
    bool running();
    // Reads to the end and waits for it, killing it when its time is up.
    run_t wait();

  private:
    void start(const command_t* command, void (*body)(), int seconds);
    void pump(int timeoutms);
    void finish(int waitstatus);

    pid_t m_pid = -1;
    int m_fds[2] = {-1, -1};  // the read ends of its standard output and error
    bool m_ended = false;
    std::chrono::steady_clock::time_point m_deadline;
    run_t m_run;
};

run_t runcommand(const command_t& command);
// The command line (build/ombrel) with args, run in folder (empty: here).
run_t runombrel(const std::vector<std::string>& args, const std::string& folder = "");
command_t ombrelcommand(const std::vector<std::string>& args, const std::string& folder = "");
// body in a forked copy of this process (see child_t).
run_t runchild(void (*body)(), int seconds = 60);

// How often `what` stands in `text`: for a message that is to be said once,
// or once a frame.
int occurrences(const std::string& text, const std::string& what);
