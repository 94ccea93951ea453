/*
 * Forks, restricts the child alone, runs the cases there and hands back its exit status. The
 * filter cannot be lifted once installed, so the calling process must stay out of it.
 */
#include "tests/support/restricted_child.hpp"

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <iterator>

namespace orvek::testing {

int wrongInChild(int refusal, bool asNobody, const std::function<int()>& cases) {
    const pid_t child = ::fork();
    if (child == 0) {
        // The group changes first, because after setuid the process may no longer change it. A
        // failure exits with 102, which the caller receives as the result.
        if (asNobody && ::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(102);
        if (refusal != 0) {
            // A match on openat2 falls through to the errno return; other call numbers skip one
            // instruction, to the allow.
            sock_filter filter[] = {
                BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
                BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
                BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(refusal) & SECCOMP_RET_DATA)),
                BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            };
            sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
            // The kernel refuses a filter from an unprivileged process, such as one just switched
            // to 65534, unless no-new-privileges is set first.
            if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
                ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
                ::_exit(100);
        }
        ::_exit(cases());
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    // An exit status keeps only the low 8 bits, so cases returning 256 would read as 0.
    return WEXITSTATUS(status);
}

}  // namespace orvek::testing
