// A scripted browser-tools child for the gate's tests. It appends one JSON line per event to the file
// named by GATE_CHILD_LOG ({"start":{"argv":[...],"env":{...}}} once, then {"got":"<line>"} for every
// line it receives) and answers requests by id. What it does beyond that is scripted:
//   tools/call "echo"   answers at once with the arguments' text
//   tools/call "hold"   never answers
//   tools/call "slow"   answers after arguments.ms milliseconds
//   test/hold           never answers
//   test/exit           exits with params.code (params.signal: raises that signal instead)
//   test/half           writes params.text without a newline, then exits with params.code
//   test/say            writes params.line followed by a newline
//   test/flood          writes params.count responses of params.bytes each (ids from params.first on)
//                       before reading on
// TARVEL_CDP_TARGET_ID "die-on-initialize" exits with 9 when initialize arrives; "ignore-initialize"
// never answers initialize; "wait-initialize:<path>" answers it once that file exists. At the end of
// input it exits with GATE_CHILD_EXIT_CODE (default 0).

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "platform/json.hpp"

extern char** environ;

namespace {

using orvek::platform::Json;

int logFd = -1;

void writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) std::_Exit(70);
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void record(const Json& event) {
    if (logFd >= 0) writeAll(logFd, event.dump() + "\n");
}

// An id that a double would round was read as written (a number text), which only the platform writer
// writes back as it came.
void send(const Json& message) {
    const bool exactID = message.contains("id") && orvek::platform::numberTextOf(message["id"]);
    writeAll(STDOUT_FILENO, (exactID ? orvek::platform::writeJSON(message).value_or("{}") : message.dump()) + "\n");
}

void answer(const Json& id, Json result) { send(Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}}); }

int intParam(const Json& params, const char* name, int fallback) {
    if (params.is_object() && params.contains(name) && params[name].is_number_integer()) return params[name].get<int>();
    return fallback;
}

void handle(const std::string& line, const std::string& target) {
    auto parsed = orvek::platform::parseJSON(line);
    if (!parsed || !parsed->is_object() || !parsed->contains("method") || !(*parsed)["method"].is_string()) return;
    const Json& message = *parsed;
    std::string method = message["method"];
    Json params = message.contains("params") ? message["params"] : Json::object();
    bool hasID = message.contains("id");
    Json id = hasID ? orvek::platform::exactMember(line, "id").value_or(message["id"]) : Json();

    if (method == "initialize") {
        if (target == "die-on-initialize") std::_Exit(9);
        if (target == "ignore-initialize") return;
        if (target.starts_with("wait-initialize:")) {
            std::string path = target.substr(std::strlen("wait-initialize:"));
            for (int i = 0; i < 6000 && ::access(path.c_str(), F_OK) != 0; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        answer(id, {{"protocolVersion", "2025-06-18"},
                    {"capabilities", {{"tools", Json::object()}}},
                    {"serverInfo", {{"name", "gate-child"}, {"version", "1"}}}});
    } else if (method == "test/exit") {
        if (int signal = intParam(params, "signal", 0)) ::raise(signal);
        std::_Exit(intParam(params, "code", 0));
    } else if (method == "test/half") {
        writeAll(STDOUT_FILENO, params.value("text", std::string()));
        std::_Exit(intParam(params, "code", 0));
    } else if (method == "test/say") {
        writeAll(STDOUT_FILENO, params.value("line", std::string()) + "\n");
    } else if (method == "test/flood") {
        int count = intParam(params, "count", 0);
        int first = intParam(params, "first", 0);
        std::string filler(static_cast<std::size_t>(intParam(params, "bytes", 100)), 'f');
        for (int i = 0; i < count; ++i) answer(first + i, {{"filler", filler}});
        if (hasID) answer(id, Json::object());
    } else if (method == "test/hold") {
    } else if (method == "tools/call") {
        std::string name = params.value("name", std::string());
        Json arguments = params.contains("arguments") ? params["arguments"] : Json::object();
        if (name == "hold") return;
        if (name == "slow") std::this_thread::sleep_for(std::chrono::milliseconds(intParam(arguments, "ms", 0)));
        answer(id, {{"content", Json::array({{{"type", "text"}, {"text", name + " " + arguments.dump()}}})}});
    } else if (hasID) {
        answer(id, Json::object());
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (const char* path = std::getenv("GATE_CHILD_LOG")) logFd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    const char* targetValue = std::getenv("TARVEL_CDP_TARGET_ID");
    std::string target = targetValue ? targetValue : "";
    int exitCode = std::getenv("GATE_CHILD_EXIT_CODE") ? std::atoi(std::getenv("GATE_CHILD_EXIT_CODE")) : 0;

    Json env = Json::object();
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string text(*entry);
        auto equals = text.find('=');
        if (equals != std::string::npos) env[text.substr(0, equals)] = text.substr(equals + 1);
    }
    Json arguments = Json::array();
    for (int i = 1; i < argc; ++i) arguments.push_back(argv[i]);
    record({{"start", {{"argv", arguments}, {"env", env}, {"pid", ::getpid()}}}});

    std::string buffer;
    char chunk[65536];
    for (;;) {
        ssize_t got = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        buffer.append(chunk, static_cast<std::size_t>(got));
        std::size_t newline;
        while ((newline = buffer.find('\n')) != std::string::npos) {
            std::string line = buffer.substr(0, newline);
            buffer.erase(0, newline + 1);
            record({{"got", line}});
            handle(line, target);
        }
    }
    record({{"end", exitCode}});
    return exitCode;
}
