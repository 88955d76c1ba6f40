// A throw-away directory below $TMPDIR (or /tmp) for one test, removed afterwards.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

class TestDir {
public:
    TestDir() {
        const char* base = std::getenv("TMPDIR");
        // An empty TMPDIR counts as unset.
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/kiln-base-XXXXXX";
        // mkdtemp writes the final name into its argument, so it needs the string's own writable
        // characters.
        char* made = mkdtemp(pattern.data());
        // On failure the path stays empty, and the destructor then removes nothing.
        if (made) path_ = made;
    }
    ~TestDir() {
        // With an error code, a failed removal does not throw from the destructor.
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    // Two copies would both remove the directory.
    TestDir(const TestDir&) = delete;
    TestDir& operator=(const TestDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}
