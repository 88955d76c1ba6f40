/*
 * Feeds a file through OpenSSL's MD5 context in 65536-byte blocks and returns the hexadecimal
 * digest, telling the caller about progress on the way.
 */
#include "store/FileDigest.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "base/Exception.h"
#include "base/Fd.h"
#include "base/Sha256.h"

namespace {

// Lets unique_ptr free the OpenSSL context on every way out, the exceptions included.
struct ContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

}  // namespace

std::string md5OfFile(const std::string& path, const std::function<void(int kilobytes)>& progress) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    std::unique_ptr<EVP_MD_CTX, ContextFree> context(EVP_MD_CTX_new());
    if (!fd || !context || EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr) != 1) {
        throw Exception("Cannot read " + path + " on the server");
    }
    std::vector<unsigned char> block(65536);
    int kilobytes = 0;
    for (;;) {
        // Whole blocks, so that the progress counts the blocks of the file,
        // not the pieces a read happened to return.
        size_t filled = 0;
        while (filled < block.size()) {
            ssize_t n = readRetry(fd.get(), block.data() + filled, block.size() - filled);
            if (n < 0) throw Exception("Cannot read " + path + " on the server");
            if (n == 0) break;
            filled += static_cast<size_t>(n);
        }
        if (filled == 0) break;
        EVP_DigestUpdate(context.get(), block.data(), filled);
        kilobytes += static_cast<int>((filled + 1023) / 1024);
        // A full block adds 64, so a large file reports 1024 after each 16 blocks; the counter
        // then starts again at 0.
        if (kilobytes > 1023) {
            if (progress) progress(kilobytes);
            kilobytes = 0;
        }
        if (filled < block.size()) break;  // the end of the file was reached
    }
    // Runs even when nothing is left: a file of 1048576 bytes reports 1024 and then 0, an empty
    // one just 0, and 1500 bytes report 2.
    if (progress) progress(kilobytes);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context.get(), digest, &length);
    return hexDigits(digest, length);
}
