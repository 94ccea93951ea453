/*
 * Pins down the texts and file-system rules of the project IPC code: method and error names,
 * socket paths, tokens, encoded lines and the private socket folder. Most tests call a ProjectIPC
 * function directly and compare its result with literal text, so a changed wire spelling breaks
 * them. The 103-byte path limit links two groups: the URL tests pick a folder that keeps the path
 * within it, and the address test cuts longer paths to it. The folder tests work on real
 * directories through a fixture that reads their modes back.
 */
#include "project/ipc/project_ipc.hpp"

#include <sys/un.h>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "project/ipc/project_ipc_server.hpp"
#include "tests/support/temp_dir.hpp"

namespace orvek::project {
namespace {

namespace fs = std::filesystem;
using ProjectIPC::ErrorCode;
using ProjectIPC::Method;

TEST(ProjectIPCMethodTest, WireTextsGateFlagsAndOrder) {
    struct Case {
        Method method;
        std::string_view text;
        bool gate;
    };
    // Row order matters as well as content, because the loop compares row i with allMethods[i]; a
    // new method needs its row at the same position.
    const Case cases[] = {
        {Method::projectStatus, "project_status", false}, {Method::devserverLogs, "devserver_logs", false},
        {Method::devserverRestart, "devserver_restart", false}, {Method::previewURL, "preview_url", false},
        {Method::lastCheck, "last_check", false},         {Method::gateCheck, "gate_check", true},
        {Method::gateDone, "gate_done", true},            {Method::gateAttach, "gate_attach", true},
    };
    // An ASSERT, so that a length mismatch ends the test before the loop can index allMethods past
    // its end.
    ASSERT_EQ(std::size(ProjectIPC::allMethods), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        EXPECT_EQ(ProjectIPC::allMethods[i], c.method) << c.text;
        EXPECT_EQ(ProjectIPC::rawValue(c.method), c.text);
        EXPECT_EQ(ProjectIPC::fromRaw<Method>(c.text), c.method);
        EXPECT_EQ(ProjectIPC::isGateMethod(c.method), c.gate) << c.text;
    }
    // Parsing is exact: wrong case, a trailing space, empty text and an unknown word each give
    // nullopt.
    for (std::string_view text : {"GATE_CHECK", "Project_Status", "", "gate_check ", "ping"}) {
        EXPECT_EQ(ProjectIPC::fromRaw<Method>(text), std::nullopt) << text;
    }
}

TEST(ProjectIPCErrorCodeTest, WireTexts) {
    const std::pair<ErrorCode, std::string_view> cases[] = {
        {ErrorCode::unauthorized, "unauthorized"},      {ErrorCode::badRequest, "bad_request"},
        {ErrorCode::unknownMethod, "unknown_method"},  {ErrorCode::noProject, "no_project"},
        {ErrorCode::notStartedByUser, "not_started_by_user"}, {ErrorCode::busy, "busy"},
        {ErrorCode::internal, "internal"},
    };
    for (auto [code, text] : cases) {
        EXPECT_EQ(ProjectIPC::rawValue(code), text);
        EXPECT_EQ(ProjectIPC::fromRaw<ErrorCode>(text), code);
    }
    EXPECT_EQ(ProjectIPC::fromRaw<ErrorCode>("Busy"), std::nullopt);
    EXPECT_EQ(ProjectIPC::errorObject(ErrorCode::notStartedByUser, "no"),
              (Json{{"code", "not_started_by_user"}, {"message", "no"}}));
}

TEST(ProjectIPCSocketURLTest, PrefersTheRunFolderUpTo103Bytes) {
    const fs::path temporary = "/tmp/user";
    const std::string name = "project.sock";
    // "<support>/run/project.sock": the folder's length fixes the whole path's.
    auto supportOfLength = [&](std::size_t total) {
        // For a total of 103 this is 103 - 5 - 12 = 86, so the folder is a slash and 85 letters.
        std::size_t folderLength = total - std::string("/run/").size() - name.size();
        return fs::path("/" + std::string(folderLength - 1, 'a'));
    };

    fs::path at103 = supportOfLength(103);
    EXPECT_EQ(ProjectIPC::socketURL(at103, temporary, name), at103 / "run" / name);
    EXPECT_EQ((at103 / "run" / name).native().size(), 103u);

    fs::path at104 = supportOfLength(104);
    // One byte over the limit, the socket moves below the temporary folder. The first 12 hex
    // digits of the support path's hash name its folder, so each support path maps to a repeatable
    // place.
    std::string digest = ProjectIPC::sha256Hex(at104.native()).substr(0, 12);
    EXPECT_EQ(ProjectIPC::socketURL(at104, temporary, name), temporary / ("orvek-" + digest) / name);
}

TEST(ProjectIPCSocketURLTest, FallbackFolderDependsOnTheStandardisedPath) {
    const std::string long_(120, 'b');
    fs::path plain = "/home/u/" + long_ + "/orvek";
    // Same folder as plain once "./", "x/../" and the trailing slash are removed; hashing the raw
    // text would give a different digest and two sockets for one folder.
    fs::path messy = "/home/u/./" + long_ + "/x/../orvek/";
    fs::path fromPlain = ProjectIPC::socketURL(plain, "/run/user/1", "s.sock");
    EXPECT_EQ(fromPlain, ProjectIPC::socketURL(messy, "/run/user/1", "s.sock"));
    EXPECT_EQ(fromPlain.parent_path().filename().native().size(), std::string("orvek-").size() + 12);
    // A different folder gets a different socket folder.
    EXPECT_NE(fromPlain, ProjectIPC::socketURL(plain / "other", "/run/user/1", "s.sock"));
}

TEST(ProjectIPCTokenTest, TokensAreFreshLowerCaseHex) {
    std::set<std::string> seen;
    for (int i = 0; i < 4; ++i) {
        std::string token = ProjectIPC::makeToken();
        ASSERT_EQ(token.size(), 64u);
        EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
        seen.insert(token);
    }
    // The set drops duplicates, so four entries mean that no two tokens were equal.
    EXPECT_EQ(seen.size(), 4u);
}

TEST(ProjectIPCTokenTest, Sha256HexOfKnownTexts) {
    EXPECT_EQ(ProjectIPC::sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(ProjectIPC::sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(ProjectIPCLineTest, EncodesSortedCompactWithEscapedSlashes) {
    // Keys are written here out of alphabetical order, so the expected text shows the sorting at
    // both levels. The null member must stay in the output.
    Json message = {{"v", 1}, {"id", 3}, {"result", {{"url", "http://x/y"}, {"a", nullptr}}}};
    EXPECT_EQ(ProjectIPC::encodeLine(message), R"({"id":3,"result":{"a":null,"url":"http:\/\/x\/y"},"v":1})"
                                                "\n");
}

TEST(ProjectIPCLineTest, UnencodableValuesGiveNothing) {
    // JSON has no spelling for NaN or infinity, and the byte 0xff cannot occur in UTF-8, so each
    // of these must yield nullopt instead of a damaged line.
    EXPECT_EQ(ProjectIPC::encodeLine(Json{{"n", std::nan("")}}), std::nullopt);
    EXPECT_EQ(ProjectIPC::encodeLine(Json{{"n", INFINITY}}), std::nullopt);
    EXPECT_EQ(ProjectIPC::encodeLine(Json{{"t", std::string("bad \xff byte")}}), std::nullopt);
}

TEST(ProjectHelperEndpointTest, EnvironmentHasTheThreeVariables) {
    ProjectHelperEndpoint endpoint{"/run/s.sock", "tok", "space-7"};
    // The whole map is compared, so an additional variable fails the test just as a missing one
    // does.
    std::map<std::string, std::string> expected = {
        {"ORVEK_PROJECT_SOCKET", "/run/s.sock"}, {"ORVEK_PROJECT_TOKEN", "tok"}, {"ORVEK_SPACE_ID", "space-7"}};
    EXPECT_EQ(endpoint.environment(), expected);
}

TEST(ProjectIPCAddressTest, HoldsAtMost103PathBytesThenZeros) {
    // The lengths sit on both sides of the limit: 103 is kept whole, while 104, 107 and 300 are
    // all cut to their first 103 bytes.
    for (std::size_t length : {1u, 103u, 104u, 107u, 300u}) {
        std::string path = "/" + std::string(length - 1, 'p');
        sockaddr_un address = ProjectIPCServer::unixAddress(path);
        EXPECT_EQ(address.sun_family, AF_UNIX) << length;
        std::size_t kept = std::min(length, ProjectIPC::maxSocketPathBytes);
        EXPECT_EQ(std::string(address.sun_path, kept), path.substr(0, kept)) << length;
        // Everything after the kept bytes is zero, so the path always ends inside the record.
        for (std::size_t i = kept; i < sizeof address.sun_path; ++i) {
            ASSERT_EQ(address.sun_path[i], '\0') << "length " << length << ", byte " << i;
        }
    }
}

class PrepareSocketDirectoryTest : public ::testing::Test {
   protected:
    static mode_t modeOf(const fs::path& path) {
        // lstat describes a symbolic link itself rather than its target. The mask below drops the
        // file-type bits and keeps the permissions plus setuid, setgid and sticky.
        struct stat status {};
        EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
        return status.st_mode & 07777;
    }
    static void expectUnsafe(const fs::path& path) {
        try {
            ProjectIPC::prepareSocketDirectory(path);
            ADD_FAILURE() << "accepted " << path;
        } catch (const ProjectIPCSetupError& error) {
            // The error must carry the refused path too. An exception of another type is not
            // caught here and fails the calling test.
            EXPECT_EQ(error, ProjectIPCSetupError::unsafeDirectory(path.native()));
        }
    }
    testing::TempDir temp{"orvek-ipc"};
};

TEST_F(PrepareSocketDirectoryTest, CreatesMissingFoldersPrivately) {
    fs::path folder = temp / "support" / "orvek" / "run";
    ProjectIPC::prepareSocketDirectory(folder);
    EXPECT_EQ(modeOf(folder), 0700u);
    ProjectIPC::prepareSocketDirectory(folder);  // an existing private folder is fine
}

TEST_F(PrepareSocketDirectoryTest, RefusesWhatIsNotAPrivateFolderOfOurs) {
    fs::path wide = temp / "wide";
    fs::create_directory(wide);
    // Set explicitly because the mode from create_directory depends on the process umask.
    fs::permissions(wide, fs::perms(0755));
    expectUnsafe(wide);
    EXPECT_EQ(modeOf(wide), 0755u);  // refused, not repaired

    fs::path groupWritable = temp / "group";
    fs::create_directory(groupWritable);
    // Others have no access here, so the group's write bit alone has to cause the refusal.
    fs::permissions(groupWritable, fs::perms(0720));
    expectUnsafe(groupWritable);

    fs::path target = temp / "private";
    fs::create_directory(target);
    fs::permissions(target, fs::perms(0700));
    fs::path link = temp / "link";
    // The target is a 0700 directory, so the refusal has to come from the link itself.
    fs::create_directory_symlink(target, link);
    expectUnsafe(link);

    fs::path file = temp / "file";
    // The temporary stream closes at the end of this statement, so the file exists before the
    // check runs.
    std::ofstream(file) << "x";
    expectUnsafe(file);
}

TEST_F(PrepareSocketDirectoryTest, ParentThatCannotBeCreatedThrowsItsOwnError) {
    // A regular file stands where a parent folder is needed, so creation fails in the file system
    // and surfaces as filesystem_error, not as the unsafe-directory error.
    std::ofstream(temp / "plain") << "x";
    EXPECT_THROW(ProjectIPC::prepareSocketDirectory(temp / "plain" / "sub" / "run"), fs::filesystem_error);
}

}  // namespace
}  // namespace orvek::project
