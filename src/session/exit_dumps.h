// The files a session writes once its run has ended and the battery save was flushed.
#pragma once

namespace vantle::session {

struct Session;

// The state dump (--dump-state), the picture dumps (--dump-bmp, --dump-png), the self-heal
// reports, the trace logs (VANTLE_FP_SAVE, VANTLE_IRQ_LOG, VANTLE_SWI_LOG) and the IWRAM copy
// (VANTLE_IWRAM_DUMP), in that order. False when the state dump failed: the rest is skipped
// and the session exits with code 1. Failed picture and log writes are reported and ignored.
bool write_end_of_run_dumps(Session& session);

}  // namespace vantle::session
