/*
 * Copies the address and words into strings of their own, so the returned arguments stay valid
 * after the views' sources are gone.
 */
#include "recording/CdrecordArgs.h"

std::string cdrecordDevArg(std::string_view address) {
    return "dev=" + std::string(address);
}

std::vector<std::string> cdrecordDeviceArgs(std::string_view address, std::initializer_list<std::string_view> words) {
    std::vector<std::string> args;
    args.reserve(words.size() + 1);
    args.push_back(cdrecordDevArg(address));
    for (std::string_view word : words) args.emplace_back(word);
    return args;
}
