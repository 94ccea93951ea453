#pragma once
// A ProjectBackend that records every call and answers with a scripted reply or failure.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"
#include "project/ipc/project_backend.hpp"

namespace orvek::project::testing {

class FakeBackend : public ProjectBackend {
   public:
    struct Call {
        std::string method;
        platform::Json params;
        double timeout;
    };

    // Answers every call; may throw to stand for a failed call.
    std::function<platform::Json(const Call&)> answer = [](const Call&) { return platform::Json::object(); };
    std::vector<Call> calls;

    platform::Json call(std::string_view method, const platform::Json& params, double timeout) override {
        calls.push_back(Call{std::string(method), params, timeout});
        return answer(calls.back());
    }
};

}  // namespace orvek::project::testing
