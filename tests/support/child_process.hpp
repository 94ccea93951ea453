#pragma once
// A program under test, run as a child process with pipes on its standard input, output and error.
// Standard error is drained by a thread of its own so the child never blocks on it.

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvek::testing {

class ChildProcess {
   public:
    struct Options {
        std::vector<std::string> argv{};                // argv[0] is the program's path
        std::map<std::string, std::string> environment{};  // added to (or, with clearEnvironment, replacing) ours
        bool clearEnvironment = false;
        std::vector<std::string> unsetVariables{};      // removed from the inherited environment
        std::filesystem::path workingDirectory{};       // empty: ours
        bool closeStdout = false;                       // start with standard output already closed for reading
        bool nonBlockingStdout = false;                 // the child's standard output is in non-blocking mode
        double stdoutReadDelay = 0;                     // seconds before its standard output is first read
    };

    // Throws std::runtime_error when the child cannot be started.
    explicit ChildProcess(const Options& options);
    ~ChildProcess();  // closes the pipes, kills the child if it still runs, reaps it
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const;

    // Writes all bytes to the child's standard input; false once the pipe is closed or broken.
    bool write(std::string_view bytes);
    bool writeLine(std::string_view line) { return write(std::string(line) + "\n"); }
    void closeStdin();
    // Closes our end of the child's standard output (to test a program whose output went away).
    void closeStdout();

    // The next line of standard output without its newline; std::nullopt at the end of output or when the
    // deadline passes first (timedOut() tells which).
    std::optional<std::string> readLine(double timeoutSeconds = 30);
    bool timedOut() const;
    // Everything left on standard output until it ends.
    std::string readRemainingStdout(double timeoutSeconds = 30);

    // What the child wrote to standard error so far; waitForStderr blocks until the text holds `needle`.
    std::string stderrText() const;
    bool waitForStderr(std::string_view needle, double timeoutSeconds = 30) const;

    // The exit status: the exit code, or 128 + the signal number; std::nullopt on timeout.
    std::optional<int> wait(double timeoutSeconds = 30);
    void kill(int signal);

   private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace orvek::testing
