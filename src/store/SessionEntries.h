// The names of the entries of a session directory: the tracks
// ("track001", "track002.iso", "track003.wav" and their ".inf" companions)
// and the files of uploads still under way, which stay beside the tracks
// under names of their own until every byte has arrived, so that nothing
// unfinished ever looks like a part of the session.
#pragma once

#include <string>

namespace SessionEntries {

// The file being uploaded with putFile (or putFileStart and its pieces).
inline constexpr const char* fileUpload = "Kilnserver.upload";
// The track being uploaded or converted.
inline constexpr const char* trackUpload = "Kilnserver.track";
// The bytes of the audio track being received, kept while the track may
// still be continued, so that its decoder can be run again on all of it.
inline constexpr const char* audioSource = "Kilnserver.source";

// "track001" and the like: the entry of track `number` with `suffix`.
std::string trackName(int number, const char* suffix = "");
// The number of a track entry "track<n>..." that is not a companion file,
// or -1 (also for numbers above the most tracks a session can have).
int trackNumberOf(const std::string& name);
// True for the names of the upload files above.
bool isUploadLeftover(const std::string& name);

}  // namespace SessionEntries
