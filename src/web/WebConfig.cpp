// The parts of the HTTP messages that read the current configuration.
#include "config/Config.h"
#include "web/AcceptLanguage.h"
#include "web/HTTPResponse.h"
#ifdef KILN_HAVE_MIME_TYPES
#include "config/checks/MimeTypes.h"
#endif

const std::string& AcceptLanguage::getLanguage() { return getLanguage(Config::current().getActiveValue("HttpDir")); }

std::string HTTPResponse::defaultMimeTypeOf(std::string_view path) {
#ifdef KILN_HAVE_MIME_TYPES
    return mimeTypeOf(Config::current().mimeTypes, path);
#else
    (void)path;
    return "application/octet-stream";
#endif
}
