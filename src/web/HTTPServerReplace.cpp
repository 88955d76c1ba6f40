/*
 * Edits the caller's string in place, so a value of another length shifts the rest of the buffer.
 */
#include "web/HTTPServer.h"

#include "base/Log.h"

void HTTPServer::replace(std::string& buffer, std::string_view marker, std::string_view value) {
    // An empty marker would be found everywhere.
    if (marker.empty()) return;
    size_t position = 0;
    for (;;) {
        if (Log::traceEnabled("HTTPServer::replace"))
            Log::trace("HTTPServer::replace", "length " + std::to_string(buffer.size()));
        position = buffer.find(marker, position);
        if (position == std::string::npos) return;
        buffer.replace(position, marker.size(), value);
        // Skipping the inserted value also ends the loop when it contains the marker: "a" replaced
        // by "aa" stops at "aa".
        position += value.size();
    }
}
