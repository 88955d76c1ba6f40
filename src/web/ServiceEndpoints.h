// ServiceEndpoints: the paths for programs beside the pages: the status
// document ("/status.json") and the metrics ("/metrics"). Answered on the
// main port and on the status port.
#pragma once

#include <optional>
#include <string_view>

#include "web/HTTPResponse.h"

// The answer for a path without its query, or none when the path is no
// service endpoint. Builds the document from one configuration snapshot.
std::optional<HTTPResponse> serviceResponse(std::string_view path);
