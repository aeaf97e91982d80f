// A guest that drives every console of a wireless fixture at random: login words, command
// headers of any command and count, payloads, idle words, event acknowledgements, serial
// register writes, the reset line, unplugging and replugging. Between its writes every
// adapter is ticked alike, as a session does, so all clocks stay equal.
#pragma once

#include <random>
#include <vector>

#include "wireless_fixture.h"

class RandomWirelessGuest {
public:
    RandomWirelessGuest(WirelessFixture& f, u32 seed) : f_(f), rng_(seed) {}

    u64 words() const { return words_; }

    void step() {
        const u32 roll = below(1000);
        const u64 c = below(static_cast<u32>(f_.consoles.size()));
        if (!plugged(c) && roll < 100) {
            replug(c);  // an unplugged console soon comes back
        } else if (f_.port(c).stage == gba::GbaWirelessDomain::kStageStopped && roll < 100) {
            write16(c, WirelessFixture::kRcnt, 0x8022);  // a stopped adapter is soon reset
            write16(c, WirelessFixture::kRcnt, 0x0000);
        } else if (f_.port(c).armed && roll < 900) {
            tick(256);  // mostly let the word in flight arrive before the guest looks again
        } else if (roll < 600) {
            guest_word(c);
        } else if (roll < 700) {
            offer_external_clock(c);
        } else if (roll < 987) {
            tick(roll < 975 ? below(700) : (below(4) == 0 ? 0x3000100u : below(600000)));
        } else if (roll < 989) {
            replug(c);
        } else if (roll < 992) {
            static constexpr u16 kRcnt[] = {0x8022, 0x0000, 0x8000, 0x8020, 0x0002};
            write16(c, WirelessFixture::kRcnt, below(8) == 0 ? static_cast<u16>(rng_()) : kRcnt[below(5)]);
            write16(c, WirelessFixture::kRcnt, 0x0000);
        } else if (roll < 997) {
            write16(c, WirelessFixture::kSiocnt, static_cast<u16>(rng_()));
        } else if (roll < 998) {
            static constexpr u8 kStops[] = {0x3D, 0x10, 0x30};
            guest_command(c, kStops[below(3)]);
        } else {
            episode(c, (c + 1 + below(static_cast<u32>(f_.consoles.size()) - 1)) % f_.consoles.size());
        }
    }

