// The names the image builder (genisoimage, with the options the server
// passes) gives the files of a session in each kind of directory tree, and
// an index of one medium directory that finds the entries a local file may
// have become. Where the builder shortens or renumbers names, several
// entries may fit one file; the comparison then decides by size and content.
#pragma once

#include "IsoVolume.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kilnverify {

enum class NameMatch {
    None,
    Loose, // a shortened or renumbered form of the builder's name
    Exact, // the name the builder gives when no other name collides with it
};

// The Joliet names of a local name, without a final ".": the name read as
// UTF-8 (cut before the first character outside UCS-2) and read as Latin-1
// (the builder's input character set follows its locale), each cut to 64
// and to 103 characters, with the characters Joliet forbids as "_".
std::vector<std::string> jolietNames(const std::string& localName);

// An ISO 9660 name as the builder makes it from a local name before it is
// shortened: upper case, "_" for every character but letters, digits and
// the extension's dot, ".tar.gz" and ".ps.gz" as ".TGZ" and ".PSZ".
struct IsoName {
    std::string base;
    std::string extension;
    std::string text() const { return extension.empty() ? base : base + "." + extension; }
};
IsoName isoName(const std::string& localName);

// How well `onMedium` (as IsoVolume reads it: version and a final "."
// removed) fits as the builder's name for `localName`.
NameMatch builderNameMatch(const std::string& localName, const std::string& onMedium, NameKind kind);

struct Candidate {
    size_t entry = 0;
    NameMatch match = NameMatch::None;
};

// The entries of one medium directory, indexed for builderNameMatch.
class NameIndex {
public:
    NameIndex(const std::vector<IsoEntry>& entries, NameKind kind);

    // The entries `localName` may have become, exact matches first, each in
    // directory order.
    std::vector<Candidate> candidates(const std::string& localName) const;

private:
    const std::vector<IsoEntry>& entries_;
    NameKind kind_;
    // Rock Ridge and Joliet: by name. Plain names: by the first character
    // of the upper-case name, which shortening and renumbering keep.
    std::unordered_map<std::string, std::vector<size_t>> byKey_;
    std::vector<std::string> upperNames_; // plain names only
};

} // namespace kilnverify
