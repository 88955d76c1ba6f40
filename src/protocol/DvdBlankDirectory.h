// DvdBlankDirectory: the empty directory from which a quick blanking writes
// an empty session onto a rewritable DVD. Each blanking gets a directory of
// its own, made afresh with mode 0700 under a sticky temporary directory, so
// that no other user can put files into it (they would land on the disc) or
// swap it for one of theirs while the writing tool runs. It is removed again
// when the object goes.
#pragma once

#include <string>

class DvdBlankDirectory {
public:
    // Throws Exception("cannot create a blanking directory in " + parent +
    // ": " + reason) when the directory cannot be made.
    explicit DvdBlankDirectory(const std::string& parent = "/tmp");
    ~DvdBlankDirectory();
    DvdBlankDirectory(const DvdBlankDirectory&) = delete;
    DvdBlankDirectory& operator=(const DvdBlankDirectory&) = delete;

    const std::string& path() const { return path_; }

private:
    std::string path_;
};
