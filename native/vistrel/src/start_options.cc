/*
 * Takes capture start options from a JavaScript object to checked settings, and works out pixel
 * sizes for the output. read_screen_capture_start_options only converts types,
 * normalize_start_options then checks values and fills in defaults, and both report bad input as
 * error results. resolve_source_pixels picks and scales the source size, and cap_output_dims
 * shrinks a size to fit a maximum. Those two treat broken preconditions as faults, not as errors
 * for the caller.
 */
#include "start_options.h"

#include <algorithm>
#include <cmath>
#include <expected>
#include <limits>
#include <utility>

#include "napi/napi.h"

namespace vistrel {

namespace {

napi::Error invalid_arg(std::string message) {
  return napi::Error{napi_invalid_arg, std::move(message)};
}

// The largest output side: an even value of at least 2, or the default for 0 and 1.
uint32_t even_max_output(std::optional<uint32_t> requested, uint32_t fallback) {
  if (!requested || *requested < 2) return fallback;
  // Clearing the lowest bit rounds down to even: 1081 becomes 1080.
  return *requested & ~1u;
}

// Rounded half away from zero, limited to the u32 range; NaN gives 0.
uint32_t round_to_u32(double value) {
  // Written as a negation so that NaN, for which > is false, also returns here.
  if (!(value > 0.0)) return 0;
  const double rounded = std::round(value);
  if (rounded >= static_cast<double>(std::numeric_limits<uint32_t>::max())) {
    return std::numeric_limits<uint32_t>::max();
  }
  return static_cast<uint32_t>(rounded);
}

// At least 2 and even.
uint32_t even_at_least_two(uint32_t value) {
  // 0, 1 and 2 give 2; above that, odd values round down, so 3 gives 2 and 5 gives 4.
  return (value < 3 ? 2 : value) & ~1u;
}

// The record's name and the key end every read or conversion error of that key.
napi::Error name_key(napi::Error error, std::string_view record, std::string_view key) {
  // Nested records add their suffixes from the inside out: a failed read of x ends in " on
  // ScreenCaptureRect.x on ScreenCaptureStartOptions.captureRect".
  error.message += " on ";
  error.message += record;
  error.message += '.';
  error.message += key;
  return error;
}

constexpr std::string_view RECT_RECORD = "ScreenCaptureRect";
constexpr std::string_view OPTIONS_RECORD = "ScreenCaptureStartOptions";

// Reads `key` of `object` into `field` with `convert`, unless it is undefined. False when the
// read or the conversion failed; `error` then holds the named error.
template <class T, class Convert>
bool read_optional_key(napi_env env, napi_value object, std::string_view key,
                       std::optional<T>& field, std::optional<napi::Error>& error,
                       Convert convert) {
  auto property = napi::get_property(env, object, key);
  if (!property) {
    error = name_key(std::move(property.error()), OPTIONS_RECORD, key);
    return false;
  }
  // Undefined leaves the field empty, so an absent key and an explicit undefined mean the same;
  // null goes on to the converter.
  if (property->type == napi_undefined) return true;
  napi::Result<T> value = convert(env, property->value);
  if (!value) {
    error = name_key(std::move(value.error()), OPTIONS_RECORD, key);
    return false;
  }
  field = std::move(*value);
  return true;
}

}  // namespace

napi::Result<ScreenCaptureRect> read_screen_capture_rect(napi_env env, napi_value value) {
  ScreenCaptureRect rect;
  const std::pair<std::string_view, double*> keys[] = {
      {"x", &rect.x}, {"y", &rect.y}, {"width", &rect.width}, {"height", &rect.height}};
  for (const auto& [key, field] : keys) {
    auto property = napi::get_property(env, value, key);
    if (!property) return std::unexpected(name_key(std::move(property.error()), RECT_RECORD, key));
    if (property->type == napi_undefined) {
      // All four keys are required once a rectangle is given. No key suffix is added here because
      // the message already names the field.
      return std::unexpected(invalid_arg("Missing field `" + std::string(key) + "`"));
    }
    auto number = napi::from_js<double>(env, property->value);
    if (!number) return std::unexpected(name_key(std::move(number.error()), RECT_RECORD, key));
    *field = *number;
  }
  return rect;
}

napi::Result<ScreenCaptureStartOptions> read_screen_capture_start_options(napi_env env,
                                                                          napi_value value) {
  ScreenCaptureStartOptions options;
  std::optional<napi::Error> error;
  // The && chain stops at the first false, so later keys are not read and error keeps the first
  // failure.
  const bool read = read_optional_key(env, value, "showCursorClicks", options.show_cursor_clicks,
                                      error, napi::from_js<bool>) &&
                    read_optional_key(env, value, "captureRect", options.capture_rect, error,
                                      read_screen_capture_rect) &&
                    read_optional_key(env, value, "colorRange", options.color_range, error,
                                      napi::from_js<std::string>) &&
                    read_optional_key(env, value, "colorSpace", options.color_space, error,
                                      napi::from_js<std::string>) &&
                    read_optional_key(env, value, "maxOutputWidth", options.max_output_width, error,
                                      napi::from_js<uint32_t>) &&
                    read_optional_key(env, value, "maxOutputHeight", options.max_output_height,
                                      error, napi::from_js<uint32_t>);
  // read is false only after read_optional_key has filled error, so the dereference is valid.
  if (!read) return std::unexpected(std::move(*error));
  return options;
}

napi::Result<NormalizedStartOptions> normalize_start_options(
    std::optional<ScreenCaptureStartOptions> options) {
  NormalizedStartOptions normalized;
  if (!options) return normalized;

  if (options->capture_rect) {
    const ScreenCaptureRect& rect = *options->capture_rect;
    // Finiteness is checked first because NaN would slip through the sign tests below, where each
    // comparison with it is false.
    if (!std::isfinite(rect.x) || !std::isfinite(rect.y)) {
      return std::unexpected(invalid_arg("ScreenCapture.start captureRect origin must be finite"));
    }
    if (!std::isfinite(rect.width) || !std::isfinite(rect.height)) {
      return std::unexpected(invalid_arg("ScreenCapture.start captureRect size must be finite"));
    }
    // -0.0 < 0 is false, so a -0 origin passes while a -0 size fails <= 0.
    if (rect.x < 0 || rect.y < 0 || rect.width <= 0 || rect.height <= 0) {
      return std::unexpected(invalid_arg(
          "ScreenCapture.start captureRect requires non-negative x/y and positive width/height"));
    }
    constexpr double U32_MAX = std::numeric_limits<uint32_t>::max();
    if (rect.width > U32_MAX || rect.height > U32_MAX) {
      return std::unexpected(
          invalid_arg("ScreenCapture.start captureRect width/height exceed u32"));
    }
    normalized.capture_rect = CGRect{{rect.x, rect.y}, {rect.width, rect.height}};
  }

  if (options->color_range && *options->color_range != "limited") {
    if (*options->color_range != "full") {
      return std::unexpected(
          invalid_arg("ScreenCapture.start colorRange must be 'limited' or 'full'"));
    }
    normalized.pixel_format = SckPixelFormat::Yuv420FullRange;
  }

  // Both accepted names stream in sRGB.
  if (options->color_space && *options->color_space != "srgb" &&
      *options->color_space != "rec709") {
    return std::unexpected(
        invalid_arg("ScreenCapture.start colorSpace must be 'srgb' or 'rec709'"));
  }

  // Too small a limit means the default, not an error: 0 or 1 gives width 3840, and 1921 gives
  // 1920.
  normalized.max_output_width =
      even_max_output(options->max_output_width, DEFAULT_MAX_OUTPUT_WIDTH);
  normalized.max_output_height =
      even_max_output(options->max_output_height, DEFAULT_MAX_OUTPUT_HEIGHT);
  normalized.shows_cursor = options->show_cursor_clicks.value_or(false);
  return normalized;
}

PixelSize resolve_source_pixels(uint32_t requested_width, uint32_t requested_height,
                                std::optional<CGRect> capture_rect,
                                std::optional<CGRect> content_rect,
                                std::optional<float> point_pixel_scale, uint32_t source_width,
                                uint32_t source_height) {
  double scale = 1.0;
  // A missing, non-finite or non-positive scale counts as 1.0, so points are taken as pixels.
  if (point_pixel_scale && std::isfinite(*point_pixel_scale) && *point_pixel_scale > 0.0f) {
    scale = static_cast<double>(*point_pixel_scale);
  }

  PixelSize size;
  // Presence alone decides: a capture rectangle hides the content rectangle, and with either one
  // the requested and source sizes are ignored.
  if (const std::optional<CGRect>& rect = capture_rect ? capture_rect : content_rect) {
    if (!(rect->size.width > 0.0)) NAPI_FAULT("assertion failed: rect.size.width > 0.0");
    if (!(rect->size.height > 0.0)) NAPI_FAULT("assertion failed: rect.size.height > 0.0");
    // An 800.5 x 600 rectangle at scale 2 gives 1601 x 1200 here and 1600 x 1200 after the final
    // rounding to even.
    size = {round_to_u32(rect->size.width * scale), round_to_u32(rect->size.height * scale)};
  } else if (requested_width != 0 && requested_height != 0) {
    size = {requested_width, requested_height};
  } else {
    size = {source_width, source_height};
  }
  return {even_at_least_two(size.width), even_at_least_two(size.height)};
}

PixelSize cap_output_dims(uint32_t src_w, uint32_t src_h, uint32_t max_w, uint32_t max_h) {
  const uint32_t min = OUTPUT_DIMENSION_MIN;
  NAPI_ASSERT(src_w >= min);
  NAPI_ASSERT(src_h >= min);
  // A limit of 0 or 1 becomes 2, which keeps the scale above zero and leaves room for the smallest
  // output.
  const uint32_t even_max_w = std::max<uint32_t>(max_w & ~1u, 2);
  const uint32_t even_max_h = std::max<uint32_t>(max_h & ~1u, 2);
  // The tighter side sets one scale for both, and 1.0 prevents enlarging. 3000 x 2000 into 1920 x
  // 1080 gives min(0.64, 0.54, 1.0) = 0.54, so 1620 x 1080.
  const double scale = std::min(
      {static_cast<double>(even_max_w) / src_w, static_cast<double>(even_max_h) / src_h, 1.0});
  NAPI_ASSERT(scale > 0.0);
  NAPI_ASSERT(scale <= 1.0);
  const auto fit = [scale](uint32_t source, uint32_t even_max) -> uint32_t {
    const uint32_t v = round_to_u32(source * scale);
    // The floor of 2 matters for extreme shapes: 10000 x 10 into 100 x 100 has scale 0.01, so the
    // height rounds to 0 and is raised to 2. The min keeps rounding from passing the limit.
    return v < 2 ? 2 : std::min(v & ~1u, even_max);
  };
  return {fit(src_w, even_max_w), fit(src_h, even_max_h)};
}

}  // namespace vistrel
