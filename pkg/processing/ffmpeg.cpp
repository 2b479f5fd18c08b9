/*
 * Finds an ffmpeg program and builds argument vectors for it; nothing here starts a process.
 * LocateFFmpeg receives its two folder lookups as functions and calls them only once the
 * configured name has given no result. In the command builders argument order carries meaning:
 * options before an -i apply to that input, those after the last input to the output file. Inputs
 * are numbered from 0 in the order of their -i, and the -map values rely on that numbering.
 */
#include "pkg/processing/ffmpeg.h"

#include <unistd.h>

#include <cerrno>
#include <climits>

#include "pkg/system/process.h"
#include "pkg/utils/paths.h"

namespace segmill::processing {

Result<std::string> ExecutableDir() {
  char buf[PATH_MAX];
  // readlink writes no terminating zero, so the path must be cut by the returned length n.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n < 0) return Fail(Error::FromErrno(errno, "readlink", "/proc/self/exe"));
  return utils::DirName(std::string_view(buf, static_cast<size_t>(n)));
}

Result<std::string> WorkingDir() {
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof(buf)) == nullptr) return Fail(Error::FromErrno(errno, "getwd", ""));
  return std::string(buf);
}

Result<std::string> LocateFFmpeg(const std::string& configured,
                                 const std::function<Result<std::string>()>& executable_dir,
                                 const std::function<Result<std::string>()>& working_dir) {
  if (!configured.empty()) {
    if (configured.front() == '/') return configured;
    // A configured name that is not found is no error; the search goes on with the bin/ folders.
    if (auto found = LookPath(configured)) return *found;
  }

  Result<std::string> base = executable_dir();
  if (!base) {
    // With the executable's folder unknown, both bin/ffmpeg checks look under the working folder.
    base = working_dir();
    if (!base) return Fail(base.error());
  }
  if (std::string candidate = utils::SafeJoin(*base, {"bin", "ffmpeg"});
      utils::PathExists(candidate)) {
    return candidate;
  }

  Result<std::string> cwd = working_dir();
  if (!cwd) return Fail(cwd.error());
  if (std::string candidate = utils::SafeJoin(*cwd, {"bin", "ffmpeg"});
      utils::PathExists(candidate)) {
    return candidate;
  }
  return Fail(kFFmpegNotFound);
}

std::string PartialOutputPath(const std::string& output_path) {
  const std::string name = utils::BaseName(output_path);
  size_t dot = name.rfind('.');
  // A leading dot marks a hidden name, not an extension. In that case, or with no dot at all, the
  // suffix goes last: ev gives .ev.partial.
  if (dot == 0 || dot == std::string::npos) dot = name.size();
  return utils::SafeJoin(utils::DirName(output_path),
                         {"." + name.substr(0, dot) + ".partial" + name.substr(dot)});
}

std::vector<std::string> FFmpegCommand(const std::string& program, const std::string& list_path,
                                       const std::string& output_path) {
  // -safe 0 lets the list name absolute paths; the streams are copied, not
  // re-encoded. The output is the run's own temporary file: -y replaces what
  // an interrupted run may have left there.
  return {program, "-nostdin", "-y",      "-f", "concat", "-safe",
          "0",     "-i",       list_path, "-c", "copy",   output_path};
}

std::vector<std::string> FFmpegMuxCommand(const std::string& program, const std::string& video_list,
                                          const std::string& audio_list,
                                          const std::string& output_path) {
  // Maps video from input 0 and audio from input 1, so sound carried in the video files is left
  // out.
  return {program,    "-nostdin", "-y",     "-f",    "concat", "-safe",    "0",        "-i",
          video_list, "-f",       "concat", "-safe", "0",      "-i",       audio_list, "-map",
          "0:v",      "-map",     "1:a",    "-c",    "copy",   output_path};
}

std::vector<std::string> FFmpegJoinCommand(const std::string& program,
                                           const std::string& video_list,
                                           const std::string& audio_list,
                                           const std::string& subtitles,
                                           const std::string& output_path) {
  std::vector<std::string> argv = {program, "-nostdin", "-y", "-f",      "concat",
                                   "-safe", "0",        "-i", video_list};
  if (!audio_list.empty()) {
    argv.insert(argv.end(), {"-f", "concat", "-safe", "0", "-i", audio_list});
  }
  // Without an audio list the subtitles are the second input, number 1; with one they are the
  // third, number 2.
  const std::string sub_input = audio_list.empty() ? "1" : "2";
  argv.insert(argv.end(), {"-i", subtitles, "-map", "0:v"});
  // Without alternate audio, the video's own sound, if any.
  argv.insert(argv.end(), {"-map", audio_list.empty() ? "0:a?" : "1:a"});
  // The later -c:s overrides -c copy for the subtitle stream alone; video and audio are still
  // copied.
  argv.insert(argv.end(),
              {"-map", sub_input + ":s", "-c", "copy", "-c:s", "mov_text", output_path});
  return argv;
}

// Naming the format with -f mpegts means the extension of output_path does not decide it.
std::vector<std::string> FFmpegToTransportStreamCommand(const std::string& program,
                                                        const std::string& input_path,
                                                        const std::string& output_path) {
  // The file is this run's own intermediate: replacing it is intended.
  return {program,    "-v", "error", "-nostdin", "-y",     "-i",
          input_path, "-c", "copy",  "-f",       "mpegts", output_path};
}

}  // namespace segmill::processing
