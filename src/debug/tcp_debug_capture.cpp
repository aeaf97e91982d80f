// What the sound hardware produced and what the runtime and the I/O block recorded: output
// samples, the per-channel capture, FIFO and sound-DMA state, the FIFO trace, the runtime's
// event trace, fingerprint cycle stamps, the interrupt log, captured I/O writes and the MP2K
// driver probes. Only audio_samples changes anything: it takes the samples it returns.
#include <vector>

#include "debug/tcp_debug_commands.h"
#include "gba/bus.h"
#include "gba/mp2k.h"

namespace vantle::debug::commands {

namespace {

// The console's master clock, 2^24 cycles per second. Divided by the cycles one output sample
// lasts, it gives the sample rate in hertz.
constexpr u64 kSoundClockHz = 16'777'216;

// Integer division, so the fraction is dropped: a period of 512 cycles gives 32768, and 500 gives
// 33554. The period must not be zero.
u64 output_rate(const gba::GbaAudio& audio) { return kSoundClockHz / audio.sample_period; }

// The handler's work on the console, with the bus it needs.
void with_bus(Request& request, const std::function<void(gba::GbaBus&, std::string&)>& work) {
    // Tested before the hand-over, so `work` can take a reference and need not check for a missing
    // console itself.
    gba::GbaBus* bus = request.context.bus;
    if (bus == nullptr) return emit_error(request.reply, "bus unavailable");
    // The work fills a local string, which replaces the request's reply only on success. When the
    // hand-over fails, on_console has already put its error in request.reply, and moving the empty
    // string over it would lose that error.
    std::string reply;
    if (!on_console(request, [&] { work(*bus, reply); })) return;
    request.reply = std::move(reply);
}

// Writes the samples as one hex string, two bytes each with the low byte first whatever the host's
// byte order: 0x1234 becomes the bytes 34 12, and -2 (0xFFFE) becomes FE FF.
void add_samples(std::string& reply, std::string_view key, const std::vector<s16>& samples) {
    std::vector<u8> bytes(samples.size() * 2);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        bytes[2 * i] = static_cast<u8>(samples[i] & 0xFF);
        // The cast to u16 comes before the shift, so a negative sample is shifted as its plain
        // 16-bit pattern and not as a sign-extended int.
        bytes[2 * i + 1] = static_cast<u8>((static_cast<u16>(samples[i]) >> 8) & 0xFF);
    }
    add_key(reply, key);
    json_emit_hex(reply, bytes.data(), bytes.size());
}

// `,"key":[` record `,` record ... `]`, each record written by `write` from '{'.
template <typename T, typename Write>
void add_records(std::string& reply, std::string_view key, const T* records, std::size_t count, Write write) {
    // With a count of zero the loop is skipped and `records` is not touched, so the data pointer
    // of an empty vector is acceptable and the member becomes an empty array.
    add_key(reply, key);
    reply.push_back('[');
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) reply.push_back(',');
        reply.push_back('{');
        // Remembers where the record's first member will start, so that its leading comma can be
        // cut afterwards: `{,"seq":7` becomes `{"seq":7`. A writer that did not begin with a comma
        // would lose its first real character. One that wrote nothing would leave `{}`, since
        // erasing at the end of a string removes nothing.
        const std::size_t first_member = reply.size();
        write(reply, records[i]);
        reply.erase(first_member, 1);  // the writers start every member with a comma
        reply.push_back('}');
    }
    reply.push_back(']');
}

// The first member is written by hand because add() would put a comma straight after the brace.
// The slots are listed in storage order from slot 0, whatever `count` says, so a reader needs
// `read` and `count` to find the ones still queued.
void add_fifo(std::string& reply, std::string_view key, const gba::GbaAudio::FifoDebugState& fifo) {
    add_key(reply, key);
    reply += "{\"write\":" + std::to_string(fifo.write_index);
    add(reply, "read", fifo.read_index);
    add(reply, "count", fifo.count);
    add(reply, "shift_word", fifo.current);
    add(reply, "bytes_remaining", fifo.bytes_left);
    add_key(reply, "samples");
    reply.push_back('[');
    for (std::size_t i = 0; i < std::size(fifo.slots); ++i) {
        if (i > 0) reply.push_back(',');
        reply += std::to_string(fifo.slots[i]);
    }
    reply += "]}";
}

// `channel` indexes the DMA arrays without a range check. audio_state passes 1 and 2, the channels
// that can feed the sound FIFOs on this console.
void add_dma(std::string& reply, std::string_view key, const gba::GbaIo& io, int channel) {
    add_key(reply, key);
    reply += "{\"next_source\":" + std::to_string(io.dma_src[channel]);
    add(reply, "next_dest", io.dma_dst[channel]);
    add(reply, "runs", io.dma_runs[channel]);
    add(reply, "words", io.dma_units[channel]);
    reply.push_back('}');
}

}  // namespace

