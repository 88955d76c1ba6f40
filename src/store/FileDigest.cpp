#include "store/FileDigest.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "base/Exception.h"
#include "base/Fd.h"

namespace {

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
        ssize_t n = readRetry(fd.get(), block.data(), block.size());
        if (n < 0) throw Exception("Cannot read " + path + " on the server");
        if (n == 0) break;
        EVP_DigestUpdate(context.get(), block.data(), static_cast<size_t>(n));
        kilobytes += static_cast<int>((n + 1023) / 1024);
        if (kilobytes > 1023) {
            if (progress) progress(kilobytes);
            kilobytes = 0;
        }
    }
    if (progress) progress(kilobytes);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context.get(), digest, &length);
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 15];
    }
    return text;
}
