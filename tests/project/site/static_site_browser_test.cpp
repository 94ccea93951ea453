// A real browser against the server: headless Chromium renders a page with its script and stylesheet, and
// a page of another site can neither read from the server nor run the server's scripts.

#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/project/site/static_site_fixture.hpp"

namespace orvek::project {
namespace {

using namespace site_testing;

// Used both for the check in SetUp and as the program to run, so the tests are skipped exactly
// when this path cannot be executed.
constexpr const char* chromium = "/usr/bin/chromium";

// The DOM after the page loaded and its scripts ran, as Chromium prints it.
std::string renderedDOM(const std::string& url, const std::filesystem::path& profile) {
    // The profile folder is given by the caller, which keeps the user's own browser data out of
    // the run. The virtual time budget lets scripts and pending requests finish before the DOM is
    // printed.
    std::vector<std::string> argv{chromium,
                                  "--headless",
                                  "--disable-gpu",
                                  "--disable-quic",
                                  "--no-first-run",
                                  "--disable-background-networking",
                                  "--disable-component-update",
                                  "--disable-sync",
                                  "--user-data-dir=" + profile.string(),
                                  "--virtual-time-budget=5000",
                                  "--dump-dom"};
    if (::geteuid() == 0) argv.emplace_back("--no-sandbox");  // Chromium refuses to sandbox as root
    argv.push_back(url);
    testing::ChildProcess browser(testing::ChildProcess::Options{.argv = argv});
    // Output is read to its end before waiting for the exit. A DOM larger than the pipe's buffer
    // would otherwise block the browser while the test waits for it.
    std::string dom = browser.readRemainingStdout(60);
    EXPECT_EQ(browser.wait(60), 0) << browser.stderrText();
    return dom;
}

class StaticSiteBrowser : public ::testing::Test {
   protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp, so no files are written, no server is started, and the
        // test body does not run.
        if (::access(chromium, X_OK) != 0) GTEST_SKIP() << "no Chromium at " << chromium;
        writeFile(site.folder / "index.html",
                  "<!doctype html><html><head><link rel=\"stylesheet\" href=\"/style.css\">"
                  "<script src=\"/app.js\"></script></head>"
                  "<body><div id=\"box\">box</div><p id=\"out\">script did not run</p></body></html>");
        // Written in the form in which getComputedStyle reports a colour, so the test can look for
        // the same text.
        writeFile(site.folder / "style.css", "#box { color: rgb(10, 20, 30); }\n");
        // The script sits in the head and runs before the body exists, so it waits for
        // DOMContentLoaded before looking up elements.
        writeFile(site.folder / "app.js",
                  "document.addEventListener('DOMContentLoaded', () => {\n"
                  "  const color = getComputedStyle(document.getElementById('box')).color;\n"
                  "  document.getElementById('out').textContent = 'script ran, box is ' + color;\n"
                  "});\n");
        writeFile(site.folder / "secret.txt", "the user's own data");
        port = site.start();
    }

    // The server logs each request on the out stream as method, path and status, for example "GET
    // /app.js 200".
    std::vector<std::string> requestLines() const { return logTexts(*site.log, DevServerLog::Stream::out); }

    SiteServer site;
    int port = 0;
};

TEST_F(StaticSiteBrowser, RendersThePageWithItsScriptAndStylesheet) {
    const std::string dom = renderedDOM("http://127.0.0.1:" + std::to_string(port) + "/", site.temp / "profile");
    // This one sentence proves both parts: without the script the paragraph keeps its first text,
    // and without the stylesheet the colour would be another.
    EXPECT_NE(dom.find("script ran, box is rgb(10, 20, 30)"), std::string::npos) << dom;
    const auto lines = requestLines();
    // Only presence is checked, because the browser may ask for the stylesheet and the script in
    // either order and may request more than these.
    for (const char* line : {"GET / 200", "GET /style.css 200", "GET /app.js 200"}) {
        EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;
    }
}

// A script element may load from another site without that site's consent, while fetch needs it to
// read the answer. The browser's own rules would thus stop the reading but not the script, so the
// server has to refuse by itself.
TEST_F(StaticSiteBrowser, APageOfAnotherSiteCanNeitherReadNorRunWhatItServes) {
    // The other site: a second server, opened as localhost, which is another site than 127.0.0.1.
    SiteServer other;
    const std::string own = "http://127.0.0.1:" + std::to_string(port);
    // The page has its own box and out elements, so app.js would find what it needs and change the
    // paragraph if it were allowed to run.
    writeFile(other.folder / "attack.html",
              "<!doctype html><html><body><div id=\"box\"></div><p id=\"out\">script did not run</p>"
              "<p id=\"fetch\">fetch pending</p>"
              "<script src=\"" + own + "/app.js\"></script>"
              "<script>fetch('" + own + "/secret.txt').then(r => r.text()).then("
              "t => { document.getElementById('fetch').textContent = 'fetch read: ' + t; },"
              "e => { document.getElementById('fetch').textContent = 'fetch failed'; });</script>"
              "</body></html>");
    const int otherPort = other.start();

    const std::string dom =
        renderedDOM("http://localhost:" + std::to_string(otherPort) + "/attack.html", site.temp / "profile");
    EXPECT_NE(dom.find("script did not run"), std::string::npos) << dom;
    EXPECT_NE(dom.find("fetch failed"), std::string::npos) << dom;
    // This text is stored only in the first server's folder, so finding it in the DOM would mean
    // that the other page had read it.
    EXPECT_EQ(dom.find("the user's own data"), std::string::npos) << dom;
    // Refused by the server itself, not only hidden by the browser.
    const auto lines = requestLines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "GET /app.js 403"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "GET /secret.txt 403"), lines.end());
    // Rules out that a further request for the script was answered after one had been refused.
    EXPECT_EQ(std::find(lines.begin(), lines.end(), "GET /app.js 200"), lines.end());
}

}  // namespace
}  // namespace orvek::project
