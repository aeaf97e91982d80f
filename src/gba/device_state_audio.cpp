// The sound section of the device-state stream: the four PSG channels, the two direct-sound
// FIFOs, the mixer settings and the samples already mixed for the current sample event.
#include "gba/device_state_codec.h"

namespace gba {

namespace {

// Length counter and envelope, in the same order on the square and noise channels.
template <bool Reading, typename Channel>
void length_and_envelope(SimulationArchive<Reading>& ar, Channel& ch) {
    ar.value(ch.length);
    ar.flag(ch.length_enable);
    ar.value(ch.env_initial);
    ar.flag(ch.env_increase);
    ar.value(ch.env_step);
    ar.value(ch.volume);
}

template <bool Reading>
void tone_channel(SimulationArchive<Reading>& ar, StreamedDevice<Reading, GbaAudio::ToneChannel>& ch) {
    ar.flag(ch.active);
    ar.value(ch.duty);
    length_and_envelope<Reading>(ar, ch);
    ar.value(ch.frequency);
    ar.value(ch.freq_timer);
    ar.value(ch.duty_pos);
    ar.value(ch.env_counter);
    ar.value(ch.length_ticks);
}

template <bool Reading>
void wave_channel(SimulationArchive<Reading>& ar, StreamedDevice<Reading, GbaAudio>& audio) {
    auto& ch = audio.ch3;
    ar.flag(ch.active);
    ar.flag(ch.dac_enable);
    ar.flag(ch.two_banks);
    ar.value(ch.bank);
    ar.value(ch.length);
    ar.flag(ch.length_enable);
    ar.value(ch.volume_code);
    ar.flag(ch.force75);
    ar.value(ch.frequency);
    ar.value(ch.freq_timer);
    ar.value(ch.position);
    ar.value(ch.length_ticks);
    ar.region(audio.wave_ram, sizeof audio.wave_ram);
}

template <bool Reading>
void noise_channel(SimulationArchive<Reading>& ar, StreamedDevice<Reading, GbaAudio::NoiseChannel>& ch) {
    ar.flag(ch.active);
    length_and_envelope<Reading>(ar, ch);
    ar.value(ch.divide_ratio);
    ar.flag(ch.seven_bit);
    ar.value(ch.shift_clock);
    ar.value(ch.lfsr);
    ar.value(ch.freq_timer);
    ar.value(ch.env_counter);
    ar.value(ch.length_ticks);
}

// Envelope and volume fields index the mixer's tables and the tone fields drive shifts, so
// every one of them is bounded, not only the ones the mixer happens to mask.
bool envelope_valid(u8 initial, u8 period, u8 volume) { return initial <= 15 && period <= 7 && volume <= 15; }

bool tone_valid(const GbaAudio::ToneChannel& ch) {
    return ch.duty <= 3 && ch.frequency <= 2'047 && ch.duty_pos <= 7 &&
           envelope_valid(ch.env_initial, ch.env_step, ch.volume);
}

bool period_valid(u32 period) { return period == 64 || period == 128 || period == 256 || period == 512; }

}  // namespace

template <bool Reading>
void SimulationStateCodec::fifo(SimulationArchive<Reading>& ar, StreamedDevice<Reading, GbaAudio::DirectFifo>& f) {
    for (auto& word : f.words) ar.value(word);
    ar.value(f.write_index);
    ar.value(f.read_index);
    ar.value(f.count);
    ar.value(f.current);
    ar.value(f.bytes_left);
    for (auto& slot : f.slots) ar.value(slot);
    require_state(f.write_index <= 7 && f.read_index <= 7 && f.count <= 8 && f.bytes_left <= 4,
                  "invalid audio FIFO state");
}

template <bool Reading>
void SimulationStateCodec::audio(SimulationArchive<Reading>& ar, StreamedDevice<Reading, GbaAudio>& audio) {
    require_state(!audio.shadow_armed, "audio shadow is not qualified for multiplayer");
    tone_channel<Reading>(ar, audio.ch1);
    tone_channel<Reading>(ar, audio.ch2);
    ar.value(audio.ch1.sweep_shift);
    ar.flag(audio.ch1.sweep_decrease);
    ar.value(audio.ch1.sweep_time);
    ar.value(audio.ch1.sweep_counter);
    wave_channel<Reading>(ar, audio);
    noise_channel<Reading>(ar, audio.ch4);

    ar.value(audio.master_enable);
    ar.value(audio.left_volume);
    ar.value(audio.right_volume);
    for (auto& routed : audio.route) ar.value(routed);
    ar.value(audio.psg_volume);
    fifo<Reading>(ar, audio.fifo[0]);
    fifo<Reading>(ar, audio.fifo[1]);
    ar.value(audio.a_left);
    ar.value(audio.a_right);
    ar.value(audio.a_timer);
    ar.value(audio.a_full);
    ar.value(audio.b_left);
    ar.value(audio.b_right);
    ar.value(audio.b_timer);
    ar.value(audio.b_full);
    ar.value(audio.soundbias);
    ar.value(audio.sample_period);
    ar.value(audio.cycle_position);
    for (auto& frame : audio.pending_frames_) {
        ar.value(frame.left);
        ar.value(frame.right);
    }
    ar.value(audio.pending_count_);

    const auto& ch1 = audio.ch1;
    const auto& ch3 = audio.ch3;
    const auto& ch4 = audio.ch4;
    const bool channels_ok = tone_valid(ch1) && tone_valid(audio.ch2) && ch1.sweep_shift <= 7 &&
                             ch1.sweep_time <= 7 && ch3.bank <= 1 && ch3.position <= 63 &&
                             ch3.frequency <= 2'047 && ch3.volume_code <= 3 && ch4.divide_ratio <= 7 &&
                             ch4.shift_clock <= 15 && envelope_valid(ch4.env_initial, ch4.env_step, ch4.volume);
    const bool mixer_ok = audio.left_volume <= 7 && audio.right_volume <= 7 && audio.psg_volume <= 3 &&
                          audio.pending_count_ <= GbaAudio::kMaxSlots && period_valid(audio.sample_period) &&
                          audio.cycle_position <= GbaAudio::kEventCycles;
    require_state(channels_ok && mixer_ok, "invalid audio channel state");
}

template void SimulationStateCodec::audio<false>(SimulationArchive<false>&, const GbaAudio&);
template void SimulationStateCodec::audio<true>(SimulationArchive<true>&, GbaAudio&);
template void SimulationStateCodec::fifo<false>(SimulationArchive<false>&, const GbaAudio::DirectFifo&);
template void SimulationStateCodec::fifo<true>(SimulationArchive<true>&, GbaAudio::DirectFifo&);

}  // namespace gba
