// Exception: the one error type of the server, carrying a message (often shown
// to the user) and an optional help text (a help page path or a hint).
// Thrown by value, caught by const reference.
#pragma once

#include <exception>
#include <string>
#include <type_traits>
#include <utility>

class Exception : public std::exception {
public:
    // printf-style; the formatted message is cut to 4095 characters.
    // A plain literal without '%' may be passed as is; text that may contain
    // '%' must go through the std::string constructor.
    explicit Exception(const char* format, ...) __attribute__((format(printf, 2, 3)));
    explicit Exception(std::string message) : message_(std::move(message)) {}
    // Message and help text. Not offered for a C text as first argument, so
    // that Exception("cannot open %s", name) always formats.
    template <typename Message, typename Help>
        requires(!std::is_convertible_v<Message, const char*> && std::is_constructible_v<std::string, Message> &&
                 std::is_constructible_v<std::string, Help>)
    Exception(Message&& message, Help&& help)
        : message_(std::forward<Message>(message)), help_(std::forward<Help>(help)) {}

    const std::string& message() const noexcept { return message_; }
    const std::string& help() const noexcept { return help_; }
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
    std::string help_;
};

// Whether `e` is the time-out of a line reader or writer (the Exception
// "timeout"), which a caller may take for a silent tool or peer.
inline bool isTimeout(const Exception& e) noexcept { return e.message() == "timeout"; }

// Thrown by the word tokenizer when it runs out of words. Deliberately not an
// Exception, so that the tokenizer's callers can tell it apart from a real
// failure.
class NoSuchElementException : public std::exception {
public:
    const char* what() const noexcept override { return "NoSuchElementException"; }
};