// A request without a count takes up to 4096 samples, and larger counts are cut to 16384. If the
// console cannot be had, no samples are consumed, because the drain is part of the work that did
// not run.
void audio_samples(Request& request) {
    const u64 n = count_argument(request.line, {"\"max\"", "\"count\"", "\"samples\""}, 4096, 16384);
    with_bus(request, [&](gba::GbaBus& bus, std::string& reply) {
        std::vector<s16> samples(n);
        // The buffer is allocated for the whole request and then cut to what the drain returned,
        // so `count` and `data` agree when fewer samples were waiting. A request for zero does not
        // call the drain at all.
        samples.resize(n == 0 ? 0 : bus.audio.drain_samples(samples.data(), static_cast<u32>(n)));
        begin_ok(reply);
        add(reply, "rate", output_rate(bus.audio));
        add(reply, "count", samples.size());
        add(reply, "samples_generated", bus.audio.frame_counter());
        add_samples(reply, "data", samples);
        reply.push_back('}');
    });
}

// Reads a window of the capture, by default the newest frames. The window's size is limited to the
// number of frames the capture holds.
void audio_cap(Request& request) {
    constexpr u64 kHeld = gba::GbaAudio::kCaptureFrames;
    const u64 n = count_argument(request.line, {"\"count\"", "\"max\""}, 8192, kHeld);
    u64 wanted_start = 0;
    const bool start_given = extract_uint(request.line, "\"start\"", wanted_start);
    with_bus(request, [&](gba::GbaBus& bus, std::string& reply) {
        const u64 head = bus.audio.frame_counter();
        // Without a start the window ends at the head: head 10000 and n 8192 start at 1808. When n
        // is not below head the start is 0, which keeps the unsigned subtraction from wrapping. A
        // start from the request is passed on unchanged.
        const u64 start = start_given ? wanted_start : (n < head ? head - n : 0);
        std::vector<gba::GbaAudio::CapSample> records(n);
        // Preset to the requested start and passed to query_capture as its last argument, so the
        // reply reports whatever position the query leaves here and not simply the one asked for.
        u64 first = start;
        records.resize(bus.audio.query_capture(start, static_cast<u32>(n), records.data(), first));
        begin_ok(reply);
        add(reply, "rate", output_rate(bus.audio));
        add(reply, "count", records.size());
        add(reply, "first", first);
        add(reply, "head", head);
        // Computed from the head and the capture's size; the comparison keeps the subtraction from
        // wrapping while fewer than kHeld frames have been produced.
        add(reply, "oldest", head >= kHeld ? head - kHeld : 0);
        // One buffer serves all the columns in turn. It is sized once to the number of records,
        // and each add_column call overwrites every entry before it is written out.
        std::vector<s16> column(records.size());
        // Turns the records into one hex string per field. Entry i of each column comes from
        // record i, so the columns have equal length and line up.
        const auto add_column = [&](std::string_view key, auto field) {
            for (std::size_t i = 0; i < records.size(); ++i) column[i] = field(records[i]);
            add_samples(reply, key, column);
        };
        using Cap = gba::GbaAudio::CapSample;
        add_column("mixed", [](const Cap& c) { return c.mono; });
        add_column("ch1", [](const Cap& c) { return c.channel[0]; });
        add_column("ch2", [](const Cap& c) { return c.channel[1]; });
        add_column("ch3", [](const Cap& c) { return c.channel[2]; });
        add_column("ch4", [](const Cap& c) { return c.channel[3]; });
        add_column("direct_a", [](const Cap& c) { return c.fifo_a; });
        add_column("direct_b", [](const Cap& c) { return c.fifo_b; });
        reply.push_back('}');
    });
}

// One hand-over gathers all the values, so that the FIFO positions, DMA addresses and cycle
// position describe the same moment. Nothing is drained or changed.
void audio_state(Request& request) {
    with_bus(request, [&](gba::GbaBus& bus, std::string& reply) {
        const gba::GbaAudio& audio = bus.audio;
        begin_ok(reply);
        add(reply, "rate", output_rate(audio));
        add(reply, "samples_generated", audio.frame_counter());
        add(reply, "soundbias", audio.soundbias);
        add(reply, "cycles_per_sample", audio.sample_period);
        add(reply, "samples_per_event", audio.samples_per_event());
        add(reply, "cycle_accumulator", audio.cycle_position);
        add(reply, "cycles_until_event", audio.cycles_until_next_sample_event());
        add_fifo(reply, "fifo_a", audio.debug_fifo_state(0));
        add_fifo(reply, "fifo_b", audio.debug_fifo_state(1));
        add_dma(reply, "dma1", bus.io, 1);
        add_dma(reply, "dma2", bus.io, 2);
        reply.push_back('}');
    });
}

