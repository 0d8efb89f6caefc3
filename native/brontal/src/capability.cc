/*
 * Probes each codec in a fixed list and folds the outcomes into one capability record with a
 * readable explanation. A single passing codec is enough to make the record available; the
 * per-codec statuses are put into words only when none passes. The wording helpers turn a status
 * into a name and number, and the same detail function serves both the record and outside callers.
 * No state is kept between calls.
 */
#include "capability.h"

#include <array>
#include <string_view>
#include <utility>

namespace kestav_brontal {
namespace {

struct ProbedCodec {
  CMVideoCodecType codec_type;
  std::string_view name;
};

// Probing order; it is also the order of the names in records and sentences.
constexpr std::array<ProbedCodec, 2> PROBE_SET = {{
    {kCMVideoCodecType_H264, "h264"},
    {kCMVideoCodecType_HEVC, "h265"},
}};

struct StatusName {
  OSStatus status;
  std::string_view name;
};

// The VideoToolbox error codes by the names the platform's error header gives them; -12914
// has no name there.
constexpr std::array<StatusName, 16> VIDEOTOOLBOX_STATUS_NAMES = {{
    {-12900, "kVTPropertyNotSupportedErr"},
    {-12901, "kVTPropertyReadOnlyErr"},
    {-12902, "kVTParameterErr"},
    {-12903, "kVTInvalidSessionErr"},
    {-12904, "kVTAllocationFailedErr"},
    {-12905, "kVTPixelTransferNotSupportedErr"},
    {-12906, "kVTCouldNotFindVideoDecoderErr"},
    {-12907, "kVTCouldNotCreateInstanceErr"},
    {-12908, "kVTCouldNotFindVideoEncoderErr"},
    {-12909, "kVTVideoDecoderBadDataErr"},
    {-12910, "kVTVideoDecoderUnsupportedDataFormatErr"},
    {-12911, "kVTVideoDecoderMalfunctionErr"},
    {-12912, "kVTVideoEncoderMalfunctionErr"},
    {-12913, "kVTVideoDecoderNotAvailableNowErr"},
    {-12915, "kVTVideoEncoderNotAvailableNowErr"},
    {-12916, "kVTFormatDescriptionChangeNotSupportedErr"},
}};

// Falls back to the bare type name for a code outside the table, so the number that
// describe_status adds is what identifies it: -50 reads "OSStatus (-50)".
std::string_view status_name(OSStatus status) {
  if (status == noErr) return "noErr";
  for (const StatusName& entry : VIDEOTOOLBOX_STATUS_NAMES) {
    if (entry.status == status) return entry.name;
  }
  return "OSStatus";
}

// The caller's prefix must end in a space, since none is added before the name.
std::string describe_status(std::string_view what, OSStatus status) {
  std::string text(what);
  text += status_name(status);
  text += " (";
  text += std::to_string(status);
  text += ')';
  return text;
}

std::string join(const std::vector<std::string>& names) {
  std::string joined;
  for (const std::string& name : names) {
    if (!joined.empty()) joined += ", ";
    joined += name;
  }
  return joined;
}

}  // namespace

// The preparation status is looked at only beside a successful creation. A creation that returned
// noErr but delivered no session has no preparation status, so it falls through to the last line
// and reads "create status noErr (0)".
std::string videotoolbox_codec_detail(const CodecProbe& probe) {
  if (!probe.ran) return "probe did not run";
  if (probe.prepare_status.has_value() && probe.create_status == noErr) {
    if (*probe.prepare_status == noErr) return "hardware session ready";
    return describe_status("created, prepare status ", *probe.prepare_status);
  }
  return describe_status("create status ", probe.create_status);
}

BrontalCapability brontal_capability() {
  std::array<CodecProbe, PROBE_SET.size()> probes;
  std::vector<std::string> passing;
  std::vector<std::string> probe_set;
  for (std::size_t i = 0; i < PROBE_SET.size(); ++i) {
    // Kept by index, so that the failure text below can pair each result with its name without
    // probing again.
    probes[i] = probe_codec(PROBE_SET[i].codec_type);
    probe_set.emplace_back(PROBE_SET[i].name);
    if (probes[i].passed()) passing.emplace_back(PROBE_SET[i].name);
  }

  if (!passing.empty()) {
    // The names are joined before the list is moved into the record; joining after the move could
    // find it empty. If only HEVC passes, the first list reads "h265" and the second "h264, h265".
    std::string detail = "VideoToolbox can create hardware-accelerated compression sessions for " +
                         join(passing) + "; supported hardware-codec probe set: " + join(probe_set);
    return BrontalCapability{
        .available = true,
        .backend = "videotoolbox",
        .compiled = true,
        .runtime = true,
        .codecs = std::move(passing),
        .zero_copy = false,
        .native_inputs = {},
        .reason = std::nullopt,
        .detail = std::move(detail),
    };
  }

  // Only when nothing passed do the statuses matter, one clause per codec in probing order.
  std::string detail = "VideoToolbox hardware encoder sessions unavailable";
  // The first clause follows a colon and later ones a semicolon, as in "unavailable: h264 create
  // status ...; h265 create status ...".
  for (std::size_t i = 0; i < PROBE_SET.size(); ++i) {
    detail += i == 0 ? ": " : "; ";
    detail += PROBE_SET[i].name;
    detail += ' ';
    detail += videotoolbox_codec_detail(probes[i]);
  }
  return BrontalCapability{
      .available = false,
      .backend = "none",
      .compiled = true,
      .runtime = false,
      .codecs = {},
      .zero_copy = false,
      .native_inputs = {},
      .reason = "no_supported_codecs",
      .detail = std::move(detail),
  };
}

}  // namespace kestav_brontal
