// Look-ups in the system account files "/etc/group" and "/etc/passwd"
// (colon-separated fields; a group or user name in field 0, its id in field 2).
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

// Field `resultField` of the first line of `file` whose field `keyField`
// equals `key` exactly; "" when there is none or the file cannot be read.
std::string lookupColonFile(const std::string& file, int keyField, std::string_view key, int resultField);

// Throw "Unknown group: " / "Unknown user: " + name when the name is not there.
gid_t lookupGroupId(std::string_view name, const std::string& file = "/etc/group");
uid_t lookupUserId(std::string_view name, const std::string& file = "/etc/passwd");
// The name of an id; "" when there is none.
std::string groupNameOf(gid_t id, const std::string& file = "/etc/group");
std::string userNameOf(uid_t id, const std::string& file = "/etc/passwd");
