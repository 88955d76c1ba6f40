#include "BuilderNames.h"

#include <algorithm>
#include <cstdint>

namespace kilnverify {

namespace {

// Joliet allows 64 characters; the builder's long-name option 103.
constexpr size_t kJolietLengths[] = {64, 103};
// Full ISO 9660 names hold 31 characters with the dot; from 28 on the
// builder may have shortened a name, alone or to make room for a counter.
constexpr size_t kMayBeShortened = 28;
// The builder renumbers colliding names with three characters (000 to 009,
// 00A, ...) at the end of the base.
constexpr size_t kCounterLength = 3;

bool jolietForbidden(uint32_t c) {
    return c < 0x20 || c == 0x7F || c == '*' || c == ':' || c == ';' || c == '?' || c == '\\';
}

// The code points of a UTF-8 name up to the first one the builder cannot
// convert to UCS-2 (a malformed sequence or one beyond U+FFFF).
std::vector<uint32_t> utf8CodePoints(const std::string& name) {
    std::vector<uint32_t> points;
    for (size_t i = 0; i < name.size();) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        size_t length = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 0;
        if (length == 0 || i + length > name.size())
            break;
        uint32_t point = length == 1 ? c : length == 2 ? (c & 0x1F) : (c & 0x0F);
        bool valid = true;
        for (size_t k = 1; k < length; ++k) {
            unsigned char next = static_cast<unsigned char>(name[i + k]);
            valid = valid && (next & 0xC0) == 0x80;
            point = point << 6 | (next & 0x3F);
        }
        if (!valid || (length == 2 && point < 0x80) || (length == 3 && (point < 0x800 ||
                                                                       (point >= 0xD800 && point < 0xE000))))
            break;
        points.push_back(point);
        i += length;
    }
    return points;
}

// Latin-1: every byte one character; the C1 controls have no character.
std::vector<uint32_t> latin1CodePoints(const std::string& name) {
    std::vector<uint32_t> points;
    for (unsigned char c : name)
        points.push_back(c >= 0x80 && c < 0xA0 ? '_' : c);
    return points;
}

std::string jolietText(const std::vector<uint32_t>& points, size_t length) {
    std::string text;
    for (size_t i = 0; i < points.size() && i < length; ++i)
        appendUtf8(text, jolietForbidden(points[i]) ? '_' : points[i]);
    if (!text.empty() && text.back() == '.')
        text.pop_back();
    return text;
}

char isoCharacter(char c) {
    if (c >= 'a' && c <= 'z')
        return char(c - 'a' + 'A');
    // The builder leaves DEL as it is.
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == 0x7F)
        return c;
    return '_';
}

std::string isoCharacters(const std::string& text) {
    std::string out = text;
    std::transform(out.begin(), out.end(), out.begin(), isoCharacter);
    return out;
}

std::string upper(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z')
            c = char(c - 'a' + 'A');
    return text;
}

bool isCounter(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'); });
}

// `have` is the name on the medium in upper case, `want` the builder's name
// for the local file before shortening.
NameMatch isoNameMatch(const IsoName& want, const std::string& wantText, std::string_view have) {
    if (have == wantText)
        return NameMatch::Exact;
    size_t dot = have.rfind('.');
    std::string_view base = have.substr(0, dot);
    std::string_view extension = dot == std::string_view::npos ? std::string_view() : have.substr(dot + 1);
    // The builder writes the dot also when there is no extension.
    bool mayBeShortened = want.base.size() + 1 + want.extension.size() >= kMayBeShortened;
    bool extensionFits = extension == want.extension ||
                         (mayBeShortened && !extension.empty() && want.extension.starts_with(extension));
    if (!extensionFits || base.empty())
        return NameMatch::None;
    auto baseFits = [&](std::string_view stem) {
        return stem == want.base || (mayBeShortened && !stem.empty() && want.base.starts_with(stem));
    };
    if (baseFits(base))
        return NameMatch::Loose;
    if (base.size() > kCounterLength && isCounter(base.substr(base.size() - kCounterLength)) &&
        baseFits(base.substr(0, base.size() - kCounterLength)))
        return NameMatch::Loose;
    return NameMatch::None;
}

} // namespace

