/*
 * Compares the path exactly with the two service endpoints, builds the document for the one that
 * fits, and returns none otherwise, so that the caller can answer other paths itself.
 */
#include "web/ServiceEndpoints.h"

#include "config/Config.h"
#include "web/Metrics.h"
#include "web/StatusDocument.h"

std::optional<HTTPResponse> serviceResponse(std::string_view path) {
    if (path != "/status.json" && path != "/metrics") return std::nullopt;
    PinnedConfig pinned;  // one configuration for the whole document
    HTTPResponse response;
    if (path == "/metrics")
        response.setContent(Metrics::text(), "text/plain; version=0.0.4; charset=utf-8");
    else
        response.setContent(Status::document(), "application/json; charset=utf-8");
    return response;
}
