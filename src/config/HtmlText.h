// Text that goes into HTML pages: anything a user or a file may have typed
// is escaped before it is shown.
#pragma once

#include <string>
#include <string_view>

// "&", "<", ">", '"' and "'" as character references.
std::string escapeHtml(std::string_view text);
