// Argument vectors of the cdrecord calls that address one drive: "dev=" and
// the drive's address first, then the call's own words, each one argument
// (an address is never split or formatted, whatever characters it holds).
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

// "dev=" + address.
std::string cdrecordDevArg(std::string_view address);

// {"dev=" + address, words...}, e.g. (address, {"-inq", "-V"}) for the
// medium probe or (address, {"-eject"}) for the tray.
std::vector<std::string> cdrecordDeviceArgs(std::string_view address, std::initializer_list<std::string_view> words);