std::vector<std::string> jolietNames(const std::string& localName) {
    std::vector<std::string> names;
    for (const auto& points : {utf8CodePoints(localName), latin1CodePoints(localName)})
        for (size_t length : kJolietLengths) {
            std::string text = jolietText(points, length);
            if (!text.empty() && std::find(names.begin(), names.end(), text) == names.end())
                names.push_back(std::move(text));
        }
    return names;
}

IsoName isoName(const std::string& localName) {
    // A leading dot never starts the extension.
    size_t dot = localName.rfind('.');
    if (dot == 0)
        dot = std::string::npos;
    IsoName name;
    for (const auto& [suffix, extension] : {std::pair{".tar.gz", "TGZ"}, std::pair{".ps.gz", "PSZ"}}) {
        std::string_view tail(suffix);
        if (localName.size() > tail.size() && localName.ends_with(tail)) {
            name.base = isoCharacters(localName.substr(0, localName.size() - tail.size()));
            name.extension = extension;
            return name;
        }
    }
    if (dot == std::string::npos) {
        name.base = isoCharacters(localName);
    } else {
        name.base = isoCharacters(localName.substr(0, dot));
        name.extension = isoCharacters(localName.substr(dot + 1));
    }
    return name;
}

NameMatch builderNameMatch(const std::string& localName, const std::string& onMedium, NameKind kind) {
    switch (kind) {
    case NameKind::RockRidge:
        return onMedium == localName ? NameMatch::Exact : NameMatch::None;
    case NameKind::Joliet: {
        auto names = jolietNames(localName);
        return std::find(names.begin(), names.end(), onMedium) != names.end() ? NameMatch::Exact : NameMatch::None;
    }
    case NameKind::Plain: {
        IsoName want = isoName(localName);
        return isoNameMatch(want, want.text(), upper(onMedium));
    }
    }
    return NameMatch::None;
}

NameIndex::NameIndex(const std::vector<IsoEntry>& entries, NameKind kind) : entries_(entries), kind_(kind) {
    for (size_t i = 0; i < entries.size(); ++i) {
        if (kind == NameKind::Plain) {
            upperNames_.push_back(upper(entries[i].name));
            byKey_[upperNames_.back().substr(0, 1)].push_back(i);
        } else {
            byKey_[entries[i].name].push_back(i);
        }
    }
}

std::vector<Candidate> NameIndex::candidates(const std::string& localName) const {
    std::vector<Candidate> found;
    auto bucket = [this](const std::string& key) -> const std::vector<size_t>* {
        auto it = byKey_.find(key);
        return it == byKey_.end() ? nullptr : &it->second;
    };
    if (kind_ == NameKind::Plain) {
        IsoName want = isoName(localName);
        std::string wantText = want.text();
        if (const auto* entries = bucket(want.base.substr(0, 1)))
            for (size_t entry : *entries)
                if (NameMatch match = isoNameMatch(want, wantText, upperNames_[entry]); match != NameMatch::None)
                    found.push_back(Candidate{entry, match});
    } else {
        // Joliet names and Rock Ridge names are found as they are; every
        // entry under one of them is an exact match.
        std::vector<std::string> keys = kind_ == NameKind::Joliet ? jolietNames(localName)
                                                                  : std::vector<std::string>{localName};
        for (const auto& key : keys)
            if (const auto* entries = bucket(key))
                for (size_t entry : *entries)
                    found.push_back(Candidate{entry, NameMatch::Exact});
    }
    std::stable_sort(found.begin(), found.end(), [](const Candidate& a, const Candidate& b) {
        return a.match == NameMatch::Exact && b.match != NameMatch::Exact;
    });
    return found;
}

} // namespace kilnverify
