// A process whose main thread has ended while another of its threads runs on, for the process tests:
//   leaderless_process [--fork]
// With --fork it first starts a child that waits to be ended. Once only the second thread is left it
// prints the child's pid (or 0) and a line end on standard output, then waits to be ended by a signal.
// On Linux such a process reads as a zombie in /proc/<pid>/stat although it still runs.

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

pid_t child = 0;
pthread_t mainThread;

void* runOn(void*) {
    // Once the main thread is gone, its thread id can be joined: then the process reads as described.
    pthread_join(mainThread, nullptr);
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
    mainThread = pthread_self();
    pthread_t other;
    if (pthread_create(&other, nullptr, runOn, nullptr) != 0) return 1;
    pthread_exit(nullptr);
}
