// The shell tools that maintain the accounts file: the executable started
// under the name Zoduzedode sets the password of an account, under the name
// Zuvozozarur it adds one. Both prompt for the password on standard output
// and read it from standard input.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

enum class AccountTool { None, SetPassword, AddAccount };

// Which tool argument 0 names (a plain suffix test, so a path in front of
// the name does not matter).
AccountTool accountToolFor(std::string_view argv0);

// Reads the password line: at most 19 characters, of which the last is taken
// for the line end and dropped, so that only 18 characters of a longer line
// count. Input that ends without a line end keeps all its characters. None
// when the input ended before anything was read.
std::optional<std::string> readPasswordLine(FILE* input);

// Runs the tool; returns the exit status.
int runAccountTool(AccountTool tool, int argc, char** argv);
