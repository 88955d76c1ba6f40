// The mail that tells a self-registered user the new password.
#pragma once

#include <string>

// Runs the system's mail program directly with "-s", the subject and the
// address, and writes "User: <id>, Password: <password>" and a line end to
// its standard input. Returns the program's exit status (non-zero also when
// it cannot be started or does not finish in time).
int sendAccountMail(const std::string& address, const std::string& id, const std::string& password);
