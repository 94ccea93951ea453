/*
 * Checks how ShellPath turns what a shell prints into an ordered list of folders, and how it
 * searches such a list for a program. Most tests write a small script into a temporary folder and
 * hand it over as the shell, with a time out in seconds, an environment and fallback folders, then
 * compare what resolve() returns. The number from queries() tells a fresh shell run from an answer
 * that was kept. One test goes through a helper program on a pseudo-terminal, where job control
 * comes into play.
 */
#include "project/devserver/shell_path.hpp"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.hpp"

namespace orvek::project {
namespace {

namespace fs = std::filesystem;

void writeFile(const fs::path& path, const std::string& text, fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
    fs::create_directories(path.parent_path());
    // The stream is a temporary, closed at the end of this statement. A script must not be open
    // for writing when it is run, or the system refuses to start it (ETXTBSY).
    std::ofstream(path, std::ios::binary) << text;
    fs::permissions(path, perms);
}

const fs::perms executable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec;

// A stand-in login shell: a script that gets the flags as $1 and the command as $2.
fs::path makeShell(const testing::TempDir& dir, const std::string& body) {
    const fs::path shell = dir / "shell";
    writeFile(shell, "#!/bin/sh\n" + body + "\n", executable);
    return shell;
}

std::vector<std::string> withFallbacks(std::vector<std::string> dirs) {
    for (const auto& folder : ShellPath::fallbackDirectories()) {
        if (std::find(dirs.begin(), dirs.end(), folder) == dirs.end()) dirs.push_back(folder);
    }
    return dirs;
}

// Runs a program the way a shell in a terminal does: as the leader of a new session whose controlling
// terminal is a fresh pseudo-terminal, in the foreground there. What it writes to standard output (a pipe)
// until that ends, and its wait status; none when it did not end within `seconds`.
std::optional<std::pair<std::string, int>> runOnATerminal(const std::vector<std::string>& argv,
                                                          const std::vector<std::string>& environment, double seconds) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char terminal[128];
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0 ||
        ::ptsname_r(master, terminal, sizeof terminal) != 0) {
        ADD_FAILURE() << "no pseudo-terminal";
        return std::nullopt;
    }
    // Both ends close at execve, but the copy dup2 makes on descriptor 1 does not inherit that
    // flag and stays open. The parent closes its write end after the fork; otherwise the read
    // below would not report end of file.
    int output[2];
    if (::pipe2(output, O_CLOEXEC) != 0) return std::nullopt;
    // The arrays point into the strings of argv and environment and end with the null entry execve
    // needs. They are filled before the fork because allocating memory in the child of a threaded
    // process may deadlock.
    std::vector<char*> args, env;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    for (const std::string& entry : environment) env.push_back(const_cast<char*>(entry.c_str()));
    args.push_back(nullptr);
    env.push_back(nullptr);

    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only calls that are safe after fork: a new session, the terminal as its controlling one.
        const int tty = ::setsid() < 0 ? -1 : ::open(terminal, O_RDWR);
        // TIOCSCTTY needs a session leader without a controlling terminal, which setsid has just
        // made of the child. _exit leaves without flushing the stream buffers copied from the test
        // process, which could print its output twice.
        if (tty < 0 || ::ioctl(tty, TIOCSCTTY, 0) != 0) ::_exit(120);
        ::dup2(tty, 0);
        ::dup2(output[1], 1);
        ::dup2(tty, 2);
        ::execve(args[0], args.data(), env.data());
        ::_exit(127);
    }
    ::close(output[1]);
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    bool ended = false;
    while (!ended && std::chrono::steady_clock::now() < deadline) {
        // Whatever reaches the terminal is drained, so that nothing blocks on writing to it.
        pollfd entries[2] = {{output[0], POLLIN, 0}, {master, POLLIN, 0}};
        if (::poll(entries, 2, 100) <= 0) continue;
        char chunk[4096];
        if (entries[1].revents & POLLIN) (void)!::read(master, chunk, sizeof chunk);
        // When the last writer is gone and nothing is left to read, Linux reports POLLHUP without
        // POLLIN. Testing for both lets read return 0, which is what ends the loop.
        if (entries[0].revents & (POLLIN | POLLHUP)) {
            const ssize_t got = ::read(output[0], chunk, sizeof chunk);
            if (got > 0) text.append(chunk, std::size_t(got));
            if (got == 0) ended = true;
        }
    }
    ::close(output[0]);
    int status = 0;
    if (!ended) ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    ::close(master);
    if (!ended) return std::nullopt;
    return std::pair{text, status};
}

