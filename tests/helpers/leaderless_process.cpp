// A process whose main thread has ended while another of its threads runs on, for the process tests:
//   leaderless_process [--fork]
// With --fork it first starts a child that waits to be ended. Once only the second thread is left it
// prints the child's pid (or 0) and a line end on standard output, then waits to be ended by a signal.
// On Linux such a process reads as a zombie in /proc/<pid>/stat although it still runs.

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

pid_t child = 0;

// The process's state as its stat line shows it (the main thread's); '?' when it cannot be read.
char state() {
    char text[512];
    const int fd = ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return '?';
    const ssize_t got = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (got <= 0) return '?';
    text[got] = '\0';
    const char* close = std::strrchr(text, ')');
    return close != nullptr && close[1] == ' ' ? close[2] : '?';
}

void* runOn(void*) {
    // Waits for the main thread to be gone (joining it is not what every runtime allows).
    while (state() != 'Z') {
        const timespec pause{0, 1000000};
        ::nanosleep(&pause, nullptr);
    }
    std::printf("%d\n", int(child));
    std::fflush(stdout);
    for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--fork") == 0) {
        child = ::fork();
        if (child < 0) return 1;
        if (child == 0) {
            for (;;) ::pause();
        }
    }
    pthread_t other;
    if (pthread_create(&other, nullptr, runOn, nullptr) != 0) return 1;
    pthread_exit(nullptr);
}
