/*
 * Checks the sentence written for a codec probe against a table of hand-made probe results, so no
 * VideoToolbox session is opened. Two small builders make the usual shapes, a creation result
 * alone or a preparation result after a successful creation, and the rarer combinations are
 * spelled out in the table. The expected texts are exact, so a change of wording in the detail
 * function must be made here too.
 */
#include "capability.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kestav_brontal {
namespace {

struct DetailCase {
  CodecProbe probe;
  std::string detail;
};

// With noErr this stands for a creation that reported success yet delivered no session.
CodecProbe created(OSStatus status) {
  return {.ran = true, .create_status = status, .prepare_status = std::nullopt};
}

CodecProbe prepared(OSStatus status) {
  return {.ran = true, .create_status = noErr, .prepare_status = status};
}

TEST(VideotoolboxCodecDetail, NamesEveryOutcome) {
  // Besides the named codes, the table tries the gap at -12914, the neighbours just outside the
  // range (-12899 and -12917), a positive 12908 to show that the sign matters, and the lowest
  // 32-bit value.
  const DetailCase cases[] = {
      {prepared(noErr), "hardware session ready"},
      {prepared(-12902), "created, prepare status kVTParameterErr (-12902)"},
      {prepared(-1), "created, prepare status OSStatus (-1)"},
      {created(noErr), "create status noErr (0)"},
      {created(-12900), "create status kVTPropertyNotSupportedErr (-12900)"},
      {created(-12901), "create status kVTPropertyReadOnlyErr (-12901)"},
      {created(-12902), "create status kVTParameterErr (-12902)"},
      {created(-12903), "create status kVTInvalidSessionErr (-12903)"},
      {created(-12904), "create status kVTAllocationFailedErr (-12904)"},
      {created(-12905), "create status kVTPixelTransferNotSupportedErr (-12905)"},
      {created(-12906), "create status kVTCouldNotFindVideoDecoderErr (-12906)"},
      {created(-12907), "create status kVTCouldNotCreateInstanceErr (-12907)"},
      {created(-12908), "create status kVTCouldNotFindVideoEncoderErr (-12908)"},
      {created(-12909), "create status kVTVideoDecoderBadDataErr (-12909)"},
      {created(-12910), "create status kVTVideoDecoderUnsupportedDataFormatErr (-12910)"},
      {created(-12911), "create status kVTVideoDecoderMalfunctionErr (-12911)"},
      {created(-12912), "create status kVTVideoEncoderMalfunctionErr (-12912)"},
      {created(-12913), "create status kVTVideoDecoderNotAvailableNowErr (-12913)"},
      {created(-12914), "create status OSStatus (-12914)"},
      {created(-12915), "create status kVTVideoEncoderNotAvailableNowErr (-12915)"},
      {created(-12916), "create status kVTFormatDescriptionChangeNotSupportedErr (-12916)"},
      {created(-12899), "create status OSStatus (-12899)"},
      {created(-12917), "create status OSStatus (-12917)"},
      {created(-50), "create status OSStatus (-50)"},
      {created(12908), "create status OSStatus (12908)"},
      {created(INT32_MIN), "create status OSStatus (-2147483648)"},
      // A preparation status only counts beside a successful creation.
      {{.ran = true, .create_status = -12908, .prepare_status = noErr},
       "create status kVTCouldNotFindVideoEncoderErr (-12908)"},
      {{.ran = false, .create_status = noErr, .prepare_status = std::nullopt}, "probe did not run"},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, so one run shows every wrong sentence.
  for (const DetailCase& c : cases) {
    EXPECT_EQ(videotoolbox_codec_detail(c.probe), c.detail);
  }
}

}  // namespace
}  // namespace kestav_brontal
