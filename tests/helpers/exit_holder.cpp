// A dev server whose end lingers, the way a leader stuck in the kernel outlives SIGKILL for a while:
//   exit_holder <seconds>
// It ignores SIGTERM and has a tracer outside its family and its group (a grandchild in a session of its
// own) stop it at its exit (PTRACE_O_TRACEEXIT) and let it go on only after <seconds>. Once traced it
// prints "held <tracer pid>"; when tracing is refused it prints "untraced: <reason>" and exits with 77.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void pauseFor(double seconds) {
    timespec left{static_cast<time_t>(seconds), static_cast<long>((seconds - static_cast<time_t>(seconds)) * 1e9)};
    while (nanosleep(&left, &left) < 0 && errno == EINTR) {
    }
}

// What the tracer tells the leader, in one write.
struct Answer {
    pid_t tracer = -1;
    int error = 0;  // 0 once tracing, else the errno of the refusal
};

// Runs in the tracer: holds `leader` at its exit for `hold` seconds, passing every other stop on.
[[noreturn]] void trace(pid_t leader, double hold, int report) {
    Answer answer{getpid(), 0};
    if (ptrace(PTRACE_SEIZE, leader, nullptr, reinterpret_cast<void*>(PTRACE_O_TRACEEXIT)) < 0) answer.error = errno;
    (void)!write(report, &answer, sizeof answer);
    if (answer.error != 0) _exit(1);
    close(report);
    for (;;) {
        int status = 0;
        pid_t got = waitpid(leader, &status, __WALL);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 || !WIFSTOPPED(status)) _exit(0);
        int event = status >> 16;
        if (event == PTRACE_EVENT_EXIT) {
            pauseFor(hold);
            ptrace(PTRACE_DETACH, leader, nullptr, nullptr);
            _exit(0);
        }
        // A signal on its way in goes on (SIGTERM is ignored there); event stops resume without one.
        long signal = event == 0 ? WSTOPSIG(status) : 0;
        ptrace(PTRACE_CONT, leader, nullptr, reinterpret_cast<void*>(signal));
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: exit_holder <seconds>\n");
        return 2;
    }
    double hold = std::atof(argv[1]);
    signal(SIGTERM, SIG_IGN);
    // Where a security module limits tracing to descendants, let any process trace this one.
    prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);

    int report[2];
    if (pipe(report) < 0) return 1;
    pid_t leader = getpid();
    pid_t middle = fork();
    if (middle < 0) return 1;
    if (middle == 0) {
        setsid();
        pid_t tracer = fork();
        if (tracer == 0) {
            int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
            close(report[0]);
            trace(leader, hold, report[1]);
        }
        _exit(tracer < 0 ? 1 : 0);
    }
    close(report[1]);
    while (waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
    }
    Answer answer;
    ssize_t got;
    while ((got = read(report[0], &answer, sizeof answer)) < 0 && errno == EINTR) {
    }
    if (got != sizeof answer) {
        std::printf("untraced: the tracer did not answer\n");
        return 77;
    }
    if (answer.error != 0) {
        std::printf("untraced: %s\n", std::strerror(answer.error));
        return 77;
    }
    close(report[0]);
    std::printf("held %d\n", static_cast<int>(answer.tracer));
    std::fflush(stdout);
    for (;;) pause();
}