void audio_trace(Request& request) {
    const u64 wanted = count_argument(request.line, {"\"max\"", "\"count\""}, 128, gba::GbaAudio::kTraceEntries);
    with_bus(request, [&](gba::GbaBus& bus, std::string& reply) {
        const u32 held = bus.audio.debug_trace_count();
        // Limiting n to the entries held keeps `held - n` below from wrapping. With 10 held and 4
        // wanted, the loop reads indexes 6, 7, 8 and 9, the end of the trace in ascending order.
        const u32 n = static_cast<u32>(std::min<u64>(wanted, held));
        std::vector<gba::GbaAudio::FifoTraceEntry> entries(n);
        for (u32 i = 0; i < n; ++i) entries[i] = bus.audio.debug_trace_entry(held - n + i);
        begin_ok(reply);
        add_bool(reply, "enabled", bus.audio.debug_fifo_trace_enabled());
        add_records(reply, "entries", entries.data(), entries.size(),
                    [](std::string& out, const gba::GbaAudio::FifoTraceEntry& e) {
                        add(out, "base", e.frame);
                        add(out, "fifo", e.fifo);
                        add(out, "until", e.cycles_left);
                        add(out, "start", e.first_slot);
                        add(out, "slots", e.slots);
                        add(out, "count", e.count);
                        add(out, "remaining", e.bytes_left);
                        // Needs the signed form: add() takes a u64 and would print -1 as
                        // 18446744073709551615.
                        add_signed(out, "sample", e.sample);
                    });
        reply.push_back('}');
    });
}

// Depends on the trace_copy callback and not on the bus, so it calls on_console itself instead of
// going through with_bus. The same pattern of a local reply moved on success applies.
void runtime_trace(Request& request) {
    const Context& context = request.context;
    if (!context.trace_copy) return emit_error(request.reply, "runtime trace unavailable");
    const u64 n = count_argument(request.line, {"\"max\"", "\"count\""}, 128, 4096);
    std::string reply;
    if (!on_console(request, [&] {
            std::vector<RuntimeTraceEvent> events(n);
            // The callback's result is capped at n, because resizing to a larger number would
            // append zeroed events that were never recorded.
            events.resize(n == 0 ? 0 : std::min<u64>(n, context.trace_copy(events.data(), static_cast<u32>(n))));
            begin_ok(reply);
            add_bool(reply, "enabled", g_runtime_trace_enabled != 0);
            add(reply, "count", events.size());
            add_records(reply, "entries", events.data(), events.size(), [](std::string& out, const RuntimeTraceEvent& e) {
                add(out, "seq", e.seq);
                add(out, "cycles", e.cycles);
                add(out, "kind", e.kind);
                add(out, "pc", e.pc);
                add(out, "cpsr", e.cpsr);
                add(out, "addr", e.addr);
                add(out, "value", e.value);
                add(out, "aux", e.aux);
                // The members are named by register number, so sp and lr appear as r13 and r14; r6
                // to r11 are not in the reply. Only the first entry spells out the pair type, and
                // the braced ones after it are converted to that type.
                for (const auto& [name, value] : {std::pair{"r0", e.r0}, {"r1", e.r1}, {"r2", e.r2}, {"r3", e.r3},
                                                   {"r4", e.r4}, {"r5", e.r5}, {"r12", e.r12}, {"r13", e.sp},
                                                   {"r14", e.lr}}) {
                    add(out, name, value);
                }
            });
            reply.push_back('}');
        })) {
        return;
    }
    request.reply = std::move(reply);
}

// Lists the cycle stamps recorded for one address. The address is required, and the number of
// stamps defaults to 256 with a ceiling of 65536.
void cyc_anchor(Request& request) {
    u64 pc = 0;
    if (!extract_uint(request.line, "\"pc\"", pc)) return emit_error(request.reply, "missing pc");
    const u64 n = count_argument(request.line, {"\"hits\"", "\"count\"", "\"max\""}, 256, 65536);
    std::string reply;
    if (!on_console(request, [&] {
            std::vector<u64> stamps(n);
            const u32 found = n == 0 ? 0 : runtime_fp_query_pc(static_cast<u32>(pc), static_cast<u32>(n), stamps.data());
            // `found` is capped at n so that the list cannot grow past the buffer that was handed
            // to the query.
            stamps.resize(std::min<u64>(found, n));
            begin_ok(reply);
            add(reply, "pc", pc);
            // Reported with fp_count so that a client seeing an empty `cyc` list can check whether
            // instruction tracing is on and whether anything was recorded.
            add(reply, "armed", g_runtime_insn_trace != 0 ? 1 : 0);
            add(reply, "fp_count", runtime_fp_count());
            add(reply, "count", stamps.size());
            add_key(reply, "cyc");
            reply.push_back('[');
            for (std::size_t i = 0; i < stamps.size(); ++i) {
                if (i > 0) reply.push_back(',');
                reply += std::to_string(stamps[i]);
            }
            reply += "]}";
        })) {
        return;
    }
    request.reply = std::move(reply);
}