    // Every adapter advances alike, plugged or not.
    void tick(u32 cycles) {
        for (u64 i = 0; i < f_.consoles.size(); ++i) {
            if (f_.consoles[i]->io.serial_device != nullptr) {
                f_.consoles[i]->io.tick_sio(cycles);
            } else {
                f_.domain.endpoint(i).tick(cycles);
            }
        }
    }

private:
    // Every command, the ones that build associations and move data more than once.
    static constexpr u8 kCommands[] = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x19, 0x1A, 0x1B, 0x1C,
                                       0x1D, 0x1E, 0x1F, 0x20, 0x21, 0x24, 0x25, 0x26, 0x27, 0x30, 0x37, 0x3D,
                                       0x19, 0x19, 0x1C, 0x1F, 0x1F, 0x1F, 0x24, 0x24, 0x25, 0x25, 0x26, 0x26,
                                       0x27, 0x27, 0x37, 0x37, 0x16, 0x1D};

    u32 below(u32 n) { return static_cast<u32>(rng_() % n); }

    bool plugged(u64 c) const { return f_.consoles[c]->io.serial_device != nullptr; }

    void write16(u64 c, u32 address, u16 value) {
        if (plugged(c)) f_.bus(c).write16(address, value);
    }

    void start(u64 c, u32 word, bool guest_clock) {
        if (!plugged(c)) return;
        f_.bus(c).write32(WirelessFixture::kSiodata32, word);
        const u16 speed = below(8) == 0 ? 0 : 2;
        const u16 irq = below(2) == 0 ? 0x4000 : 0;
        f_.bus(c).write16(WirelessFixture::kSiocnt, static_cast<u16>(0x1080 | speed | irq | (guest_clock ? 1 : 0)));
        ++words_;
    }

    u32 expected_count(u8 command) {
        switch (command) {
        case 0x16: return 6;
        case 0x17: case 0x1F: case 0x30: return 1;
        case 0x24: case 0x25: return 1 + below(23);
        default: return 0;
        }
    }

    void guest_command(u64 c, u8 command) {
        if (f_.port(c).stage != gba::GbaWirelessDomain::kStageIdle) return guest_word(c);
        const u32 count = below(4) == 0 ? (below(64) == 0 ? 255 : below(9)) : expected_count(command);
        start(c, 0x99660000u | (count << 8) | command, true);
    }

    u32 payload_word(const gba::GbaWirelessDomain::Port& p) {
        switch (p.command) {
        case 0x1F: return 0x6000u + below(below(8) == 0 ? 0x10000 : 4);
        case 0x17: return (below(4) << 16) | below(4);
        case 0x30: return below(16);
        case 0x24:
        case 0x25:
            if (p.word_index == 0) return below(2) == 0 ? below(100) : below(32) << (8 + 5 * below(4));
            return static_cast<u32>(rng_());
        default: return static_cast<u32>(rng_());
        }
    }

    void guest_word(u64 c) {
        const gba::GbaWirelessDomain::Port& p = f_.port(c);
        u32 word = static_cast<u32>(rng_());
        if (p.stage == gba::GbaWirelessDomain::kStageLogin && below(8) != 0) {
            static constexpr u16 kSteps[] = {0x494E, 0x544E, 0x4E45, 0x4F44, 0x8001};
            const u16 h = kSteps[std::min<u32>(p.login_step, 4)];
            word = (u32{static_cast<u16>(~p.login_last)} << 16) | h;
        } else if (p.stage == gba::GbaWirelessDomain::kStageIdle && below(8) != 0) {
            return guest_command(c, below(10) == 0 ? static_cast<u8>(rng_()) : kCommands[below(sizeof kCommands)]);
        } else if (p.stage == gba::GbaWirelessDomain::kStagePayload) {
            word = payload_word(p);
        } else if (below(4) != 0) {
            word = WirelessFixture::kIdle;
        }
        start(c, word, true);
    }

    // A whole word on console c: sent, then every adapter ticked until it has arrived.
    void whole_word(u64 c, u32 word) {
        start(c, word, true);
        tick(256);
    }

    // A command and its reply, as a guest that means it would send them.
    void whole_command(u64 c, u8 command, const std::vector<u32>& payload) {
        whole_word(c, 0x99660000u | static_cast<u32>(payload.size() << 8) | command);
        for (u32 w : payload) whole_word(c, w);
        for (u32 k = 0; k < 256 && f_.port(c).stage == gba::GbaWirelessDomain::kStageReply; ++k)
            whole_word(c, WirelessFixture::kIdle);
    }

    std::vector<u32> data_payload(u32 size_word, u32 size) {
        std::vector<u32> payload{size_word};
        for (u32 b = 0; b < size; b += 4) payload.push_back(static_cast<u32>(rng_()));
        return payload;
    }

    // Host h takes child c and both queue data, so that deliveries and their events happen
    // among the random words.
    void episode(u64 h, u64 c) {
        const auto ready = [&](u64 i) {
            const gba::GbaWirelessDomain::Port& p = f_.port(i);
            return plugged(i) && p.stage == gba::GbaWirelessDomain::kStageIdle && !p.armed && !p.waiting &&
                   (p.rcnt & 0x8000) == 0;
        };
        if (!ready(h) || !ready(c)) return;
        whole_command(h, 0x19, {});
        whole_command(c, 0x1C, {});
        whole_command(c, 0x1F, {f_.port(h).adapter_id});
        const u32 parent_size = below(88);
        whole_command(h, below(2) == 0 ? 0x24 : 0x25, data_payload(parent_size, parent_size));
        if (!f_.port(c).child()) return;
        const u32 child_size = below(17);
        whole_command(c, below(2) == 0 ? 0x24 : 0x25, data_payload(child_size << (8 + 5 * f_.port(c).slot), child_size));
        whole_command(c, 0x27, {});
    }

    void offer_external_clock(u64 c) {
        const gba::GbaWirelessDomain::Port& p = f_.port(c);
        const u32 ack = 0x99660000u | static_cast<u32>(p.event_code + 0x80);
        start(c, p.event_sent && below(4) != 0 ? ack : static_cast<u32>(rng_()), false);
    }

    void replug(u64 c) {
        gba::GbaIo& io = f_.consoles[c]->io;
        if (plugged(c)) {
            io.set_serial_device(nullptr);
        } else {
            io.set_serial_device(&f_.domain.endpoint(c));
            f_.bus(c).write16(WirelessFixture::kRcnt, 0x0000);
        }
    }

    WirelessFixture& f_;
    std::mt19937 rng_;
    u64 words_ = 0;
};
