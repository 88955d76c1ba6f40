// The settings the store and its sessions work with, taken from the
// configuration once per store (a store is rebuilt after every reload), so
// that the store can also be built from settings handed in directly.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "process/Process.h"

class Config;

struct StoreSettings {
    std::string spoolDir;  // trailing "/" removed
    int32_t maxOpenSessions = 3;
    int64_t reservedMBytes = 100;
    int64_t maxMBytesInSpoolDir = 4000;
    int64_t maxMBytesPerSession = 800;
    bool imageOnTheFly = true;
    std::vector<std::string> imageFiles;  // one per configured writer
    bool removeSessions = false;
    // Bring every session on disk into agreement with its info file and
    // remove the leftovers of unfinished uploads (once, at the start of the
    // daemon: nothing can be under way then).
    bool mendSessions = false;
    // Names are UTF-8 (the builder's character set); else single bytes.
    bool utf8Names = true;

    // Decoders of audio tracks; a file found to be MP3 or Ogg Vorbis is
    // decoded only while its decoding is on, whatever kind it was sent as.
    bool mp3Decoding = true;
    bool oggDecoding = true;
    std::string mpg123Path = "mpg123";
    std::string mpg123Args = "-q -r 44100 -s --stereo -";
    std::string ogg123Path = "ogg123";
    std::string soxPath = "sox";
    ProcessSettings process;

    // Reads every key; a missing key throws its name + " does not exist", one
    // of another type "invalid item in " + the accessor's name.
    static StoreSettings fromConfig(const Config& config);
};

// True while a writer writes a medium (and is not yet done): uploads and
// removals then pause so that the disk stays free for the writer. Supplied
// by whoever owns the writer status records; none means never.
using WriterActivity = std::function<bool()>;
