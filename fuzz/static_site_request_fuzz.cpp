// Fuzzes the static site server's request side: any bytes as a request head, through the request-line
// check, the header split, the Host and Origin rules, the path decoding and the response head. The folder
// does not exist, so every target that gets that far resolves to 404 without touching real files.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fuzz/fuzz_support.hpp"
#include "project/site/static_site_server.hpp"

using orvek::fuzz::require;
using orvek::project::StaticSiteServer;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view head = orvek::fuzz::textOf(data, size);

    auto answer = StaticSiteServer::answer(head, 8080, "/nonexistent-orvek-fuzz-root");
    const std::int64_t status = answer.response.status;
    require(status == 400 || status == 403 || status == 404 || status == 405 || status == 413,
            "an answer without a folder is one of the error statuses");
    const std::string responseHead = StaticSiteServer::responseHead(answer.response);
    require(responseHead.find("\r\n\r\n") == responseHead.size() - 4, "the response head ends at its only blank line");

    if (auto request = StaticSiteServer::parseHead(head)) {
        require(request->method.find(' ') == std::string::npos, "the method holds no space");
        require(request->target.find(' ') == std::string::npos, "the target holds no space");
        for (const auto& [name, value] : request->headers) {
            require(name.find(':') == std::string::npos, "a header name holds no colon");
        }
        auto pieces = StaticSiteServer::pathPieces(request->target);
        if (auto* list = std::get_if<std::vector<std::string>>(&pieces)) {
            for (const std::string& piece : *list) {
                require(!piece.empty() && piece.front() != '.', "path pieces are neither empty nor hidden");
                require(piece.find_first_of(std::string_view("/\\\0", 3)) == std::string::npos,
                        "path pieces hold no slash, backslash or NUL");
            }
        }
    }
    return 0;
}
