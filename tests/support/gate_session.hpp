#pragma once
// One run of the built orvek-gate in front of the scripted child (tests/helpers/gate_child), for the
// gate's end-to-end tests: send agent lines, read the gate's output as JSON, and read the child's log of
// what it received. Header-only, like gate_host.hpp.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/json.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/gate_host.hpp"
#include "tests/support/temp_dir.hpp"

namespace orvek::testing {

class GateSession {
   public:
    using Json = platform::Json;

    struct Options {
        bool withHost = true;
        std::string attachNonce = {};                        // non-empty: attach mode
        std::map<std::string, std::string> environment = {}; // more variables for the gate (and so the child)
        std::vector<std::string> childArguments = {};        // after the child's path
        // The child's command line; empty: the scripted child (tests/helpers/gate_child).
        std::vector<std::string> child = {};
        // Positive: the gate waits this long for a restarted child's answer (tests/helpers/gate_with_timings).
        double replayTimeout = 0;
    };

    static std::string childPath() { return std::string(ORVEK_HELPER_DIR) + "/gate_child"; }

    explicit GateSession(const Options& options) : dir_("orvek-gate-e2e") {
        const std::string program =
            options.replayTimeout > 0 ? std::string(ORVEK_HELPER_DIR) + "/gate_with_timings" : ORVEK_GATE_BIN;
        if (options.withHost) host_ = std::make_unique<GateHost>(dir_.path(), program);
        ChildProcess::Options run;
        run.argv = {program};
        if (options.replayTimeout > 0) run.argv.push_back(std::to_string(options.replayTimeout));
        run.argv.push_back("--");
        if (options.child.empty()) {
            run.argv.push_back(childPath());
        } else {
            run.argv.insert(run.argv.end(), options.child.begin(), options.child.end());
        }
        run.argv.insert(run.argv.end(), options.childArguments.begin(), options.childArguments.end());
        run.environment = options.environment;
        run.environment["GATE_CHILD_LOG"] = logPath();
        if (host_) {
            for (const auto& [name, value] : host_->gateEnvironment()) run.environment[name] = value;
        }
        if (!options.attachNonce.empty()) run.environment["ORVEK_GATE_ATTACH"] = options.attachNonce;
        run.unsetVariables = {"ORVEK_GATE_SOCKET", "ORVEK_GATE_TOKEN", "ORVEK_GATE_ATTACH"};
        if (!options.withHost) {
            run.environment.erase("ORVEK_GATE_SOCKET");
            run.environment.erase("ORVEK_GATE_TOKEN");
        }
        gate_ = std::make_unique<ChildProcess>(run);
    }

    GateHost& host() { return *host_; }
    ChildProcess& gate() { return *gate_; }
    std::string logPath() const { return (dir_.path() / "child.log").string(); }

    void send(const Json& message) { ASSERT_TRUE(gate_->writeLine(message.dump())); }
    void sendRaw(std::string_view line) { ASSERT_TRUE(gate_->writeLine(line)); }

    // The gate's next line to the agent, parsed; a null value when none comes in time or it is not JSON.
    Json read(double timeoutSeconds = 30) {
        auto line = gate_->readLine(timeoutSeconds);
        if (!line) return Json();
        auto value = platform::parseJSON(*line);
        return value ? *value : Json(*line);
    }

    // Reads lines until one has this id (as the agent sees it); the lines skipped are kept in `skipped`.
    Json readResponse(const Json& id, double timeoutSeconds = 30) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
        while (std::chrono::steady_clock::now() < deadline) {
            Json line = read(std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count());
            if (line.is_null()) break;
            if (line.is_object() && line.contains("id") && line["id"] == id) return line;
            skipped.push_back(line);
        }
        return Json();
    }

    // What the child (every child, in order) logged: start records and received lines.
    std::vector<Json> childLog() const {
        std::vector<Json> events;
        std::ifstream in(logPath());
        std::string line;
        while (std::getline(in, line)) {
            if (auto value = platform::parseJSON(line)) events.push_back(*value);
        }
        return events;
    }

    // The received lines alone, parsed.
    std::vector<Json> childReceived() const {
        std::vector<Json> lines;
        for (const Json& event : childLog()) {
            if (!event.contains("got")) continue;
            auto value = platform::parseJSON(event["got"].get<std::string>());
            lines.push_back(value ? *value : event["got"]);
        }
        return lines;
    }

    // Waits until the child log satisfies the predicate (the child writes it as it goes).
    bool waitForChildLog(const std::function<bool(const std::vector<Json>&)>& done, double timeoutSeconds = 30) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
        for (;;) {
            if (done(childLog())) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    // Waits until the child has received a line with this method (and, when given, id).
    bool waitForChildMethod(const std::string& method, std::optional<Json> id = std::nullopt) {
        return waitForChildLog([&](const std::vector<Json>&) {
            for (const Json& line : childReceived()) {
                if (line.is_object() && line.value("method", "") == method && (!id || line.value("id", Json()) == *id)) {
                    return true;
                }
            }
            return false;
        });
    }

    static Json request(const Json& id, const std::string& method, Json params = Json::object()) {
        return Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
    }
    static Json notification(const std::string& method, Json params = Json::object()) {
        return Json{{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}};
    }
    static Json toolCall(const Json& id, const std::string& name, Json arguments = Json::object()) {
        return request(id, "tools/call", {{"name", name}, {"arguments", std::move(arguments)}});
    }
    static Json cancel(const Json& id) { return notification("notifications/cancelled", {{"requestId", id}}); }
    static Json initialize(const Json& id) {
        return request(id, "initialize",
                       {{"protocolVersion", "2025-06-18"}, {"capabilities", Json::object()},
                        {"clientInfo", {{"name", "test"}, {"version", "1"}}}});
    }

    std::vector<Json> skipped;

   private:
    TempDir dir_;
    std::unique_ptr<GateHost> host_;
    std::unique_ptr<ChildProcess> gate_;
};

// The text of a tool result's first content item, or of the item at `index`.
inline std::string resultText(const platform::Json& response, std::size_t index = 0) {
    const auto* result = platform::jsonMember(response, "result");
    if (!result || !result->contains("content") || !(*result)["content"].is_array()) return {};
    const auto& content = (*result)["content"];
    if (index >= content.size()) return {};
    return content[index].value("text", std::string());
}

}  // namespace orvek::testing
