#pragma once
// A memory tool server over a real database file in a scratch folder, a second store on the same file
// standing in for the host app (settings, site policy, Spaces), and a plain connection for reading the file
// back.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "memory/mcp/memory_mcp_server.hpp"
#include "memory/store/memory_store.hpp"
#include "platform/json.hpp"
#include "tests/memory/store/store_fixtures.hpp"

namespace orvek::memory::testing {

// What one tool call answered.
struct ToolReply {
    Json content;  // structuredContent
    bool isError = false;
    std::string text;  // the text copy
};

class MemoryToolsTest : public ::testing::Test {
   protected:
    MemoryToolsTest() : path_(folder_ / "orvek" / "memory.sqlite") {
        store_ = std::make_shared<MemoryStore>(path_);
        host_ = std::make_unique<MemoryStore>(path_);
        configuration_.agentID = "agent-1";
    }

    // A fresh server over the shared store with the current configuration.
    MemoryMCPServer& server() {
        server_ = std::make_unique<MemoryMCPServer>(store_, configuration_);
        return *server_;
    }

    ToolReply call(std::string_view tool, const Json& arguments = Json::object()) {
        if (!server_) server();
        Json request = {{"jsonrpc", "2.0"},
                        {"id", 1},
                        {"method", "tools/call"},
                        {"params", {{"name", tool}, {"arguments", arguments}}}};
        auto line = server_->handleLine(platform::writeJSON(request).value());
        EXPECT_TRUE(line);
        auto reply = platform::parseJSON(line.value_or("{}"));
        EXPECT_TRUE(reply && reply->contains("result")) << line.value_or("");
        const Json& result = (*reply)["result"];
        return {result["structuredContent"], result["isError"].get<bool>(),
                result["content"][0]["text"].get<std::string>()};
    }

    // memory_add of a plain global fact, with `extra` members added or replaced.
    ToolReply add(const std::string& text, const Json& extra = Json::object()) {
        Json arguments = {{"kind", "fact"}, {"text", text}, {"scope", "global"}};
        for (const auto& [key, value] : extra.items()) arguments[key] = value;
        return call("memory_add", arguments);
    }

    void setWriteMode(std::optional<MemoryWriteMode> mode) {
        MemorySettings settings = host_->settings();
        settings.writeMode = mode;
        host_->saveSettings(settings, "user");
    }

    SQLiteDatabase& raw() {
        if (!raw_) raw_ = std::make_unique<SQLiteDatabase>(path_.string());
        return *raw_;
    }

    ScratchFolder folder_;
    std::filesystem::path path_;
    std::shared_ptr<MemoryStore> store_;
    std::unique_ptr<MemoryStore> host_;
    std::unique_ptr<SQLiteDatabase> raw_;
    MemoryServerConfiguration configuration_;
    std::unique_ptr<MemoryMCPServer> server_;
};

}  // namespace orvek::memory::testing
