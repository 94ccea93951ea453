#pragma once
// Cases run in a child process with less than the test has: as another user, or with a kernel call refused.

#include <functional>

namespace orvek::testing {

// Runs `cases` in a forked child and gives the number that went wrong (the child's exit status), -1 when the
// child did not get to run them or did not end by itself. With `refusal` other than 0 the child's kernel
// answers openat2 with that error, as container filters that predate the call do; with `asNobody` a child of
// root runs them as the user nobody (65534), so that permissions hold for it. Call it with no other thread
// running: the child starts with only the caller's.
int wrongInChild(int refusal, bool asNobody, const std::function<int()>& cases);

}  // namespace orvek::testing
