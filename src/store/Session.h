// Session: one user's project in the spool directory, a directory that holds
// the tracks of a future disc (data tracks as trees of uploaded files, image
// tracks, audio tracks converted on arrival) and the info file with its
// totals. Obtained from the Store, held by one connection, and surviving it:
// reopening reads the info file again.
//
// Every name a client sends is checked (no ".." component, UTF-8, no control
// characters) and walked without following links before anything is created
// or removed, so that nothing outside the session directory is touched.
//
// A file or a track is part of the session only once all of it arrived: it
// is written under an upload name of its own (SessionEntries) and renamed to
// its place when it is complete, or removed (with its bytes uncounted) when
// anything goes wrong, so that an order never burns half a file. An audio
// track is complete when its decoder exited with success and made samples.
//
// Thread safety: a Session belongs to one connection thread; only the Store
// is shared, and every write goes through its lock.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/Fd.h"
#include "store/InfoFile.h"
#include "store/UploadDigests.h"

class AudioToWAV;
class InputStream;
class Store;

class Session {
public:
    // Opens the directory `path` (reading its info file) or creates it with an
    // empty info file. Throws "internal error: Cannot read sessionInfo." /
    // "internal error: Cannot create infofile.".
    Session(Store& store, int connection, std::string dirName, std::string path);
    // Drops an unfinished file or track, rewrites the info file, frees the
    // slot and, with removeSessions, removes the session from disk.
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // A new track of `kind` (letter case ignored): "image"/"iso" an image
    // file, "wav"/"mp3"/"ogg" an audio track (converted unless noConversion),
    // "inf" the companion file of the current track, anything else a data
    // directory. Returns the track number.
    int newTrack(std::string_view kind, bool noConversion = false);
    // Walk the tracks in number order; none after the last.
    std::optional<std::string> firstTrack();
    std::optional<std::string> nextTrack();

    // Files of the current data track. A start closes a file still open
    // (as putFileEnd(-1, 0)). A failing continuation drops the open file.
    void putFileStart(const std::string& name);
    void putFileContinue(const char* bytes, int length);
    // `size` bytes of the input into the open file; on a failure other than
    // the end of the input the unread bytes are skipped, so that the protocol
    // stays in step.
    void putFileContinue(InputStream& input, int64_t size);
    // Closes the open file and puts it in its place; mode >= 0 also sets its
    // permission bits and its access and modification times. Mode -1 only
    // closes.
    void putFileEnd(int mode, time_t time);
    // Drops the open file: the upload did not arrive whole.
    void abandonFile();
    void putFile(const std::string& name, InputStream& input, int64_t size, int mode, time_t time);
    // A file of `size` bytes: `content`, then zero bytes.
    void writeFile(const std::string& name, std::string_view content, int64_t size, int mode, time_t time);
    void makeDirectory(const std::string& name, time_t time);
    void removeFile(const std::string& name);
    // `name` becomes a symbolic link to `serverPath`.
    void addLink(const std::string& name, const std::string& serverPath);

    // Tracks. newTrack starts a track that storeTrack fills (in one or more
    // batches) and finishTrack completes; continueTrack reopens the last
    // track for more bytes (an audio track is then decoded again from all
    // its bytes). A failure in any of them drops the track.
    void storeTrack(InputStream& input, int64_t size);
    void continueTrack();
    // Completes the track being stored: an audio track's decoder must end
    // with success and samples (else "not an MP3 file", "unsupported audio
    // format: Opus", "the decoder failed: ..." and the like).
    void finishTrack();
    // What the decoders of the last audio track had to say for the client
    // (warnings, a truncated stream, another format than the one named).
    std::vector<std::string> takeTrackNotes();
    // Drops the track being stored.
    void abandonTrack();
    void addTrackFromFile(const std::string& serverPath, std::string_view kind);
    // The decoder of the audio track being stored ends; its last samples and
    // the WAV header are written. Throws when the track is unusable.
    void closeAudioTrack();
    // Throws unless tracks 1 to tracks() are all there, each audio track a
    // whole WAV file: "track 2 of 3 is missing", "track 2 is incomplete".
    void checkTracks() const;

