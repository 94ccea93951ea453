// What a real child prints on its way through the runner into the stored log and to address detection:
// credentials behind terminal controls and across the cut of an over-long line, and an address across it.

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "project/devserver/line_assembler.hpp"
#include "tests/project/devserver/runner_fixture.hpp"
#include "tests/project/masking/secret_fixtures.hpp"

namespace orvek::project {
namespace {

using namespace runner_testing;
using testing::join;
using testing::mixedChars;

// A credential of one kind: the text printed, and the part of it that masking must hide.
struct Credential {
    std::string kind, text, secret;
};

std::vector<Credential> credentials() {
    const std::string body = mixedChars(40);
    return {
        {"GitHub", join("gh", "p_") + body.substr(0, 36), body.substr(0, 36)},
        {"AWS key id", join("AK", "IA") + "ZQ7XW2M4RTB8KC3N", "ZQ7XW2M4RTB8KC3N"},
        {"OpenAI", join("sk", "-proj") + body, "proj" + body},
        {"Slack", join("xo", "xb-") + "2961834705-" + body.substr(0, 24), "2961834705-" + body.substr(0, 24)},
        {"Bearer", join("Bea", "rer ") + body.substr(0, 32), body.substr(0, 32)},
        {"Google", join("AI", "za") + body.substr(0, 35), body.substr(0, 35)},
        {"Stripe", join("sk", "_live_") + body.substr(0, 24), body.substr(0, 24)},
    };
}

// Whether the text holds `length` or more characters of the secret in a row.
bool holdsPartOf(const std::string& text, const std::string& secret, std::size_t length = 8) {
    for (std::size_t at = 0; at + length <= secret.size(); ++at) {
        if (text.find(secret.substr(at, length)) != std::string::npos) return true;
    }
    return false;
}

// Runs a child that prints `output` and then "end of output", and returns the stored output lines before
// that last one.
std::vector<std::string> storedOutput(Harness& h, const std::string& output) {
    std::ofstream(h.path() / "output.txt", std::ios::binary) << output << "end of output\n";
    h.make(shellLaunch("cat output.txt; exec sleep 300", h.path()), false,
           std::make_shared<ScriptedProbe>(std::vector<int>{}));
    h.runner->start();
    EXPECT_TRUE(h.waitLine("end of output"));
    std::vector<std::string> lines;
    for (const DevServerLogLine& line : h.log->lines(std::nullopt, std::nullopt).lines) {
        if (line.stream == Stream::out && line.text != "end of output") lines.push_back(line.text);
    }
    return lines;
}

// Controls before and inside a credential, each as a terminal reads it; the string controls left open
// (an OSC, DCS, APC or SOS with no BEL or ST) end where the next sequence begins, or take the rest of the
// line with the credential in it.
TEST(DevServerRunnerOutputTest, CredentialsAfterTerminalControlsAreMaskedInTheStoredLines) {
    const std::string esc = "\x1b", csi1 = "\xC2\x9B", osc1 = "\xC2\x9D";
    const std::vector<std::pair<std::string, std::string>> before = {
        {"colour", esc + "[32m"},
        {"bold colour", esc + "[1;32m"},
        {"title ended by BEL", esc + "]0;dev\x07"},
        {"title ended by ST", esc + "]0;dev" + esc + "\\"},
        {"open title, colour", esc + "]0;" + esc + "[32m"},
        {"link", esc + "]8;;http://x" + esc + "\\"},
        {"open link, underline", esc + "]8;;http://x" + esc + "[4m"},
        {"open DCS", esc + "P"},
        {"open DCS, colour", esc + "Pq" + esc + "[32m"},
        {"open APC", esc + "_"},
        {"open SOS", esc + "X"},
        {"C1 CSI", csi1 + "32m"},
        {"C1 title, C1 CSI", osc1 + "0;dev" + csi1 + "32m"},
        {"charset", esc + "(B"},
        {"charset, reset", esc + "(B" + esc + "[m"},
    };
    const std::vector<std::pair<std::string, std::string>> inside = {
        {"colour inside", esc + "[1m"},
        {"C1 CSI inside", csi1 + "1m"},
        {"title inside", esc + "]0;dev\x07"},
        {"charset inside", esc + "(B"},
    };
    std::string output;
    std::vector<std::pair<std::string, std::string>> printed;  // shape and kind, the secret
    for (const Credential& credential : credentials()) {
        for (const auto& [shape, control] : before) {
            output += control + credential.text + " done\n";
            printed.push_back({shape + ", " + credential.kind, credential.secret});
        }
        const std::size_t split = credential.text.size() - credential.secret.size() + 6;
        for (const auto& [shape, control] : inside) {
            output += credential.text.substr(0, split) + control + credential.text.substr(split) + " done\n";
            printed.push_back({shape + ", " + credential.kind, credential.secret});
        }
    }
    Harness h;
    const std::vector<std::string> stored = storedOutput(h, output);
    ASSERT_EQ(stored.size(), printed.size());
    for (std::size_t i = 0; i < stored.size(); ++i) {
        EXPECT_FALSE(holdsPartOf(stored[i], printed[i].second)) << printed[i].first << ": " << stored[i];
    }
}

// Lines longer than the limit, as a configuration dumped on one line of JSON, compact or with spaces, with
// a credential starting a few bytes before the limit. The padding is flags (eight bytes, one character),
// so that the first piece stays within the log's character cap and is stored whole.
TEST(DevServerRunnerOutputTest, ACredentialAcrossTheCutOfALongLineIsStoredMasked) {
    const std::string flag = "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7";
    struct Layout {
        std::string name, between, after;
    };
    const std::vector<Layout> layouts = {{"compact", "\",\"", "\":\""}, {"spaced", "\", \"", "\": \""}};
    std::string output;
    std::vector<std::pair<std::string, std::string>> printed;
    for (const Credential& credential : credentials()) {
        for (const auto& [layout, between, after] : layouts) {
            for (std::size_t into : {4, 8, 12, 20}) {
                const std::string key = between + "value" + after;
                const std::size_t room = LineAssembler::maxPending - into - std::string("{\"padding\":\"").size() - key.size();
                std::string padding;
                while (padding.size() + flag.size() <= room) padding += flag;
                padding += std::string(room - padding.size(), 'x');
                output += "{\"padding\":\"" + padding + key + credential.text + between + "port" + after + "3000\"}\n";
                printed.push_back({credential.kind + ", " + layout + ", " + std::to_string(into) + " bytes into the cut",
                                   credential.secret});
            }
        }
    }
    Harness h;
    const std::vector<std::string> stored = storedOutput(h, output);
    ASSERT_EQ(stored.size(), 2 * printed.size());
    for (std::size_t i = 0; i < stored.size(); ++i) {
        EXPECT_FALSE(holdsPartOf(stored[i], printed[i / 2].second)) << printed[i / 2].first << ": " << stored[i];
    }
}

// A line of exactly the limit and a bit, whose address the limit falls into: the port probed is the one
// printed, not its first digits.
TEST(DevServerRunnerOutputTest, AnAddressAcrossTheCutOfALongLineIsProbedWhole) {
    const std::string url = "http://localhost:29383/";
    std::string line;
    while (line.size() < LineAssembler::maxPending) line += "compiled module ";
    line.resize(LineAssembler::maxPending - std::string("  Local:   http://localhost:2938").size());
    line += "  Local:   " + url;
    Harness h;
    std::ofstream(h.path() / "output.txt", std::ios::binary) << line << "\n";
    auto probe = std::make_shared<ScriptedProbe>(std::vector<int>{29383});
    h.make(shellLaunch("cat output.txt; exec sleep 300", h.path()), false, probe);
    h.runner->start();
    ASSERT_TRUE(h.waitName("running")) << h.runner->state().name();
    EXPECT_EQ(h.runner->state().address()->url, url);
    EXPECT_EQ(probe->asked(), std::vector<int>{29383});
}

}  // namespace
}  // namespace orvek::project