// Started from a terminal, the program's questions to the shell run where the terminal's job control
// cannot stop them: an interactive shell would otherwise stop itself as a background job and give nothing.
TEST(ShellPathTest, AnInteractiveShellAnswersWhenTheProgramHasATerminal) {
    if (!fs::exists("/bin/bash")) GTEST_SKIP() << "no bash";
    testing::TempDir home;
    const std::string marker = (home / "interactive/bin").string();
    // Bash puts an i in $- when it is interactive, so the marker folder gets into PATH for that
    // kind of run alone. HOME points here, which makes a login bash read this profile.
    writeFile(home / ".bash_profile", "case $- in *i*) PATH=\"" + marker + ":$PATH\" ;; esac\n");
    const double timeout = 10;
    const auto result = runOnATerminal(
        {std::string(ORVEK_HELPER_DIR) + "/shell_path_query", "/bin/bash", std::to_string(timeout), "absent-tool"},
        {"HOME=" + home.path().string(), "PATH=/usr/bin:/bin"}, 4 * timeout);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->second, 0);
    // The interactive answer comes first (the system's profile sets the rest); both shells ran.
    EXPECT_TRUE(result->first.starts_with(marker + ":") && result->first.ends_with("\n2\n")) << result->first;
}

TEST(ShellPathTest, RealBashLoginProfileThatPrintsNoise) {
    if (!fs::exists("/bin/bash")) GTEST_SKIP() << "no bash";
    testing::TempDir home;
    // The second line holds the marker with text before it, which would count as an answer on its
    // own; /decoy loses because the real answer is printed after the profile has run. The tools
    // folder stands twice in PATH to show that the repeat is dropped.
    writeFile(home / ".bash_profile",
              "echo 'Welcome back!'\n"
              "printf 'not the answer: __ORVEK_PATH__=/decoy\\n'\n"
              "export PATH=\"$HOME/tools/bin:/usr/bin:/bin:$HOME/tools/bin\"\n");
    ShellPath shellPath("/bin/bash", 10, {{"HOME", home.path().string()}, {"PATH", "/base/only"}}, {"/fallback"});
    const std::string tools = (home / "tools/bin").string();
    EXPECT_EQ(shellPath.resolve(std::nullopt), (std::vector<std::string>{tools, "/usr/bin", "/bin", "/fallback"}));
    EXPECT_EQ(shellPath.queries(), 1);
    // Both answers are kept: asking again runs nothing.
    EXPECT_EQ(shellPath.resolve(std::nullopt), (std::vector<std::string>{tools, "/usr/bin", "/bin", "/fallback"}));
    EXPECT_EQ(shellPath.queries(), 1);
}

TEST(ShellPathTest, ShellThatPrintsNothingFallsBackToTheBasePath) {
    testing::TempDir dir;
    // In /a::/b:/a: the empty parts and the second /a are dropped, which leaves /a and /b ahead of
    // the fallback folders.
    ShellPath shellPath(makeShell(dir, "exit 3").string(), 10, {{"PATH", "/a::/b:/a:"}},
                        ShellPath::fallbackDirectories());
    EXPECT_EQ(shellPath.resolve(std::nullopt), withFallbacks({"/a", "/b"}));
    EXPECT_EQ(shellPath.queries(), 1);

    // Without a PATH either, the fallback folders alone.
    ShellPath bare(makeShell(dir, "exit 0").string(), 10, {}, ShellPath::fallbackDirectories());
    EXPECT_EQ(bare.resolve(std::nullopt), ShellPath::fallbackDirectories());
    EXPECT_EQ(ShellPath::fallbackDirectories().size(), 7u);
    EXPECT_EQ(ShellPath::fallbackDirectories().front().find("~"), std::string::npos);
}