    int connection() const noexcept { return connection_; }
    const std::string& dirName() const noexcept { return dirName_; }
    const std::string& directory() const noexcept { return directory_; }
    const std::optional<std::string>& currentTrack() const noexcept { return currentTrack_; }
    int currentTrackNumber() const noexcept { return currentTrackNumber_; }
    int files() const noexcept { return files_; }
    int tracks() const noexcept { return tracks_; }
    int64_t size() const noexcept { return size_; }
    int links() const noexcept { return links_; }
    bool hasOpenFile() const noexcept { return openFile_.valid(); }
    bool isStoringTrack() const noexcept { return pending_.has_value(); }

    // Class operations on a directory path.
    static bool isSessionDirectory(const std::string& path);
    // All 0 when the session directory does not exist, and when its info
    // file is damaged (which is logged).
    static SessionInfo readInfo(const std::string& path);
    // The info file of the session directory `path`; none (and a log line
    // that says why) when it cannot be read or holds numbers out of bounds.
    static std::optional<SessionInfo> readCheckedInfo(const std::string& path);

private:
    // The track being stored under the upload name, and what to go back to
    // when it fails.
    struct PendingTrack {
        std::string path;           // its place once complete
        UniqueFd fd;                // the upload file, opened by the first batch
        bool fresh = true;          // the upload file starts empty
        bool companion = false;     // an ".inf" file, not a numbered track
        int64_t bytes = 0;          // written by this upload
        int64_t earlierBytes = 0;   // of the track before a continuation
        int previousTracks = 0;
        std::optional<std::string> previousTrack;
        bool previousIsDirectory = false;
        int previousNumber = 0;
    };

    std::string entryPath(const char* name) const;
    void ensureDataTrack();
    // `path` is about to be replaced or removed: what it held is uncounted.
    void removeEntry(const std::string& path);
    // Bytes that are no longer on disk leave the session and store sizes.
    void forget(int64_t bytes);
    void dropAudioSource();
    // Whether the converter copies the uploaded bytes to the audio source.
    void keepAudioSource(bool on);
    void writeTrackBytes(const char* bytes, int length);
    // Opens the upload file of the pending track once; false when it cannot.
    bool openPendingTrack();
    std::string dataPath(const std::string& name);
    // Creates `relative` and its parents in the current data track (the
    // first time only); false when one cannot be made a directory.
    bool makeDirectories(const std::string& relative);
    void forgetDirectories();
    // Writes into fd through the store; a file of a data track has its
    // digest made on the way.
    void copy(const char* bytes, int length, int fd, UploadDigest* digest = nullptr);
    // `size` bytes of the input into fd; on a failure the bytes not yet read
    // are skipped before the exception goes on.
    void copyFromStream(InputStream& input, int fd, int64_t size, UploadDigest* digest = nullptr);
    void checkSessionLimit(int64_t more) const;
    void writeInfo() const;

    Store& store_;
    const int connection_;
    const std::string dirName_;
    const std::string directory_;
    UniqueFd openFile_;          // under SessionEntries::fileUpload
    std::string currentFile_;    // where it goes when complete
    int64_t openFileBytes_ = 0;
    UploadDigest openFileDigest_;
    std::optional<std::string> currentTrack_;
    // The data track checked to be a real directory, and the directories in
    // it that this session made or found to be real directories: a name
    // below one of them needs no second look at them. Emptied whenever a
    // directory is removed (a link may then take its place).
    std::string knownTrack_;
    std::unordered_set<std::string> knownDirectories_;
    bool currentTrackIsDirectory_ = false;
    int currentTrackNumber_ = 0;
    int files_ = 0;
    int tracks_ = 0;
    int64_t size_ = 0;  // bytes
    int links_ = 0;
    std::unique_ptr<AudioToWAV> converter_;
    std::optional<PendingTrack> pending_;
    // The uploaded bytes of the last audio track, and the kind it was sent
    // as, while it may be continued.
    UniqueFd audioSource_;
    int64_t audioSourceBytes_ = 0;
    std::string audioKind_;
    std::vector<std::string> trackNotes_;
};
