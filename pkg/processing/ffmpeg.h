// Finding the ffmpeg program and the command that joins a concat list.
//
// The configured program is taken as it is when it is an absolute path,
// otherwise it is searched for like a shell command; failing that, a copy
// shipped in bin/ next to our own executable, then bin/ under the working
// folder, is used.
//
// Thread safety: stateless; safe for concurrent use.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "pkg/runtime/error.h"

namespace segmill::processing {

inline constexpr const char* kFFmpegNotFound =
    "FFmpeg not found. Please install FFmpeg or set FFMPEG_PATH environment variable";

// The folder that holds this process's executable file.
Result<std::string> ExecutableDir();
// The working folder.
Result<std::string> WorkingDir();

// Where the program is, first match wins: `configured` when absolute; its
// shell-style lookup; <executable_dir>/bin/ffmpeg (the working folder when the
// executable's folder is unknown); <working_dir>/bin/ffmpeg. Errors: the
// working folder's error, or kFFmpegNotFound.
Result<std::string> LocateFFmpeg(const std::string& configured,
                                 const std::function<Result<std::string>()>& executable_dir,
                                 const std::function<Result<std::string>()>& working_dir);

// The name ffmpeg writes the MP4 `output_path` under until it has finished:
// hidden, beside it, with the same extension, by which ffmpeg picks the
// format ("out/ev/ev.mp4" is written as "out/ev/.ev.partial.mp4").
std::string PartialOutputPath(const std::string& output_path);

// The argument vector that copies the streams of every file in the list into
// one output file, replacing it, without ever reading standard input (a run
// nobody watches cannot answer a question). Nothing passes through a shell.
std::vector<std::string> FFmpegCommand(const std::string& program, const std::string& list_path,
                                       const std::string& output_path);

// As FFmpegCommand, with the video of the files in `video_list` and the audio
// of those in `audio_list`.
std::vector<std::string> FFmpegMuxCommand(const std::string& program, const std::string& video_list,
                                          const std::string& audio_list,
                                          const std::string& output_path);

// As FFmpegMuxCommand (FFmpegCommand for an empty `audio_list`), with the
// cues of the WebVTT file `subtitles` as a text track (mov_text, the one an
// MP4 holds).
std::vector<std::string> FFmpegJoinCommand(const std::string& program,
                                           const std::string& video_list,
                                           const std::string& audio_list,
                                           const std::string& subtitles,
                                           const std::string& output_path);

// The argument vector that copies the streams of one media file into an
// MPEG-TS file, replacing it: the codec set-up then travels with the media,
// so parts of different set-ups can follow one another.
std::vector<std::string> FFmpegToTransportStreamCommand(const std::string& program,
                                                        const std::string& input_path,
                                                        const std::string& output_path);

}  // namespace segmill::processing
