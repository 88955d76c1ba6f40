// Small path helpers shared by every layer.
#pragma once

#include <string>

// True when something (of any kind) exists at `path`; links are followed.
bool pathExists(const std::string& path);
// True when `path` is a directory or a link to one.
bool isDirectory(const std::string& path);

// `path` without trailing "/" characters; a lone "/" stays.
std::string removeTrailingSlashes(std::string path);
