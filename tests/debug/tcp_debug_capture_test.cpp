// The sound, capture and trace commands on a bare bus whose sound unit is fed directly.
#include <memory>

#include "gba/bus.h"
#include "tcp_debug_fixture.h"

namespace {

using tcp_test::answer;
using tcp_test::ask;
using tcp_test::Context;
using tcp_test::json;

// A context wired to a bus and to no console, so the sound commands see just what generate()
// pushed. The context holds a raw pointer into bus, which keeps it valid as long as this struct
// lives.
struct SoundBus {
    std::unique_ptr<gba::GbaBus> bus = std::make_unique<gba::GbaBus>();
    Context context;

    SoundBus() { context.bus = bus.get(); }
    // Frames whose left and right halves average to their own index.
    void generate(u64 frames) {
        // Counting restarts at 0 on every call, so a second call repeats the ramp instead of
        // carrying it on.
        for (u64 i = 0; i < frames; ++i) {
            // The mask keeps the value non-negative in 16 bits; index 32768 gives 0 again.
            const s16 value = static_cast<s16>(i & 0x7FFF);
            bus->audio.push_frame_for_test({value, value}, 1);
        }
    }
};

// Each call hands out samples and removes them, so the next reply begins where the last one ended.
TEST(TcpDebugCapture, AudioSamplesTakeWhatTheyReturn) {
    SoundBus sound;
    sound.generate(200);
    json reply = ask(sound.context, R"({"cmd":"audio_samples","samples":100,"max":50})");
    EXPECT_EQ(reply["count"], 50);
    EXPECT_EQ(reply["rate"], 32768);
    EXPECT_EQ(reply["samples_generated"], 200);
    EXPECT_EQ(reply["data"].get<std::string>().substr(0, 8), "00000100");  // samples 0 and 1, little-endian
    reply = ask(sound.context, R"({"cmd":"audio_samples","count":1})");
    EXPECT_EQ(reply["data"], "3200");  // sample 50: the first call took 0-49

    // samples_generated still says 200 after 51 samples were taken: it counts what was produced,
    // not what is left to read.
    EXPECT_EQ(answer(sound.context, R"({"cmd":"audio_samples","max":0})"),
              R"({"ok":true,"rate":32768,"count":0,"samples_generated":200,"data":""})");
    // With the 149 samples still unread this offers more than one reply may carry, which puts the
    // upper bound of 16384 to the test.
    sound.generate(20000);
    reply = ask(sound.context, R"({"cmd":"audio_samples","max":100000})");
    EXPECT_LE(reply["count"].get<u64>(), 16384u);
    EXPECT_GT(reply["count"].get<u64>(), 0u);
}

// Unlike audio_samples, this command reads a history without using it up: head is still 5 in the
// second reply.
TEST(TcpDebugCapture, AudioCapWindows) {
    SoundBus few;
    few.generate(5);
    json reply = ask(few.context, R"({"cmd":"audio_cap","count":10})");
    EXPECT_EQ(reply["count"], 5);
    EXPECT_EQ(reply["first"], 0);
    EXPECT_EQ(reply["head"], 5);
    EXPECT_EQ(reply["oldest"], 0);
    // Four hex digits for each 16-bit sample.
    EXPECT_EQ(reply["mixed"].get<std::string>().size(), 5u * 4);
    // A start beyond head is echoed as first with every channel empty; it is neither an error nor
    // pulled back to 5.
    EXPECT_EQ(answer(few.context, R"({"cmd":"audio_cap","count":10,"start":1000})"),
              R"({"ok":true,"rate":32768,"count":0,"first":1000,"head":5,"oldest":0,"mixed":"","ch1":"","ch2":"","ch3":"","ch4":"","direct_a":"","direct_b":""})");

    SoundBus many;
    many.generate(300000);
    reply = ask(many.context, R"({"cmd":"audio_cap","start":0,"count":3})");
    // The history keeps 262144 samples, so after 300000 the oldest is 300000 - 262144 = 37856, and
    // a start of 0 moves up to it.
    EXPECT_EQ(reply["first"], 37856);
    EXPECT_EQ(reply["oldest"], 37856);
    EXPECT_EQ(reply["count"], 3);
    reply = ask(many.context, R"({"cmd":"audio_cap","max":1000000})");
    EXPECT_EQ(reply["count"], 262144);
    EXPECT_EQ(reply["first"], 300000 - 262144);
}

TEST(TcpDebugCapture, AudioStateAndTraceAreComplete) {
    SoundBus sound;
    sound.bus->io.dma_src[1] = 0x08001000;
    sound.bus->io.dma_runs[2] = 7;
    const json state = ask(sound.context, R"({"cmd":"audio_state"})");
    // 512 cycles a sample at 32768 samples a second gives 16777216, the console's clock rate.
    EXPECT_EQ(state["cycles_per_sample"], 512);
    EXPECT_EQ(state["rate"], 32768);
    EXPECT_EQ(state["soundbias"], 0x200);
    EXPECT_EQ(state["fifo_a"]["samples"].size(), 16u);
    EXPECT_EQ(state["dma1"]["next_source"], 0x08001000);
    EXPECT_EQ(state["dma2"]["runs"], 7);

    const json trace = ask(sound.context, R"({"cmd":"audio_trace","max":5000})");
    // Compared with the sound unit itself, so the test holds whether tracing is on or off.
    EXPECT_EQ(trace["enabled"], sound.bus->audio.debug_fifo_trace_enabled());
    EXPECT_TRUE(trace["entries"].is_array());
    EXPECT_EQ(trace["entries"].size(), sound.bus->audio.debug_trace_count());
}

TEST(TcpDebugCapture, RuntimeTraceCopiesTheNewestRecords) {
    Context context;
    u32 asked = 0;
    // Stands in for the runtime's ring: it notes the size requested and fills three records at
    // most, never more than max.
    context.trace_copy = [&asked](RuntimeTraceEvent* out, u32 max) {
        asked = max;
        const u32 n = std::min<u32>(max, 3);
        for (u32 i = 0; i < n; ++i) {
            out[i] = {};
            out[i].seq = i + 1;
            out[i].lr = 0xABC;
        }
        return n;
    };
    json reply = ask(context, R"({"cmd":"runtime_trace","max":99999})");
    // The request for 99999 is cut to 4096 before the callback sees it.
    EXPECT_EQ(asked, 4096u);
    EXPECT_EQ(reply["count"], 3);
    EXPECT_EQ(reply["entries"][2]["seq"], 3);
    EXPECT_EQ(reply["entries"][0]["r14"], 0xABC);
    EXPECT_EQ(reply["entries"][0].size(), 17u);
    // Zero must give an empty array; a JSON null would not compare equal to it.
    reply = ask(context, R"({"cmd":"runtime_trace","count":0})");
    EXPECT_EQ(reply["count"], 0);
    EXPECT_EQ(reply["entries"], json::array());
}

TEST(TcpDebugCapture, RingsThatHoldNothing) {
    Context context;
    json reply = ask(context, R"({"cmd":"cyc_anchor","pc":"0x08000000"})");
    EXPECT_EQ(reply["count"], 0);
    EXPECT_EQ(reply["cyc"], json::array());
    EXPECT_EQ(reply["pc"], 0x08000000);

    runtime_irq_log_record(1, 0x08000100, 0x1F);
    reply = ask(context, R"({"cmd":"irq_cap","count":0})");
    EXPECT_EQ(reply["count"], 0);
    EXPECT_EQ(reply["entries"], json::array());
    // The log belongs to the whole process and other tests may add to it, so the total is compared
    // with the live count and the newest entry is taken from the back.
    EXPECT_EQ(reply["total"], runtime_irq_log_count());
    reply = ask(context, R"({"cmd":"irq_cap"})");
    EXPECT_EQ(reply["entries"].back()["ret"], 0x08000100);

    reply = ask(context, R"({"cmd":"mmio_cap"})");  // no console: its ring holds nothing
    EXPECT_EQ(reply["enabled"], false);
    EXPECT_EQ(reply["total"], 0);
    EXPECT_EQ(reply["entries"], json::array());
}

TEST(TcpDebugCapture, DriverProbesOnACartridgeWithoutDriver) {
    SoundBus sound;
    std::vector<u8> rom(0x1000, 0);
    sound.bus->set_rom(rom.data(), rom.size());
    // A ROM of zeros matches no signature, yet both probes answer ok; the dump reports the absence
    // through live.
    EXPECT_EQ(answer(sound.context, R"({"cmd":"m4a_detect"})"), R"({"ok":true,"sigs":[]})");
    const json dump = ask(sound.context, R"({"cmd":"m4a_dump"})");
    EXPECT_EQ(dump["ok"], true);
    EXPECT_EQ(dump["live"], false);
}

}  // namespace
