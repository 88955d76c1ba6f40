// Putting local files and directories into the open session: the tree is
// walked first (so that progress can show a total), then sent entry by entry
// with modes and modification times, the commands one after the other and
// their replies read as they come (Pipeline). When the server runs on this
// machine, every file larger than a megabyte is offered by its local path
// too; the server compares the first megabyte and links the file instead of
// storing a copy, and we stop sending its data as soon as it answers "file
// linked".
#pragma once

#include "Client.h"
#include "Display.h"
#include "Pipeline.h"

#include <functional>
#include <string>
#include <vector>

namespace kiln {

struct TreeEntry {
    bool directory = false;
    std::string remotePath;  // relative path in the session, "/"-separated
    std::string localPath;   // absolute path on this machine
    unsigned mode = 0;       // permission bits
    long long mtime = 0;
    long long size = 0;
};

// Each PATH: a directory contributes its contents at the top of the disc, a
// file lands at the top under its own name. Symbolic links are followed;
// a directory met twice (a link loop), unreadable entries and special files
// are skipped with a warning. Throws Exception for a PATH that does not exist.
std::vector<TreeEntry> collectTree(const std::vector<std::string>& paths,
                                   const std::function<void(const std::string&)>& warn);

struct UploadStats {
    long long files = 0;
    long long directories = 0;
    long long bytes = 0;   // bytes of the files (linked ones included)
    long long linked = 0;  // files the server linked instead of copying
};

class Uploader {
public:
    Uploader(Client& client, Display& display, bool offerLocalPaths)
        : client_(client), display_(display), local_(offerLocalPaths), pipeline_(client) {}

    // Sends every entry. In image mode, files large enough get a placeholder
    // (putDummy) whose text is "f" + the entry's index; the image stream
    // later asks for their contents by that text. Throws Exception on an
    // ERR answer or a local read error; stops (throws) on Ctrl-C.
    UploadStats send(const std::vector<TreeEntry>& entries, bool imageMode = false);

    // The placeholder text of entry `index` (image mode).
    static std::string placeholderText(size_t index) { return "f" + std::to_string(index); }

private:
    void sendFile(const TreeEntry& entry, UploadStats& stats);
    size_t readPiece(int fd, const TreeEntry& entry, char* buffer, size_t want);
    // Sends a command with its data; an ERR answer throws "<what>: <text>",
    // an OK one goes to `then`.
    void sendCommand(const std::string& line, const char* bytes, size_t length, std::string what, Pipeline::Done then = {});
    // Sends "<command> <name><rest>".
    void nameCommand(const std::string& command, const std::string& name, const std::string& rest, std::string what,
                     Pipeline::Done then = {});
    // A name as it goes to the server. Names go as code points, which a
    // server with UTF-8 file names stores as UTF-8. A server without them
    // stores code points up to 255 as single bytes and makes "_" of the
    // others; it gets the UTF-8 bytes of every name instead, so that the
    // disc carries the names as they are here. Which kind of server it is,
    // is found out before the first non-ASCII name.
    std::string nameWord(const std::string& name);
    // No reply tells the kind, so it is tried out in the session.
    bool serverTakesUtf8Names();
    void checkInterrupt();

    Client& client_;
    Display& display_;
    bool local_;
    Pipeline pipeline_;
    std::string chunk_;  // the piece of a file being sent
    bool nameBytes_ = false;
    bool nameKindKnown_ = false;
    long long sent_ = 0;
    long long total_ = 0;
};

}  // namespace kiln
