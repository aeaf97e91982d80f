// The link cable between two to four consoles of one multiplayer session. Each port's
// endpoint sits on one console's serial port; the hub keeps a copy of every port's serial
// registers, a clock per port and at most one transfer in flight (multi-player or normal
// mode). A transfer starts on a write of the parent (port 0) and completes when every port's
// clock has reached its end. Driven from the session's thread through the serial ports.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/types.h"
#include "gba/serial_device.h"

namespace gba {

class GbaLinkHub {
public:
    static constexpr u64 kMaxPorts = 4;

    class Endpoint final : public GbaSerialDevice {
    public:
        Endpoint(GbaLinkHub& hub, u64 index) : hub_(hub), index_(index) {}
        ~Endpoint() override = default;

        u16 read16(u32 offset) const override;
        void write16(u32 offset, u16 value, u16 mask) override;
        void tick(u32 cycles) override;
        u32 cycles_until_event() const override;
        void connection_changed() override;

        // Raises this port's serial interrupt when its SIOCNT enables it.
        void complete();
        u64 index() const { return index_; }
        bool plugged() const { return io != nullptr; }

    private:
        void write_siocnt(u16 value, u16 mask);
        [[gnu::noinline]] void advance_in_transfer(u64 next);
        [[noreturn]] static void clock_overflow();
        GbaLinkHub& hub_;
        u64 index_;
    };

    // One port's serial registers as the hub keeps them.
    struct Port {
        u64 clock = 0;
        u16 siocnt = 0x0000;
        u16 rcnt = 0x8000;
        u16 send = 0xFFFF;
        u16 data[4] = {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF};
    };

    explicit GbaLinkHub(u64 ports);
    ~GbaLinkHub();
    GbaLinkHub(const GbaLinkHub&) = delete;
    GbaLinkHub& operator=(const GbaLinkHub&) = delete;

    u64 port_count() const { return port_count_; }
    Endpoint& endpoint(u64 i);
    u64 cycle(u64 i) const;
    const Port& port(u64 i) const;

    bool synchronized() const;
    bool ready() const;
    bool multiplayer(u64 i) const;
    bool normal(u64 i) const;
    bool transfer_active() const { return transfer_active_ != 0; }
    // The longest look-ahead slice the cable allows with this budget.
    u32 safe_lookahead(u32 budget) const;

    void start();
    void start_normal(u64 port);
    void complete_if_ready();
    void cancel();

    // The "GLNK" blob; a load that finds any defect returns false and changes nothing.
    std::vector<u8> save_state() const;
    bool load_state(std::span<const u8> blob, std::string* error);

    // Multi-player transfer time by baud index and port count (two to four).
    static u32 multiplayer_transfer_cycles(u32 baud, u64 ports);
    static constexpr u64 blob_size(u64 ports) { return 55 + 23 * ports; }

private:
    bool normal_pending() const { return transfer_active_ != 0 && normal_width_ != 0; }
    bool participant(u64 i) const { return (normal_participants_ >> i & 1u) != 0; }
    bool all_clocks_at(u64 cycle) const;
    void reset_transfer();
    void clear_participant_starts();
    void complete_transfer();

    u64 port_count_;
    Port ports_[kMaxPorts];
    std::unique_ptr<Endpoint> endpoints_[kMaxPorts];
    u16 multi_data_[4] = {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF};
    u32 normal_data_[4] = {};
    u8 normal_width_ = 0;
    u8 normal_participants_ = 0;
    u64 transfer_start_ = 0;
    u8 transfer_active_ = 0;
    u8 destroying_ = 0;
    u64 transfer_end_ = 0;
};

// Inline: a session ticks each console's port at every pass, and most ticks find no transfer.
inline void GbaLinkHub::Endpoint::tick(u32 cycles) {
    Port& p = hub_.ports_[index_];
    if (p.clock > ~u64{0} - cycles) [[unlikely]]
        clock_overflow();
    const u64 next = p.clock + cycles;
    if (hub_.transfer_active_ != 0) {
        advance_in_transfer(next);
        return;
    }
    p.clock = next;
}

}  // namespace gba
