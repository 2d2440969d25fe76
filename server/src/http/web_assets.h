// The web page's files, built into the binary from server/web.
#pragma once

#include <cstddef>
#include <string_view>

namespace tavlo::web {

struct WebAsset {
    std::string_view path;  // as requested, e.g. "/app.js"
    std::string_view content_type;
    std::string_view body;
};

extern const WebAsset kWebAssets[];
extern const size_t kWebAssetCount;

}  // namespace tavlo::web
