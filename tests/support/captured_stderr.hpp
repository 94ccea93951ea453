#pragma once
// Standard error pointed at a pipe for the life of the value, to read back what the code under test logged.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "platform/unique_fd.hpp"

namespace orvek::testing {

// Points standard error at a pipe for the life of the value; a thread drains it so writers never block.
class CapturedStderr {
   public:
    CapturedStderr() {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        platform::UniqueFd read(fds[0]);
        saved_.reset(::dup(STDERR_FILENO));
        ::dup2(fds[1], STDERR_FILENO);
        ::close(fds[1]);
        drain_ = std::thread([this, read = std::move(read)] {
            char buffer[65536];
            ssize_t n;
            while ((n = ::read(read.get(), buffer, sizeof buffer)) > 0) text_.append(buffer, std::size_t(n));
        });
    }
    ~CapturedStderr() { finish(); }
    // Puts standard error back and answers everything written meanwhile.
    std::string finish() {
        if (saved_) {
            ::dup2(saved_.get(), STDERR_FILENO);  // closes the pipe's last write end, so the drain ends
            saved_.reset();
            drain_.join();
        }
        return text_;
    }

   private:
    platform::UniqueFd saved_;
    std::thread drain_;
    std::string text_;
};

}  // namespace orvek::testing
