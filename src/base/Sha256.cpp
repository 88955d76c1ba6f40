/*
 * Feeds bytes into an OpenSSL digest context and renders the result as hexadecimal text. Both
 * helpers create a fresh Sha256, pass their data through update and finish with hex, which closes
 * the context, so one object serves one digest.
 */
#include "base/Sha256.h"

#include <openssl/evp.h>

#include <stdexcept>
#include <vector>

#include "base/Fd.h"

void Sha256::Free::operator()(evp_md_ctx_st* context) const { EVP_MD_CTX_free(context); }

// A failed start throws, and context_, already built by then, is still freed.
Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
    if (!context_ || EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("no SHA-256 digest available");
}

Sha256::~Sha256() = default;

void Sha256::update(const void* data, size_t length) {
    if (length > 0) EVP_DigestUpdate(context_.get(), data, length);
}

std::string Sha256::hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context_.get(), digest, &length);
    return hexDigits(digest, length);
}

std::string hexDigits(const unsigned char* bytes, size_t length) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    // High half first: byte 0x3f gives "3" and then "f".
    for (size_t i = 0; i < length; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

std::optional<std::string> sha256OfFd(int fd) {
    Sha256 digest;
    std::vector<unsigned char> block(1 << 16);
    for (;;) {
        ssize_t n = readRetry(fd, block.data(), block.size());
        // Bytes hashed before the failure are abandoned, so a partial digest never gets out.
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        digest.update(block.data(), static_cast<size_t>(n));
    }
    return digest.hex();
}

std::string sha256OfText(const std::string& text) {
    Sha256 digest;
    digest.update(text.data(), text.size());
    return digest.hex();
}
