#include "platform/command_lookup.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"

namespace orvek::platform {
namespace {

namespace fs = std::filesystem;

// Folders a to g each hold something named "tool" that is no executable file; only "found" holds one.
TEST(CommandLookup, TakesTheFirstExecutableRegularFileOnThePath) {
    testing::TempDir dir("orvek-lookup");
    auto folder = [&](const char* name) {
        fs::create_directory(dir / name);
        return dir / name;
    };
    auto writeFile = [](const fs::path& path, mode_t mode) {
        std::ofstream(path) << "#!/bin/sh\n";
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    };
    ASSERT_EQ(::mkfifo((folder("a") / "tool").c_str(), 0755), 0);  // an executable FIFO
    fs::create_directory(folder("b") / "tool");                      // a folder
    writeFile(folder("c") / "tool", 0644);                           // not executable
    fs::create_symlink(dir / "a" / "tool", folder("d") / "tool");    // a link to the FIFO
    fs::create_symlink(dir / "missing", folder("e") / "tool");       // a dangling link
    fs::create_symlink(dir / "b" / "tool", folder("f") / "tool");    // a link to the folder
    writeFile(folder("found") / "tool", 0755);
    writeFile(folder("g") / "tool", 0700);

    std::string path;
    for (const char* name : {"a", "b", "c", "d", "e", "f"}) path += (dir / name).string() + ":";
    path += ":" + (dir / "found").string() + ":" + (dir / "g").string();
    EXPECT_EQ(resolveCommand("tool", path), (dir / "found" / "tool").string());

    // A link to an executable file is one; a command with a "/" is never looked up.
    fs::create_symlink(dir / "found" / "tool", folder("link") / "tool");
    EXPECT_EQ(resolveCommand("tool", (dir / "a").string() + ":" + (dir / "link").string()),
              (dir / "link" / "tool").string());
    EXPECT_EQ(resolveCommand("./tool", (dir / "found").string()), "./tool");
    EXPECT_EQ(resolveCommand("tool", (dir / "a").string()), "tool");
    EXPECT_EQ(resolveCommand("tool", ""), "tool");
}

}  // namespace
}  // namespace orvek::platform