// Uses the runtime's own log, so it works without a bus.
void irq_cap(Request& request) {
    const u64 n = count_argument(request.line, {"\"count\"", "\"max\""}, 256, 65536);
    std::string reply;
    if (!on_console(request, [&] {
            std::vector<RuntimeIrqLogEntry> records(n);
            // The whole log's count, not limited by the request. A `count` below it tells the
            // client that the reply holds only part of what was logged.
            const u32 total = runtime_irq_log_count();
            records.resize(n == 0 ? 0 : std::min<u64>(n, runtime_irq_log_copy_recent(records.data(), static_cast<u32>(n))));
            begin_ok(reply);
            add(reply, "total", total);
            add(reply, "count", records.size());
            add_records(reply, "entries", records.data(), records.size(), [](std::string& out, const RuntimeIrqLogEntry& e) {
                add(out, "cycle", e.cycles);
                add(out, "src", e.src);
                add(out, "ret", e.ret);
                add(out, "cpsr", e.cpsr);
                add(out, "from_halt", e.from_halt);
            });
            reply.push_back('}');
        })) {
        return;
    }
    request.reply = std::move(reply);
}

void mmio_cap(Request& request) {
    const u64 n = count_argument(request.line, {"\"count\"", "\"max\""}, 4096, 65536);
    u64 wanted_start = 0;
    const bool start_given = extract_uint(request.line, "\"start\"", wanted_start);
    std::string reply;
    // Without a console the ring holds nothing.
    const gba::GbaIo* io = request.context.bus != nullptr ? &request.context.bus->io : nullptr;
    if (!on_console(request, [&] {
            const u64 total = io != nullptr ? io->mmio_cap_total() : 0;
            const u64 oldest = io != nullptr ? io->mmio_cap_oldest() : 0;
            // By default the last n entries: total 10000 and n 4096 start at 5904. When n covers
            // the whole total, the window starts at the oldest entry. Without a console both
            // numbers are 0, so the default start is 0 as well.
            const u64 start = start_given ? wanted_start : (n < total ? total - n : oldest);
            std::vector<gba::MmioCapEntry> entries(n);
            u64 first = start;
            // The query is skipped for a zero count or a missing console; `first` then stays at
            // the start chosen above and the entry list is empty.
            const u64 copied = n == 0 || io == nullptr ? 0 : io->mmio_cap_query(start, n, entries.data(), first);
            entries.resize(std::min<u64>(n, copied));
            begin_ok(reply);
            add_bool(reply, "enabled", io != nullptr && io->mmio_cap_enabled());
            add(reply, "total", total);
            add(reply, "oldest", oldest);
            add(reply, "first", first);
            add(reply, "count", entries.size());
            add_records(reply, "entries", entries.data(), entries.size(), [](std::string& out, const gba::MmioCapEntry& e) {
                add(out, "cycle", e.cycle);
                add(out, "addr", e.address);
                add(out, "value", e.value);
                add(out, "size", e.size);
                add(out, "pc", e.pc);
            });
            reply.push_back('}');
        })) {
        return;
    }
    request.reply = std::move(reply);
}

// Adds nothing around the output, so mp2k_dump_live has to write the complete reply, braces
// included.
void m4a_dump(Request& request) {
    with_bus(request, [](gba::GbaBus& bus, std::string& reply) { gba::mp2k_dump_live(bus, reply); });
}

// Runs the detection over the cartridge image and reports an offset and an entry for each
// signature found. Finding none is still an ok reply, with an empty `sigs` array.
void m4a_detect(Request& request) {
    with_bus(request, [](gba::GbaBus& bus, std::string& reply) {
        const std::vector<gba::Mp2kSig> sigs = bus.audio.mp2k_detection.detect(bus.rom_data, bus.rom_size, bus.rom_digest);
        begin_ok(reply);
        add_records(reply, "sigs", sigs.data(), sigs.size(), [](std::string& out, const gba::Mp2kSig& sig) {
            add(out, "sound_main_off", sig.offset);
            add(out, "sound_main_ram", sig.entry);
        });
        reply.push_back('}');
    });
}

}  // namespace vantle::debug::commands
