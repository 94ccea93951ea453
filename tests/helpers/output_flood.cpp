// A dev server that only floods its standard output, for the runner's benchmark:
//   output_flood <lines file> <rounds> [<term file>]
// writes the file's bytes `rounds` times (0: until ended) and exits with 0. With a term file, SIGTERM
// writes the moment it arrived there (the monotonic clock, in nanoseconds) before the program exits.

#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

int termFd = -1;

void onTerm(int) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    char text[32];
    long long nanoseconds = static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
    int length = 0;
    char digits[24];
    do {
        digits[length++] = static_cast<char>('0' + nanoseconds % 10);
        nanoseconds /= 10;
    } while (nanoseconds > 0);
    for (int i = 0; i < length; ++i) text[i] = digits[length - 1 - i];
    if (write(termFd, text, static_cast<size_t>(length)) < 0) _exit(2);
    _exit(0);
}

bool writeAll(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(STDOUT_FILENO, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: output_flood <lines file> <rounds> [<term file>]\n");
        return 2;
    }
    std::string bytes;
    if (FILE* file = std::fopen(argv[1], "rb")) {
        char buffer[65536];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) bytes.append(buffer, n);
        std::fclose(file);
    } else {
        return 2;
    }
    if (argc > 3) {
        termFd = open(argv[3], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (termFd < 0) return 2;
        struct sigaction action {};
        action.sa_handler = onTerm;
        sigaction(SIGTERM, &action, nullptr);
    }
    long rounds = std::strtol(argv[2], nullptr, 10);
    for (long round = 0; rounds == 0 || round < rounds; ++round) {
        if (!writeAll(bytes)) return 1;
    }
    return 0;
}
