// The wireless adapters of a multiplayer session's consoles, one per console, all within
// hearing of each other. Each adapter's endpoint sits on its console's serial port and speaks
// the adapter's 32-bit word protocol: login handshake, commands and replies, and events the
// adapter signals once it owns the clock. Driven from the session's thread through the ports.
#pragma once

#include <array>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/types.h"
#include "gba/serial_device.h"

namespace gba {

class GbaWirelessDomain {
public:
    static constexpr u64 kMaxAdapters = 256;
    static constexpr u64 kRecordBytes = 1388;
    static constexpr u64 blob_size(u64 adapters) { return 12 + kRecordBytes * adapters; }
    static constexpr u8 kNoSlot = 255;

    class Endpoint final : public GbaSerialDevice {
    public:
        Endpoint(GbaWirelessDomain& domain, u64 index) : domain_(domain), index_(index) {}
        ~Endpoint() override = default;

        u16 read16(u32 offset) const override;
        void write16(u32 offset, u16 value, u16 mask) override;
        void tick(u32 cycles) override;
        u32 cycles_until_event() const override;
        void connection_changed() override;

        u64 index() const { return index_; }
        bool plugged() const { return io != nullptr; }

    private:
        GbaWirelessDomain& domain_;
        u64 index_;
    };

    // One adapter, field by field as its state record stores it.
    struct Port {
        u64 clock = 0;
        u64 transfer_end = 0;
        u64 delivery_time = 0;  // 0 = no delivery planned
        u64 wait_timeout = 0;   // 0 = no time-out
        u64 broadcast_time = 0;
        u32 data = 0;
        u32 latched = 0;
        u32 system_config = 0;
        u16 siocnt = 0;
        u16 rcnt = 0x8000;
        u16 login_last = 0;
        u16 adapter_id = 0;
        u8 login_step = 0;
        u8 command = 0;
        u16 word_count = 0;
        u16 word_index = 0;
        u8 stage = 0;
        bool login_seen = false;
        bool armed = false;
        bool waiting = false;
        bool event_pending = false;
        bool event_sent = false;
        bool host_active = false;
        bool hosting = false;
        bool searching = false;
        bool broadcasting = false;
        bool has_send_data = false;
        u8 event_code = 0;
        u8 max_children = 4;
        u8 slot = kNoSlot;
        s32 parent = -1;
        std::array<s32, 4> children = {-1, -1, -1, -1};
        std::array<u32, 6> game_config = {};
        std::array<u32, 255> buffer = {};
        std::array<u8, 87> send_data = {};
        std::array<u8, 87> recv_data = {};
        std::array<std::array<u8, 16>, 4> child_data = {};
        u8 send_length = 0;
        u8 recv_length = 0;
        std::array<u8, 4> child_lengths = {};

        bool operator==(const Port&) const = default;
        bool child() const { return parent != -1; }
    };

    // Protocol stages of an adapter.
    static constexpr u8 kStageLogin = 0;
    static constexpr u8 kStageIdle = 1;
    static constexpr u8 kStagePayload = 2;
    static constexpr u8 kStageReply = 3;
    static constexpr u8 kStageStopped = 4;

    // Events an adapter signals.
    static constexpr u8 kEventTimeout = 0x27;
    static constexpr u8 kEventData = 0x28;
    static constexpr u8 kEventDisconnected = 0x29;

    explicit GbaWirelessDomain(u64 adapters);
    ~GbaWirelessDomain();
    GbaWirelessDomain(const GbaWirelessDomain&) = delete;
    GbaWirelessDomain& operator=(const GbaWirelessDomain&) = delete;

    u64 adapter_count() const { return ports_.size(); }
    Endpoint& endpoint(u64 i) { return *endpoints_.at(i); }
    u64 cycle(u64 i) const { return ports_.at(i).clock; }
    const Port& port(u64 i) const { return ports_.at(i); }
    static Port initial_port(u64 index);

    // The adapter machinery, driven by the endpoints.
    void arm(u64 i);
    void pump();
    u32 exchange(u64 i, u32 word);
    void command(u64 i);
    void transmit(u64 i);
    void disconnect(u64 i, u32 slot_mask);
    void reset(u64 i);
    u64 next_event() const;
    u8 free_slot(u64 i) const;
    void complete(u64 i);
    void notify(u64 i, u8 event_code);

    // The "GRFU" blob; a load that finds any defect returns false and changes nothing.
    std::vector<u8> save_state() const;
    bool load_state(std::span<const u8> blob, std::string* error);

    // Visits every field of a port in record order, for the state writer and reader alike.
    template <typename Archive, typename P>
    static void state(Archive& archive, P& port);

private:
    struct CommandSet;

    bool plugged(u64 i) const { return endpoints_[i]->plugged(); }
    void write_rcnt(u64 i, u16 value);
    void write_siocnt(u64 i, u16 value);
    void queue_event(u64 i, u8 event_code);
    void finish_reply(u64 i);
    u32 login(u64 i, u32 word);

    std::vector<Port> ports_;
    std::vector<std::unique_ptr<Endpoint>> endpoints_;
};

}  // namespace gba
