// The content type of a file name, looked up in the text of a "mime.types"
// file (a content type followed by its extensions on each line).
#pragma once

#include <string>
#include <string_view>

// The extension is the text after the last "." (the whole name without
// one); "application/octet-stream" when the table does not list it.
std::string mimeTypeOf(std::string_view mimeTypes, std::string_view fileName);
