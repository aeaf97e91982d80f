// The one field list of the device-state stream, written once for both directions: in writing
// mode the devices are read-only, in reading mode every field is stored as it is read. Range
// checks run right after the fields they cover, at the same place in both modes.
#pragma once

#include <type_traits>

#include "gba/audio.h"
#include "gba/simulation_archive.h"

namespace gba {

class GbaBus;
class GbaPpu;

// A device as the codec sees it: const while writing, writable while reading.
template <bool Reading, typename T>
using StreamedDevice = std::conditional_t<Reading, T, const T>;

// Stream offsets the layout fixes; the sections after the save memory move with its vectors.
inline constexpr std::size_t kStreamAudioOffset = 396'399;
inline constexpr std::size_t kStreamFixedBytes = 635'509;
inline constexpr std::size_t kStreamAudioBytes = 339;
inline constexpr std::size_t kStreamFrameBytes = 240 * 160 * 3;

inline void require_state(bool ok, const char* message) {
    if (!ok) archive_fault(message);
}

class SimulationStateCodec {
public:
    template <bool Reading>
    static void visit(SimulationArchive<Reading>& ar, StreamedDevice<Reading, GbaBus>& bus,
                      StreamedDevice<Reading, GbaPpu>& ppu);
    template <bool Reading>
    static void audio(SimulationArchive<Reading>& ar, StreamedDevice<Reading, GbaAudio>& audio);
    template <bool Reading>
    static void fifo(SimulationArchive<Reading>& ar, StreamedDevice<Reading, GbaAudio::DirectFifo>& fifo);
};

}  // namespace gba
