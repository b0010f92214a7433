// dozor: the command line over the library's C API.
//
// Exit codes: 0 success, 1 the operation failed (one line on stderr),
// 2 the command line was wrong.
#include <CLI/CLI.hpp>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "le/le.h"
#include "live.h"
#include "mp4_writer.h"
#include "pack.h"
#include "progress.h"
#include "talk.h"

extern "C" {
#include <libavutil/log.h>
}

namespace {

constexpr int kFailed = 1;
constexpr int kUsage = 2;

// Writes the tool's one line on stderr, prefixed "dozor: ", and returns exit code 1 so callers can
// return it directly.
int fail(const std::string& message) {
  std::fprintf(stderr, "dozor: %s\n", message.c_str());
  return kFailed;
}

// packDirectory reports failure by throwing. On success the member count it returns is printed
// with the container's path.
int cmdPack(const std::string& dir, const std::string& out) {
  try {
    size_t n = dozor::packDirectory(dir, out);
    std::printf("%s: %zu members\n", out.c_str(), n);
    return 0;
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

int cmdUnpack(const std::string& container) {
  // A 64 KiB buffer receives the path the library writes.
  std::vector<char> out(1 << 16);
  // Only a return of 1 is success. For anything else, le_last_error gives the reason.
  if (le_bundle_resolve_handle(container.c_str(), out.data(), out.size()) != 1) {
    return fail(le_last_error());
  }
  std::printf("%s\n", out.data());
  return 0;
}

int cmdResolve(const std::string& bundle, const std::string& member) {
  std::vector<char> out(1 << 16);
  // 1 means out holds the member's file. 0 means the member is absent and out holds text added to
  // the message. Any other value means the bundle itself could not be resolved.
  int rc = le_bundle_resolve_member(bundle.c_str(), member.c_str(), out.data(), out.size());
  if (rc == 1) {
    std::printf("%s\n", out.data());
    return 0;
  }
  if (rc == 0) return fail("member " + member + " not found: " + out.data());
  return fail("cannot resolve bundle " + bundle);
}

// Holds the render-drive options. These defaults are what the command line shows through
// capture_default_str.
struct RenderDriveArgs {
  std::string bundle, out, model = "b1", ep;
  int threads = 0;
  int frames = 0;  // 0: every drive row
  int fps = 25;
};

// Lets unique_ptr call le_destroy, so every return out of cmdRenderDrive releases the context.
struct CtxCloser {
  void operator()(le_ctx* ctx) const { le_destroy(ctx); }
};

// Renders every idle drive row (crop, then paste) and encodes the canvas
// frames as H.264 in MP4.
int cmdRenderDrive(const RenderDriveArgs& a) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  std::unique_ptr<le_ctx, CtxCloser> ctx(
      le_create(a.bundle.c_str(), a.model.c_str(), a.threads, a.ep.c_str()));
  // A null context means le_create failed, and le_last_error holds why.
  if (!ctx) return fail(le_last_error());
  // Opening is timed apart from rendering, so the summary shows the bundle's load time separately.
  const double openSeconds = std::chrono::duration<double>(Clock::now() - start).count();
  const int rows = le_drive_frames(ctx.get());
  // --frames limits the count only when it is positive and below the number of rows. With 100
  // rows, --frames 30 renders 30, while 0 or 500 renders all 100. A bundle with no rows fails
  // below.
  const int n = a.frames > 0 && a.frames < rows ? a.frames : rows;
  if (n < 1) return fail(a.bundle + " has no drive rows to render");
  const int w = le_width(ctx.get()), h = le_height(ctx.get());
  // One RGBA frame of width × height × 4 bytes is reused for every row. The width is widened to
  // size_t before multiplying.
  std::vector<uint8_t> rgba(static_cast<size_t>(w) * h * 4);
  try {
    dozor::Mp4Writer writer(a.out, w, h, a.fps);
    dozor::Progress progress(n, a.fps);
    for (int i = 0; i < n; ++i) {
      if (le_render_drive_rgba(ctx.get(), i, rgba.data(), rgba.size()) != 1) {
        // Progress is stopped on the failure path as on the success path before the error line is
        // written.
        progress.stop();
        return fail("frame " + std::to_string(i) + ": " + le_last_error());
      }
      writer.add(rgba.data());
      progress.update(i + 1);
    }
    progress.stop();
    // close is called inside the try, so anything it throws is caught below and becomes the tool's
    // line.
    writer.close();
    const double t = progress.seconds();
    // The fps covers rendering and encoding together: 250 frames in 5 s gives 50.0 fps.
    std::printf("%s: %d frames %dx%d, %s; bundle opened in %.2f s, rendered and encoded in "
                "%.2f s (%.1f fps)\n",
                a.out.c_str(), n, w, h, writer.encoderName(), openSeconds, t, n / t);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  return 0;
}

// Runs a command whose failures are exceptions: each becomes the tool's one
// line and exit code 1.
int attempt(const std::function<void()>& command) {
  try {
    command();
    return 0;
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"dozor: talking-avatar bundles on the command line"};
  // Exactly one subcommand must be given; none or several is a usage error.
  app.require_subcommand(1);

  std::string packDir, packOut;
  auto* pack = app.add_subcommand("pack", "Pack a bundle directory into a single-file container");
  pack->add_option("DIR", packDir, "bundle directory")->required();
  pack->add_option("OUT", packOut, "container to write (.pkv)")->required();

  std::string unpackIn;
  auto* unpack = app.add_subcommand("unpack", "Unpack a container once and print its directory");
  unpack->add_option("CONTAINER", unpackIn, "container (.pkv)")->required();

  std::string resolveBundle, resolveName;
  auto* resolve = app.add_subcommand("resolve", "Print the file that holds a bundle member");
  resolve->add_option("BUNDLE", resolveBundle, "bundle directory or container")->required();
  resolve->add_option("MEMBER", resolveName, "logical member name")->required();

  RenderDriveArgs rd;
  auto* render = app.add_subcommand(
      "render-drive", "Render the bundle's idle drive rows into an H.264 MP4 video");
  render->add_option("--bundle", rd.bundle, "bundle directory or container")->required();
  render->add_option("--out", rd.out, "video to write (.mp4)")->required();
  render->add_option("--model", rd.model, "renderer model key (model_<KEY>.onnx)")
      ->capture_default_str();
  render->add_option("--threads", rd.threads, "threads (0: the library's default)")
      ->capture_default_str();
  render->add_option("--ep", rd.ep, "execution provider request (empty: CPU)");
  render->add_option("--frames", rd.frames, "render only the first N rows (0: all)")
      ->capture_default_str();
  // The frame rate is limited to 1..240 before it reaches the writer.
  render->add_option("--fps", rd.fps, "frame rate of the video")->capture_default_str()
      ->check(CLI::Range(1, 240));

  dozor::TalkOptions tk;
  auto* talk = app.add_subcommand(
      "talk", "Render a bundle speaking an audio file into an H.264 + AAC MP4 video");
  talk->add_option("--bundle", tk.bundle, "bundle directory or container")->required();
  talk->add_option("--audio", tk.audio, "speech: any audio file FFmpeg reads")->required();
  talk->add_option("--out", tk.out, "video to write (.mp4)")->required();
  talk->add_option("--w2v", tk.w2v, "speech encoder (default: w2v/w2v.onnx beside the bundle)");
  // --skip and --gain must not be negative; CLI11 rejects such values during parsing with a usage
  // error.
  talk->add_option("--skip", tk.skip, "leading 40 ms frames of speech left out of the video")
      ->capture_default_str()->check(CLI::NonNegativeNumber);
  talk->add_option("--gain", tk.gain, "scale of the speech-driven motion")
      ->capture_default_str()->check(CLI::NonNegativeNumber);
  talk->add_option("--threads", tk.threads, "threads (0: the library's default)")
      ->capture_default_str()->check(CLI::NonNegativeNumber);

  dozor::LiveOptions lv;
  auto* live = app.add_subcommand(
      "live", "Host the avatar in real time and record what a viewer sees and hears");
  live->add_option("--bundle", lv.bundle, "bundle directory or container")->required();
  live->add_option("--out", lv.out, "video to write (.mp4)")->required();
  // --audio and --say feed separate lists, and the group groups them for the requirement below.
  auto* speech = live->add_option_group("speech", "what the avatar says, one utterance each");
  // One value per occurrence: a word after the file is not another file.
  speech->add_option("--audio", lv.audio, "an utterance: any audio file FFmpeg reads")
      ->allow_extra_args(false);
  speech->add_option("--say", lv.say, "an utterance: text spoken by espeak-ng")
      ->allow_extra_args(false)
      ->check(CLI::Validator(
          [](std::string& text) {
            // Text that is empty or only spaces, tabs and newlines is rejected with this message.
            // An empty returned string means the value is valid.
            return text.find_first_not_of(" \t\n") == std::string::npos
                       ? std::string("--say needs some text")
                       : std::string();
          },
          "TEXT"));
  // Exactly one of --audio and --say must be used, and that one may be repeated for several
  // utterances.
  speech->require_option(1);
  live->add_option("--gap", lv.gap, "seconds without speech between utterances")
      ->capture_default_str()->check(CLI::NonNegativeNumber);
  // No capture_default_str here: the default of -1 means no interrupt, so it is not shown.
  live->add_option("--interrupt-at", lv.interruptAt,
                   "interrupt at this many seconds into the recording")
      ->check(CLI::NonNegativeNumber);
  live->add_option("--model", lv.model, "renderer model key (model_<KEY>.onnx)")
      ->capture_default_str();
  live->add_option("--w2v", lv.w2v, "speech encoder (default: w2v/w2v.onnx beside the bundle)");
  live->add_option("--threads", lv.threads, "threads (0: the library's default)")
      ->capture_default_str()->check(CLI::NonNegativeNumber);
  live->add_option("--report", lv.report, "also write the report as JSON to this file");
  live->add_option("--lead", lv.lead, "seconds of idle before the first utterance")
      ->capture_default_str()->check(CLI::NonNegativeNumber);
  live->add_option("--tail", lv.tail, "seconds of idle recorded after the speech has settled")
      ->capture_default_str()->check(CLI::NonNegativeNumber);

  // Parse errors, --help included, go to app.exit, which prints the message and returns a code.
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    int rc = app.exit(e);
    // Help returns 0 and passes through as success. Every other parse failure becomes exit code 2.
    return rc == 0 ? 0 : kUsage;
  }
  // Every failure is reported in the tool's own line; FFmpeg's messages
  // would only add lines before it.
  av_log_set_level(AV_LOG_QUIET);
  // Parsing allowed only one subcommand, so the first test that is true selects the command that
  // was given. The last return is reached only if none matched.
  if (*pack) return cmdPack(packDir, packOut);
  if (*unpack) return cmdUnpack(unpackIn);
  if (*resolve) return cmdResolve(resolveBundle, resolveName);
  if (*render) return cmdRenderDrive(rd);
  // talk and live fail by throwing, so attempt turns their failures into the one-line report and
  // exit code 1.
  if (*talk) return attempt([&] { dozor::talk(tk); });
  if (*live) return attempt([&] { dozor::live(lv); });
  return kUsage;
}
