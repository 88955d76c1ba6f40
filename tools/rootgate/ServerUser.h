// The server user named by the root configuration file: the only caller
// besides root that the privileged helpers serve.
#pragma once

#include <optional>
#include <string>
#include <sys/types.h>

namespace kilngate {

struct ServerUser {
    std::string name;
    std::optional<uid_t> uid; // empty when the user does not exist or the file is not trusted
    std::string problem;      // why uid is empty, for the log
};

// Reads the `user` line of the root configuration file (key and value
// separated by blanks, tabs or "=", "#" in column 1 starts a comment, the
// last `user` line wins). A missing file or line means the default user
// "kilnserve". The file counts only when it is a regular file owned by root
// and writable by nobody else; otherwise no server user is known.
ServerUser readServerUser(const char* rootConfigPath);

// Splits one configuration line into name and value; false for a line that
// holds neither (blank line or comment).
bool splitConfigLine(const std::string& line, std::string& name, std::string& value);

} // namespace kilngate
