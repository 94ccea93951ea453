#pragma once
// A fresh private folder under the temporary folder, removed with everything in it when the value ends.

#include <filesystem>
#include <string_view>

namespace orvek::testing {

class TempDir {
   public:
    explicit TempDir(std::string_view prefix = "orvek-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

   private:
    std::filesystem::path path_;
};

}  // namespace orvek::testing
