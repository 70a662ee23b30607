// The live page's files, embedded into the collector at build time
// (cmake/embed_page_assets.cmake): the page itself from web/ and uPlot from
// web/node_modules (./dev setup runs npm ci there). Served from memory: the
// page needs no file and no network at run time.
#pragma once

#include <cstddef>

namespace page {

struct PageAsset {
    const char* path;        // served at
    const char* contentType;
    const unsigned char* data;
    std::size_t size;
};

extern const PageAsset kPageAssets[];
extern const std::size_t kPageAssetCount;

} // namespace page
