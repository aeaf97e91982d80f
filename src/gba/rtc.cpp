#include "gba/rtc.h"

namespace gba {

void GbaRtc::configure(const u8*, u64) { enabled = false; }

}  // namespace gba
