/*
 * Finds entries in colon-separated account files by scanning from the top on each call, with
 * nothing cached. lookupColonFile compares one field of a line and returns another; the four name
 * and id functions choose the fields. Name to id throws when nothing is found, while id to name
 * returns an empty text.
 */
#include "config/AccountFiles.h"

#include <cstdio>
#include <memory>
#include <vector>

#include "base/Exception.h"
#include "config/Values.h"

namespace {

std::vector<std::string_view> splitFields(std::string_view line) {
    std::vector<std::string_view> fields;
    size_t start = 0;
    for (;;) {
        size_t colon = line.find(':', start);
        // Empty fields are kept so that positions stay fixed: "staff::50:" gives "staff", "", "50"
        // and "".
        fields.push_back(line.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
        if (colon == std::string_view::npos) return fields;
        start = colon + 1;
    }
}

}  // namespace

std::string lookupColonFile(const std::string& file, int keyField, std::string_view key, int resultField) {
    std::unique_ptr<FILE, int (*)(FILE*)> in(std::fopen(file.c_str(), "re"), &std::fclose);
    if (!in) return "";
    char buffer[1024];
    while (std::fgets(buffer, sizeof buffer, in.get()) != nullptr) {
        std::string_view line(buffer);
        if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
        std::vector<std::string_view> fields = splitFields(line);
        if (keyField < static_cast<int>(fields.size()) && fields[keyField] == key) {
            // The views point into buffer, which the next fgets overwrites, so the result is
            // copied. The first matching line decides, even when it lacks resultField.
            return resultField < static_cast<int>(fields.size()) ? std::string(fields[resultField]) : "";
        }
    }
    return "";
}

gid_t lookupGroupId(std::string_view name, const std::string& file) {
    std::string id = lookupColonFile(file, 0, name, 2);
    // An entry with an empty id field counts as unknown as well.
    if (id.empty()) throw Exception("Unknown group: " + std::string(name));
    return static_cast<gid_t>(parseInteger(id));
}

uid_t lookupUserId(std::string_view name, const std::string& file) {
    std::string id = lookupColonFile(file, 0, name, 2);
    if (id.empty()) throw Exception("Unknown user: " + std::string(name));
    return static_cast<uid_t>(parseInteger(id));
}

std::string groupNameOf(gid_t id, const std::string& file) {
    return lookupColonFile(file, 2, std::to_string(id), 0);
}

std::string userNameOf(uid_t id, const std::string& file) {
    return lookupColonFile(file, 2, std::to_string(id), 0);
}
