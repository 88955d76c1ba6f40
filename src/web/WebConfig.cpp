// The parts of the HTTP messages that read the current configuration.
#include <map>
#include <mutex>

#include "config/Config.h"
#include "web/AcceptLanguage.h"
#include "web/HTTPResponse.h"
#include "web/MimeTypes.h"

const std::string& AcceptLanguage::getLanguage() { return getLanguage(Config::current()->getActiveValue("HttpDir")); }

namespace {

// Looking an extension up in the text of "mime.types" means searching some
// 70 KB for every file sent; the answers are kept per extension for as long
// as the text stays the same (a reload reads it again). Comparing the text
// costs a fraction of a search.
struct MimeCache {
    std::mutex mutex;  // guards text and types
    std::string text;
    std::map<std::string, std::string, std::less<>> types;
};

std::string cachedMimeTypeOf(const std::string& mimeTypes, std::string_view path) {
    static MimeCache cache;
    size_t dot = path.rfind('.');
    std::string_view extension = dot == std::string_view::npos ? path : path.substr(dot + 1);
    {
        std::lock_guard<std::mutex> guard(cache.mutex);
        if (cache.text == mimeTypes) {
            auto found = cache.types.find(extension);
            if (found != cache.types.end()) return found->second;
        }
    }
    std::string type = mimeTypeOf(mimeTypes, path);
    std::lock_guard<std::mutex> guard(cache.mutex);
    if (cache.text != mimeTypes) {
        cache.text = mimeTypes;
        cache.types.clear();
    }
    // Extensions come from request paths: a bounded table, so that a client
    // cannot make it grow without end.
    if (cache.types.size() >= 256) cache.types.clear();
    cache.types.emplace(std::string(extension), type);
    return type;
}

}  // namespace

std::string HTTPResponse::defaultMimeTypeOf(std::string_view path) {
    return cachedMimeTypeOf(Config::current()->mimeTypes, path);
}
