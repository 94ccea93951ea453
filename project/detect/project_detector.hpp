#pragma once
// Decides from the top level of a project folder how the Preview runs it: a Node project through its
// package.json script, a Django project, a FastAPI or Starlette app under Uvicorn, or a plain HTML folder.
// It never runs anything: it tests for files and reads a few of them, each with a size limit.

#include <cstddef>
#include <filesystem>

#include "project/detect/project_detection.hpp"

namespace orvek::project {

class ProjectDetector {
   public:
    ProjectDetector() = delete;

    // Read limit for package.json, pyproject.toml and requirements.txt.
    static constexpr std::size_t maxManifestBytes = 1048576;
    // Read limit for each Python source searched for an application object.
    static constexpr std::size_t maxSourceBytes = 65536;

    // The whole decision. Never throws; callable from any thread; keeps no state between calls. A file that
    // is not regular (a FIFO named package.json, say) is never waited on: it "could not be read". A regular
    // file that opens but whose read fails counts as an empty file.
    static ProjectDetection detect(const std::filesystem::path& folder);
};

}  // namespace orvek::project