// What the shell printed, in bytes, and the folders it gives.
TEST(ShellPathTest, TheLastMarkedLineIsTheAnswer) {
    // Carriage return, U+2028 and U+2029 end a line as a line feed does, and blanks at the end of
    // an answer are trimmed. A marked but empty last line wins over an earlier full one and leaves
    // the base path, /base. A byte that is not valid UTF-8 becomes U+FFFD in place, so its folder
    // is kept.
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"__ORVEK_PATH__=/p\n", {"/p"}},
        {"banner\n__ORVEK_PATH__=/first\nmore noise\n  __ORVEK_PATH__=/last:/x \t\n", {"/last", "/x"}},
        {"__ORVEK_PATH__=/p\nprinted later by an exit trap\n", {"/p"}},
        {"noise\r__ORVEK_PATH__=/cr\r\n", {"/cr"}},
        {"x\xE2\x80\xA8__ORVEK_PATH__=/u2028\xE2\x80\xA9", {"/u2028"}},
        {"text before: __ORVEK_PATH__=/mid", {"/mid"}},
        {"__ORVEK_PATH__=/ok\n__ORVEK_PATH__=\n", {"/base"}},  // the last marked line is empty: no answer
        {"no marker at all\n", {"/base"}},
        {"__ORVEK_PATH__=/bad\xFF:/good\n", {"/bad\xEF\xBF\xBD", "/good"}},
    };
    for (const auto& [printed, expected] : cases) {
        testing::TempDir dir;
        // The text goes through a file and cat so that bytes such as \r and \xFF reach the output
        // unchanged, with no shell quoting in between. cat is given by its full path, as PATH is
        // just /base here.
        writeFile(dir / "out", printed);
        ShellPath shellPath(makeShell(dir, "/bin/cat '" + (dir / "out").string() + "'").string(), 10, {{"PATH", "/base"}}, {});
        EXPECT_EQ(shellPath.resolve(std::nullopt), expected) << printed;
    }
}

TEST(ShellPathTest, MissingToolAsksTheInteractiveShellOnce) {
    testing::TempDir dir;
    writeFile(dir / "ibin/mytool", "#!/bin/sh\n", executable);
    writeFile(dir / "login/bin/present", "#!/bin/sh\n", executable);
    const std::string login = (dir / "login/bin").string(), interactive = (dir / "ibin").string();
    // Each run leaves its flags and what its standard input is in a file.
    const std::string shell = makeShell(dir, "echo \"$1 $(/bin/readlink /proc/self/fd/0)\" >> '" + (dir / "runs").string() +
                                                 "'\n"
                                                 "case \"$1\" in\n"
                                                 "  -lc) printf '__ORVEK_PATH__=%s\\n' '" + login + "' ;;\n"
                                                 "  -ilc) printf '__ORVEK_PATH__=%s\\n' '" + interactive + ":" + login + "' ;;\n"
                                                 "esac")
                                  .string();
    auto runs = [&] {
        std::ifstream in(dir / "runs");
        return std::string(std::istreambuf_iterator<char>(in), {});
    };

    ShellPath shellPath(shell, 10, {}, {"/fallback"});
    // No tool, a tool found in the login folder, and a tool given as a path: none of these three
    // starts the interactive shell.
    EXPECT_EQ(shellPath.resolve(std::nullopt), (std::vector<std::string>{login, "/fallback"}));
    EXPECT_EQ(shellPath.resolve(std::string("present")), (std::vector<std::string>{login, "/fallback"}));
    EXPECT_EQ(shellPath.resolve(std::string("/usr/bin/absent")), (std::vector<std::string>{login, "/fallback"}));
    EXPECT_EQ(shellPath.queries(), 1);

    // mytool is in neither the login nor the fallback folder, so the -ilc run happens. Its folders
    // come first, the login folder it repeats is listed once, and the fallback stays last.
    EXPECT_EQ(shellPath.resolve(std::string("mytool")), (std::vector<std::string>{interactive, login, "/fallback"}));
    EXPECT_EQ(shellPath.queries(), 2);
    EXPECT_EQ(shellPath.resolve(std::string("othertool")), (std::vector<std::string>{interactive, login, "/fallback"}));
    EXPECT_EQ(shellPath.queries(), 2);
    EXPECT_EQ(runs(), "-lc /dev/null\n-ilc /dev/null\n");
}

// A shell that runs past its time out is killed; what it printed before still counts.
TEST(ShellPathTest, ShellPastItsTimeOut) {
    // exec lets sleep take over the script's own process, so killing that one process ends the
    // run. The second script prints its answer before the wait, and the kill must not lose it.
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"exec /bin/sleep 60", {"/base"}},
        {"printf '__ORVEK_PATH__=/early\\n'; exec /bin/sleep 60", {"/early"}},
    };
    for (const auto& [body, expected] : cases) {
        testing::TempDir dir;
        ShellPath shellPath(makeShell(dir, body).string(), 0.5, {{"PATH", "/base"}}, {});
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(shellPath.resolve(std::nullopt), expected) << body;
        // Far above the limit of 0.5 seconds to allow for a slow machine, and far below the 60
        // seconds the script would sleep if it were not killed.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8)) << body;
    }
}

