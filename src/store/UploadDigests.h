// UploadDigest: the SHA-256 digest of one spool file made while its bytes are
// written, so that a disc manifest need not read an upload a second time.
// It belongs to the upload (one thread, no lock): the session feeds it every
// block it writes, in order from the file's first byte, and hands it in when
// the file is complete. Only then is the digest known to digestOf, by the
// file's device, inode, generation and birth time (a file system without
// them gets no digests here) and only while the file's size is still the
// number of bytes that passed.
//
// Files larger than hashedBytes are not digested on the way: hashing runs at
// about the speed of the spool itself, so a large upload would take twice as
// long, while reading it again for a manifest costs little more than the
// hashing. Small files are the other way round: reading ten thousand of them
// again costs far more than digesting their bytes as they pass.
//
// Thread safety: an UploadDigest is its upload's alone; the registry of
// finished digests has one mutex, taken once per finished file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

class Sha256;

class UploadDigest {
public:
    static constexpr uint64_t hashedBytes = 16 << 20;

    UploadDigest();
    ~UploadDigest();
    UploadDigest(const UploadDigest&) = delete;
    UploadDigest& operator=(const UploadDigest&) = delete;

    // A new, empty file: whatever was digested before is dropped.
    void start();
    // The next bytes of the file, after those given before.
    void add(const void* bytes, size_t length);
    // The file open as fd holds exactly what was added: its digest becomes
    // known to UploadDigests::digestOf. Ends this digest either way.
    void finish(int fd);
    // The file is not what was added (or not kept): no digest for it.
    void drop();

private:
    std::unique_ptr<Sha256> digest_;  // none when there is nothing to digest
    uint64_t bytes_ = 0;
};

namespace UploadDigests {

// The digest of the open file fd when its whole content passed an
// UploadDigest that finished it (or it is empty).
std::optional<std::string> digestOf(int fd);

}  // namespace UploadDigests
