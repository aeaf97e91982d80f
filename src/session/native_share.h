// The share of guest instructions a run executes as code generated ahead of time, counted
// from the frame VANTLE_NATIVE_SHARE_FROM names (frames after the run's first); healed
// overlays and the interpreter make up the rest. Counting turns the instruction trace on, so
// a run that counts runs slower. Guest thread only.
#pragma once

#include <optional>

#include "common/types.h"

namespace vantle::session {

class NativeShare {
public:
    // Empty unless VANTLE_NATIVE_SHARE_FROM holds a frame count.
    static std::optional<NativeShare> from_environment();

    explicit NativeShare(u64 from_frame) : from_frame_(from_frame) {}

    // Called with the frames run so far; counting starts at the named one.
    void frame(u64 frames_run);
    // One line on standard output: "native_share from_frame=N generated=G other=O share=P%".
    void print() const;

private:
    u64 from_frame_;
    bool counting_ = false;
    u64 native_at_start_ = 0;
    u64 all_at_start_ = 0;
};

}  // namespace vantle::session
