// A host app that runs one project and then dies without stopping it: plans the launch of the folder's dev
// command the way the host app does (detection, the login-shell PATH, the dev server's environment), runs it
// with a run record in the given folder, prints "running <pgid> <url>" once the server answers, and then
// waits for its standard input to end. Tests kill it with SIGKILL to leave the server and its record behind.
//
// usage: crashing_host RECORD_FOLDER SPACE_ID PROJECT_FOLDER

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <variant>

#include "platform/environment.hpp"
#include "project/detect/project_detector.hpp"
#include "project/devserver/dev_server_launch.hpp"
#include "project/devserver/dev_server_runner.hpp"
#include "project/devserver/run_record_store.hpp"
#include "project/devserver/shell_path.hpp"

using namespace orvek::project;

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    if (argc != 4) {
        std::fprintf(stderr, "usage: crashing_host RECORD_FOLDER SPACE_ID PROJECT_FOLDER\n");
        return 2;
    }
    ProjectDetection detection = ProjectDetector::detect(argv[3]);
    const ProjectProfile* profile = detection.profile();
    if (profile == nullptr || !profile->command) {
        std::fprintf(stderr, "crashing_host: nothing to run in %s\n", argv[3]);
        return 1;
    }
    auto probe = std::make_shared<PortProbe>();
    auto planned = DevServerLaunch::make(*profile, argv[3], DevServerPhase::serve,
                                         ShellPath::resolveShared(profile->requiredTool()), *probe,
                                         orvek::platform::processEnvironment());
    if (std::holds_alternative<DevServerFailure>(planned)) {
        std::fprintf(stderr, "crashing_host: the launch could not be planned\n");
        return 1;
    }
    auto records = std::make_shared<RunRecordStore>(argv[1], nullptr, 2.0);
    auto runner = DevServerRunner::make(std::get<DevServerLaunch>(std::move(planned)), probe, records, argv[2],
                                        [] { return std::chrono::system_clock::now(); },
                                        std::make_shared<DevServerLog>(DevServerLog::capacity));
    std::mutex lock;
    std::condition_variable changed;
    DevServerState last;
    runner->setOnStateChange([&](const DevServerState& state) {
        std::scoped_lock held(lock);
        last = state;
        changed.notify_all();
    });
    runner->start();
    {
        std::unique_lock held(lock);
        bool settled = changed.wait_for(held, std::chrono::seconds(30), [&] {
            return last.address().has_value() || (!last.isActive() && last.name() != "idle");
        });
        if (!settled || !last.address()) {
            std::fprintf(stderr, "crashing_host: the server did not reach running (%s)\n",
                         std::string(last.name()).c_str());
            held.unlock();
            runner->killNow();
            return 1;
        }
        std::cout << "running " << runner->pgid().value_or(0) << " " << last.address()->url << std::endl;
    }
    std::string ignored;
    while (std::getline(std::cin, ignored)) {
    }
    runner->killNow();
    return 0;
}