TEST(ShellPathTest, CallersAtTheSameTimeShareOneRun) {
    testing::TempDir dir;
    ShellPath shellPath(makeShell(dir, "/bin/sleep 0.2; printf '__ORVEK_PATH__=/one\\n'").string(), 10, {}, {});
    // Sized before the threads start and not resized, so each thread can write its own element by
    // reference without a lock; the joins come before the first read.
    std::vector<std::vector<std::string>> answers(4);
    std::vector<std::thread> callers;
    for (auto& answer : answers) callers.emplace_back([&] { answer = shellPath.resolve(std::nullopt); });
    for (auto& caller : callers) caller.join();
    for (const auto& answer : answers) EXPECT_EQ(answer, std::vector<std::string>{"/one"});
    EXPECT_EQ(shellPath.queries(), 1);
}

// The process-wide instance asks this user's own login shell, once.
TEST(ShellPathTest, SharedInstance) {
    // The count of 1 at the end holds for the whole process: another test here that made the
    // shared instance look for a missing tool could raise it.
    ShellPath& shared = ShellPath::shared();
    EXPECT_EQ(&shared, &ShellPath::shared());
    EXPECT_EQ(shared.shell(), ShellPath::userShell());
    const auto first = ShellPath::resolveShared(std::nullopt);
    for (const auto& folder : ShellPath::fallbackDirectories()) {
        EXPECT_NE(std::find(first.begin(), first.end(), folder), first.end()) << folder;
    }
    EXPECT_EQ(ShellPath::resolveShared(std::nullopt), first);
    EXPECT_EQ(shared.queries(), 1);
}

TEST(ShellPathTest, WhichFindsTheFirstExecutableFile) {
    testing::TempDir dir;
    fs::create_directories(dir / "folderNamedLikeTool/tool");
    writeFile(dir / "notExecutable/tool", "#!/bin/sh\n");
    writeFile(dir / "relativeOne/tool", "#!/bin/sh\n", executable);
    writeFile(dir / "good/tool", "#!/bin/sh\n", executable);
    writeFile(dir / "later/tool", "#!/bin/sh\n", executable);
    const std::string relative = fs::relative(dir / "relativeOne").string();
    ASSERT_FALSE(relative.starts_with('/'));
    // The entries before good each have a reason to be passed over: not absolute, missing, a
    // folder in the tool's place, no execute bit. later/tool would do, but comes after good.
    const std::vector<std::string> dirs = {relative,
                                           (dir / "missing").string(),
                                           (dir / "folderNamedLikeTool").string(),
                                           (dir / "notExecutable").string(),
                                           (dir / "good").string(),
                                           (dir / "later").string()};
    EXPECT_EQ(ShellPath::which("tool", dirs), (dir / "good/tool").string());
    EXPECT_EQ(ShellPath::which("other", dirs), std::nullopt);
    EXPECT_EQ(ShellPath::which("", dirs), std::nullopt);
    // The file good/tool does exist below this folder; a name with a slash is turned down all the
    // same, not joined to the folder.
    EXPECT_EQ(ShellPath::which("good/tool", {dir.path().string()}), std::nullopt);
}

TEST(ShellPathTest, UserShellNeedsAnAbsoluteExecutable) {
    testing::TempDir dir;
    writeFile(dir / "plain", "#!/bin/sh\n");
    const std::string fallback = fs::exists("/bin/zsh") ? "/bin/zsh" : "/bin/sh";
    EXPECT_EQ(ShellPath::userShell(std::string("/bin/sh")), "/bin/sh");
    // No record, an empty one, a relative path, a file without an execute bit and a folder give
    // the same fallback: /bin/zsh where it exists, else /bin/sh.
    for (const std::optional<std::string>& recorded :
         {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>("bin/sh"),
          std::optional<std::string>((dir / "plain").string()), std::optional<std::string>(dir.path().string())}) {
        EXPECT_EQ(ShellPath::userShell(recorded), fallback) << recorded.value_or("(none)");
    }
    EXPECT_TRUE(ShellPath::userShell().starts_with('/'));
}

}  // namespace
}  // namespace orvek::project
