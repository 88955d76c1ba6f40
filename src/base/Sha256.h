// SHA-256 digests as the manifests of data discs record them: lower-case
// hexadecimal, made from pieces as they pass or from a whole descriptor.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

struct evp_md_ctx_st;

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(const void* data, size_t length);
    // Ends the digest; the object is then spent.
    std::string hex();

private:
    struct Free {
        void operator()(evp_md_ctx_st* context) const;
    };
    std::unique_ptr<evp_md_ctx_st, Free> context_;
};

// The digest of what fd holds from its position to its end; nothing when a
// read fails (errno tells why).
std::optional<std::string> sha256OfFd(int fd);

// Lower-case hexadecimal digits of a digest's bytes (of any algorithm).
std::string hexDigits(const unsigned char* bytes, size_t length);

// The digest of a text held in memory.
std::string sha256OfText(const std::string& text);
