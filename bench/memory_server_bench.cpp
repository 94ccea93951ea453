// orvek-memory as an agent sees it: request lines through the running program's pipes and the reply read
// back. memory_search on databases of 10,000 and 100,000 memories and memory_add, each against the same
// round trip through /bin/cat (the pipes alone) and a ping through orvek-memory (the program without the
// store); and the time from starting the program to its answer to initialize on an existing database,
// against starting /bin/true. Median and 95th percentile per request; the ratios are printed at the end.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/support/call_latency.hpp"
#include "memory/store/memory_store.hpp"
#include "memory/store/sqlite_database.hpp"

// Each benchmark starts a child through Peer and hands a lambda to timeEach, which files the
// latency under a name in figures(). When all runs are done, main calls printRatios, which looks
// the figures up by those same names, so a name changed in one place must be changed in the other.
// The databases are built on first use by database(), outside the timed lambdas, and shared by the
// later benchmarks of the same size. They live in scratchFolder(), which main removes last.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using orvek::bench::CallLatency;
using orvek::bench::timedCalls;
using orvek::memory::MemoryStore;
using orvek::memory::SQLiteDatabase;
using orvek::memory::SQLValue;

fs::path scratchFolder() {
    static const fs::path folder = [] {
        // mkdtemp writes the final name over the X's in place, so the pattern has to be a writable
        // string; the static makes later calls return the same folder.
        std::string pattern = (fs::temp_directory_path() / "orvek-server-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        return fs::path(pattern);
    }();
    return folder;
}

// A pseudo-word for each rank: two or three syllables, all distinct.
std::string word(int rank) {
    static const char* syllables[] = {"ka", "lo", "mi", "ne", "su", "ta", "ri", "po", "ve", "da",
                                      "gu", "he", "zo", "fi", "bra", "cle", "dru", "pla", "sto", "tre"};
    // The rank is read in base 20, lowest digit first: 30 gives digits 10 and 1, "gulo", and 45
    // gives 5 and 2, "tami". From 400 on a third syllable is added, so 400 is "kakalo" and cannot
    // collide with rank 0, "kaka".
    std::string out = std::string(syllables[rank % 20]) + syllables[(rank / 20) % 20];
    if (rank >= 400) out += syllables[(rank / 400) % 20];
    return out;
}

constexpr int vocabulary = 8000;

// Ranks drawn with Zipf's law over the vocabulary, as the words of natural text are: a few words are in
// many memories, most in a handful.
class ZipfWords {
   public:
    ZipfWords() {
        double total = 0;
        // Running sums of 1/rank, divided by the total below, so the last entry is exactly 1.
        for (int rank = 1; rank <= vocabulary; ++rank) cumulative_.push_back(total += 1.0 / rank);
        for (double& c : cumulative_) c /= total;
    }
    int next() {
        // A 64-bit linear congruential step that wraps by unsigned arithmetic. The seed is fixed,
        // so each new ZipfWords yields the same sequence.
        state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
        // The top 53 bits divided by 2^53 give a value from 0 up to but not including 1. As the
        // last cumulative entry is 1, the search below always finds an entry and the result stays
        // within 0 to 7999.
        const double u = static_cast<double>(state_ >> 11) / 9007199254740992.0;
        // The first entry not below u is the drawn rank, counted from 0. The first entry is about
        // 0.105, so roughly one draw in ten gives rank 0.
        return static_cast<int>(std::lower_bound(cumulative_.begin(), cumulative_.end(), u) - cumulative_.begin());
    }

   private:
    std::vector<double> cumulative_;
    std::uint64_t state_ = 42;
};

// A database of `count` memories of twelve words each, built once per size: the store makes the schema,
// then one transaction fills it (the search index follows through its triggers).
const fs::path& database(int count) {
    // References into a std::map survive later insertions, so a path returned for one size stays
    // valid when another size is built.
    static std::map<int, fs::path> built;
    auto found = built.find(count);
    if (found != built.end()) return found->second;
    fs::path file = scratchFolder() / ("memories-" + std::to_string(count) + ".sqlite");
    { MemoryStore create(file); }
    SQLiteDatabase db(file.string());
    // A fresh generator per database: the first 10,000 texts of the larger database equal those of
    // the smaller one.
    ZipfWords words;
    db.exec("BEGIN;");
    for (int i = 0; i < count; ++i) {
        std::string text = "Memory " + std::to_string(i) + ":";
        for (int w = 0; w < 12; ++w) text += " " + word(words.next());
        // Every third memory belongs to a space and the others are global with a null space_id,
        // though each has an origin space. Memory 3 is in space-3; memory 4 is global with origin
        // space-4.
        const bool inSpace = i % 3 == 0;
        db.run("INSERT INTO memory(id, kind, text, key, scope, space_id, agent_id, created_at, updated_at, "
               "origin_space_id, origin_space_name) VALUES (?, 'fact', ?, ?, ?, ?, 'agent', ?, ?, ?, ?)",
               {SQLValue::text("m" + std::to_string(i)), SQLValue::text(text),
                SQLValue::text("k" + std::to_string(i)), SQLValue::text(inSpace ? "space" : "global"),
                inSpace ? SQLValue::text("space-" + std::to_string(i % 7)) : SQLValue::null(),
                SQLValue::real(1'700'000'000.0 + i), SQLValue::real(1'700'000'000.0 + i),
                SQLValue::text("space-" + std::to_string(i % 7)), SQLValue::text("Space " + std::to_string(i % 7))});
    }
    db.exec("COMMIT;");
    return built.emplace(count, std::move(file)).first->second;
}

// A program with pipes on its standard input and output; standard error goes to /dev/null.
class Peer {
   public:
    Peer(const std::vector<std::string>& argv, const std::vector<std::string>& environment) {
        int in[2];
        int out[2];
        // Close-on-exec keeps the child from inheriting the original pipe ends. If it held the
        // write end of its own input, closing input_ here would never show it an end of file. The
        // copies made by dup2 on 0 and 1 do not carry the flag and stay open.
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        std::vector<char*> args;
        // These are borrowed pointers into the caller's strings, which outlive the spawn call; the
        // const_cast only satisfies its signature.
        for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        std::vector<char*> env;
        for (const auto& entry : environment) env.push_back(const_cast<char*>(entry.c_str()));
        env.push_back(nullptr);
        // The path is used as given, without a search through PATH. The error comes back as the
        // return value, not in errno, and is kept until the actions and the child's pipe ends are
        // released.
        const int error = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), env.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        input_ = in[1];
        output_ = out[0];
        if (error != 0) throw std::runtime_error("spawn " + argv[0]);
    }
    ~Peer() {
        // Closing the input must come before the wait: a child such as cat exits only when it sees
        // the end of its input, and waitpid would otherwise block forever.
        if (input_ >= 0) ::close(input_);
        ::close(output_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    // The line must bring its own newline, since readLine on the other side waits for one. A pipe
    // may accept only part of the bytes, so the rest is written in further rounds.
    void send(const std::string& line) {
        std::string_view bytes = line;
        while (!bytes.empty()) {
            const ssize_t n = ::write(input_, bytes.data(), bytes.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) throw std::runtime_error("write");
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    // Returns one line without its newline. Bytes read past it stay in buffered_ for the next
    // call: after "ab\ncd" arrives, "ab" is returned and "cd" is kept. Output that ends before a
    // newline throws, even if part of a line was read.
    std::string readLine() {
        while (true) {
            const auto newline = buffered_.find('\n');
            if (newline != std::string::npos) {
                std::string line = buffered_.substr(0, newline);
                buffered_.erase(0, newline + 1);
                return line;
            }
            char chunk[65536];
            const ssize_t n = ::read(output_, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) throw std::runtime_error("the peer's output ended");
            buffered_.append(chunk, static_cast<std::size_t>(n));
        }
    }
    std::string roundTrip(const std::string& line) {
        send(line);
        return readLine();
    }

   private:
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    std::string buffered_;
};

std::vector<std::string> memoryEnvironment(const fs::path& db) {
    // This is the space of the memories whose number is a multiple of 3 and leaves 3 when divided
    // by 7, such as 3, 24 and 45.
    return {"ORVEK_MEMORY_DB=" + db.string(), "ORVEK_AGENT_ID=bench", "ORVEK_SPACE_ID=space-3",
            "HOME=" + scratchFolder().string()};
}

// The arguments are pasted in as they are, without escaping, so they must already be a valid JSON
// object. The id is always 1; replies are paired with requests by order alone, one at a time.
std::string toolCall(const std::string& name, const std::string& arguments) {
    return R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" + name + R"(","arguments":)" +
           arguments + "}}\n";
}

std::map<std::string, CallLatency>& figures() {
    static std::map<std::string, CallLatency> all;
    return all;
}

// Times each call of `once` by itself; its median and 95th percentile are kept under `name` for the ratios.
template <typename Once>
void timeEach(benchmark::State& state, const std::string& name, Once once) {
    // A second run under the same name replaces the first.
    figures()[name] = timedCalls(state, once);
}

// Typical searches: words of middling frequency, two or three that must all match, alternatives, a phrase.
// A broad search: the most common word, in about three memories of four, so that all of those are ranked.
std::string searchLine(int i, bool broad = false) {
    if (broad) return toolCall("memory_search", R"({"query":")" + word(0) + R"("})");
    const std::string queries[] = {
        R"({"query":")" + word(30) + " " + word(45) + R"("})",
        R"({"query":")" + word(120) + " OR " + word(700) + R"(","limit":20})",
        R"({"query":"\")" + word(30) + " " + word(31) + R"(\""})",
        R"({"query":")" + word(60 + i % 50) + R"("})",
        R"({"query":")" + word(90) + " " + word(150) + " " + word(2500) + R"("})",
    };
    // The five forms take turns. The fourth also varies with i: calls 3, 8 and 13 search for ranks
    // 63, 68 and 73.
    return toolCall("memory_search", queries[i % 5]);
}

void BM_PipeRoundTripThroughCat(benchmark::State& state) {
    Peer cat({"/bin/cat"}, {});
    // The same bytes as a real search request, but the reply is only their echo.
    const std::string line = searchLine(0);
    timeEach(state, "cat", [&] { benchmark::DoNotOptimize(cat.roundTrip(line)); });
}
// With a fixed iteration count the library makes no shorter trial runs first, so figures()
// receives one full run.
BENCHMARK(BM_PipeRoundTripThroughCat)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(2000);

void BM_PingRoundTrip(benchmark::State& state) {
    Peer memory({ORVEK_MEMORY_BIN}, memoryEnvironment(database(10'000)));
    const std::string line = R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
                             "\n";
    timeEach(state, "ping", [&] { benchmark::DoNotOptimize(memory.roundTrip(line)); });
}
BENCHMARK(BM_PingRoundTrip)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(2000);

void BM_SearchRoundTrip(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    const bool broad = state.range(1) != 0;
    Peer memory({ORVEK_MEMORY_BIN}, memoryEnvironment(database(count)));
    int i = 0;
    timeEach(state, std::string(broad ? "broad " : "search ") + std::to_string(count), [&] {
        const std::string reply = memory.roundTrip(searchLine(i++, broad));
        // An error reply could come back faster than a real search, so it stops the run rather
        // than entering the figures.
        if (reply.find("\"isError\":true") != std::string::npos) {
            throw std::runtime_error("the search failed: " + reply.substr(0, 300));
        }
    });
}
BENCHMARK(BM_SearchRoundTrip)
    ->ArgNames({"memories", "broad"})
    ->Args({10'000, 0})
    ->Args({100'000, 0})
    ->Args({10'000, 1})
    ->Args({100'000, 1})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(300);

void BM_AddRoundTrip(benchmark::State& state) {
    const fs::path copy = scratchFolder() / "add.sqlite";
    // The adds go to a copy, so the 10,000-memory database that other benchmarks share keeps its
    // size and content.
    fs::copy_file(database(10'000), copy, fs::copy_options::overwrite_existing);
    Peer memory({ORVEK_MEMORY_BIN}, memoryEnvironment(copy));
    int i = 0;
    timeEach(state, "add", [&] {
        const std::string reply = memory.roundTrip(toolCall(
            "memory_add", R"({"kind":"fact","scope":"space","text":"Benchmark note )" + std::to_string(i++) +
                              R"( about the garden and the train.","tab_url":"https://docs.example.com/a?q=1"})"));
        if (reply.find("\"ok\":true") == std::string::npos) throw std::runtime_error("add failed: " + reply);
    });
}
BENCHMARK(BM_AddRoundTrip)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(500);

void BM_StartBinTrue(benchmark::State& state) {
    // The temporary Peer is destroyed within the timed call, so the time covers the spawn, the
    // exit and the wait.
    timeEach(state, "true", [] { Peer process({"/bin/true"}, {}); });
}
BENCHMARK(BM_StartBinTrue)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(200);

void BM_StartToInitializeReply(benchmark::State& state) {
    const auto environment = memoryEnvironment(database(10'000));
    const std::string line =
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})"
        "\n";
    timeEach(state, "start", [&] {
        // The Peer is also destroyed inside the timed call, so the child's exit and waitpid count
        // here as they do for /bin/true.
        Peer memory({ORVEK_MEMORY_BIN}, environment);
        memory.send(line);
        benchmark::DoNotOptimize(memory.readLine());
    });
}
BENCHMARK(BM_StartToInitializeReply)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(200);

void printRatios() {
    auto& f = figures();
    auto ratio = [&](const char* what, const char* against) {
        // A filter on the command line can leave either figure out; the pair is then skipped, and
        // the zero check avoids a division by zero.
        if (!f.count(what) || !f.count(against) || f[against].medianMicros <= 0) return;
        std::printf("%-14s / %-6s  median %7.1fx  p95 %7.1fx   (%.0f us / %.0f us median)\n", what, against,
                    f[what].medianMicros / f[against].medianMicros, f[what].p95Micros / f[against].p95Micros,
                    f[what].medianMicros, f[against].medianMicros);
    };
    std::printf("\nRound trips against the same pipes through /bin/cat and a ping through orvek-memory:\n");
    for (const char* what : {"ping", "search 10000", "search 100000", "broad 10000", "broad 100000", "add"}) {
        ratio(what, "cat");
    }
    for (const char* what : {"search 10000", "search 100000", "broad 10000", "broad 100000", "add"}) {
        ratio(what, "ping");
    }
    std::printf("Start-up to the initialize reply against starting /bin/true:\n");
    ratio("start", "true");
}

}  // namespace

// With SIGPIPE ignored, writing to a child that has exited makes write fail, and Peer::send throws
// instead of the signal ending the process.
int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    printRatios();
    std::error_code ignored;
    fs::remove_all(scratchFolder(), ignored);
    return 0;
}
