// A program run as a child process with its output on pipes, for the tests
// that run the programs, the examples and the relay end to end. Output is
// read only while a Wait call runs, each wait is bounded by its limit (a
// poll with a deadline, never a fixed sleep), and a child still running
// when the object goes is killed, so a failed test cannot leave a program
// holding a port.
#ifndef KIVO_TEST_CHILD_PROCESS_H
#define KIVO_TEST_CHILD_PROCESS_H

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace KivoTest {

struct ChildOptions {
    bool input = false;       // a pipe to its standard input (Write); /dev/null otherwise
    bool mergeErrors = false; // its standard error into the output; a pipe of its own otherwise
    std::vector<std::string> environment; // NAME=value entries; empty: this process's own
};

class ChildProcess {
public:
    using Clock = std::chrono::steady_clock;

    // arguments[0] is the program's path.
    explicit ChildProcess(std::vector<std::string> arguments, const ChildOptions& options = {}) {
        std::vector<char*> argv;
        for (std::string& argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        std::vector<std::string> environment = options.environment;
        std::vector<char*> envp;
        for (std::string& entry : environment)
            envp.push_back(entry.data());
        envp.push_back(nullptr);

        int in[2] = {-1, -1};
        int out[2] = {-1, -1};
        int err[2] = {-1, -1};
        bool piped = pipe2(out, O_CLOEXEC) == 0;
        piped = piped && (!options.input || pipe2(in, O_CLOEXEC) == 0);
        piped = piped && (options.mergeErrors || pipe2(err, O_CLOEXEC) == 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (options.input)
            posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        else
            posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, options.mergeErrors ? out[1] : err[1], 2);
        started_ = Clock::now();
        pid_t pid = -1;
        if (piped && posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(),
                                 options.environment.empty() ? environ : envp.data()) != 0)
            pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        for (int fd : {in[0], out[1], err[1]})
            if (fd >= 0)
                close(fd);
        input_ = in[1];
        out_ = out[0];
        err_ = err[0];
        if (pid <= 0) {
            Close();
            return;
        }
        pid_ = pid;
        exitWatch_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    }

    ~ChildProcess() {
        CloseInput();
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status_, 0);
        }
        Close();
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return pid_ > 0; }
    bool exited() const { return reaped_; }
    // Complete lines of its standard output, and everything it wrote there
    // (with the standard error when merged), in order.
    const std::vector<std::string>& lines() const { return lines_; }
    const std::string& output() const { return output_; }
    const std::string& errorText() const { return errorText_; }

    // How long after the start the given output line was complete.
    Clock::duration LineTime(size_t index) const { return lineTimes_.at(index) - started_; }

    // The exit code, or -1 when the process has not ended by itself.
    int ExitCode() const { return reaped_ && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1; }
    int TermSignal() const { return reaped_ && WIFSIGNALED(status_) ? WTERMSIG(status_) : 0; }

    void Signal(int signal) const {
        if (pid_ > 0 && !reaped_)
            kill(pid_, signal);
    }

    // A line on its standard input; false when it is not taking any.
    bool Write(const std::string& line) {
        std::string text = line + "\n";
        return input_ >= 0 && write(input_, text.data(), text.size()) == ssize_t(text.size());
    }
    void CloseInput() {
        if (input_ >= 0)
            close(std::exchange(input_, -1));
    }

    // Reads output until `done` holds; false when the time is up first or the
    // process is gone without it. `everyRound` runs at least every 100 ms.
    bool WaitUntil(const std::function<bool()>& done, Clock::duration limit,
                   const std::function<void()>& everyRound = {}) {
        const Clock::time_point deadline = Clock::now() + limit;
        while (!done()) {
            if (Finished() || Clock::now() >= deadline)
                return done();
            Pump(std::min(deadline, Clock::now() + Clock::duration(std::chrono::milliseconds(100))));
            if (everyRound)
                everyRound();
        }
        return true;
    }

    bool WaitForLines(size_t count, Clock::duration limit, const std::function<void()>& everyRound = {}) {
        return WaitUntil([&] { return lines_.size() >= count; }, limit, everyRound);
    }

    // The text anywhere in the output so far, in any order with the rest.
    bool WaitForText(const std::string& text, Clock::duration limit) {
        return WaitUntil([&] { return output_.find(text) != std::string::npos; }, limit);
    }

    // Until both streams are closed and the process is reaped.
    bool WaitForExit(Clock::duration limit) {
        return WaitUntil([&] { return Finished(); }, limit);
    }

    // Everything seen so far, for failure messages.
    std::string Transcript() const {
        std::string text = "--- standard output:\n";
        for (const std::string& line : lines_)
            text += line + "\n";
        if (!partial_.empty())
            text += partial_ + "(no line end)\n";
        text += "--- standard error:\n" + errorText_ + "--- ";
        if (!started())
            text += "not started";
        else if (!reaped_)
            text += "still running";
        else if (TermSignal() != 0)
            text += "ended by signal " + std::to_string(TermSignal());
        else
            text += "exit status " + std::to_string(ExitCode());
        return text;
    }

private:
    bool Finished() const { return pid_ <= 0 || (out_ < 0 && err_ < 0 && reaped_); }

    void Close() {
        for (int* fd : {&input_, &out_, &err_, &exitWatch_})
            if (*fd >= 0)
                close(std::exchange(*fd, -1));
    }

    // One poll for output or the end of the process, up to `until`.
    void Pump(Clock::time_point until) {
        pollfd entries[3];
        nfds_t count = 0;
        for (int fd : {out_, err_})
            if (fd >= 0)
                entries[count++] = pollfd{fd, POLLIN, 0};
        const bool watchExit = pid_ > 0 && !reaped_ && exitWatch_ >= 0;
        if (watchExit)
            entries[count++] = pollfd{exitWatch_, POLLIN, 0};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        int timeout = static_cast<int>(std::clamp<long long>(left, 0, 100));
        if (pid_ > 0 && !reaped_ && exitWatch_ < 0)
            timeout = std::min(timeout, 10); // no exit notice: look again soon
        poll(entries, count, timeout);
        for (nfds_t i = 0; i < count; ++i) {
            if (entries[i].revents == 0)
                continue;
            if (entries[i].fd == out_)
                ReadFrom(&out_, true);
            else if (entries[i].fd == err_)
                ReadFrom(&err_, false);
        }
        if (pid_ > 0 && !reaped_ && waitpid(pid_, &status_, WNOHANG) == pid_)
            reaped_ = true;
    }

    void ReadFrom(int* fd, bool isOutput) {
        char buffer[4096];
        ssize_t got = read(*fd, buffer, sizeof buffer);
        if (got <= 0) {
            if (got == 0 || errno != EINTR)
                close(std::exchange(*fd, -1));
            return;
        }
        if (!isOutput) {
            errorText_.append(buffer, static_cast<size_t>(got));
            return;
        }
        output_.append(buffer, static_cast<size_t>(got));
        partial_.append(buffer, static_cast<size_t>(got));
        for (size_t end; (end = partial_.find('\n')) != std::string::npos;) {
            lines_.push_back(partial_.substr(0, end));
            lineTimes_.push_back(Clock::now());
            partial_.erase(0, end + 1);
        }
    }

    pid_t pid_ = -1;
    int input_ = -1;
    int out_ = -1;
    int err_ = -1;
    int exitWatch_ = -1;
    int status_ = 0;
    bool reaped_ = false;
    Clock::time_point started_{};
    std::vector<std::string> lines_;
    std::vector<Clock::time_point> lineTimes_;
    std::string output_;
    std::string partial_;
    std::string errorText_;
};

} // namespace KivoTest

#endif
