// Mail sent by the server: the new password of a self-registered user, and
// (through sendMail) the note about a failed order.
#pragma once

#include <string>

// Runs the system's mail program directly with "-s", `subject` and
// `address` (each one argument of its own, never read by a shell), writes
// `text` to its standard input and collects what it prints. Returns the
// program's exit status, or -1 when it cannot be run (e.g. cannot be
// started, or does not finish in time); that failure is logged as
// "mail: <message>". The text itself never goes to the log.
int sendMail(const std::string& address, const std::string& subject, const std::string& text);

// sendMail with "User: <id>, Password: <password>" and a line end.
int sendAccountMail(const std::string& address, const std::string& id, const std::string& password);

// sendMail to the operator with the subject of a failed order's note; an
// exit status other than 0 is logged.
void sendErrorMail(const std::string& address, const std::string& text);
