// Mutated "GBN1", "GBSV", "GBSA", "GBCP" and "GBCA" blobs through their readers: every refusal
// must be one of the readers' own texts, and an archive that decodes must encode back to the
// same bytes. Built as a libFuzzer target (VANTLE_FUZZ) and run from a fixed seed in the suite.
#include "netplay_blob_fuzz.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <span>
#include <stdexcept>
#include <string>

#include "gba/digest.h"
#include "multiplayer/checkpoint_agreement.h"
#include "multiplayer/checkpoint_archive.h"
#include "multiplayer/multiplayer_session.h"
#include "multiplayer/netplay_host.h"
#include "multiplayer/netplay_startup_blobs.h"

namespace {

// The seed builders and the readers both take this identity, so the two sides must keep using the
// same one.
constexpr const char* kIdentity = "fuzz match";
// The snapshot seed also stores this in a braced list of u8, so a value above 255 would not
// compile there.
constexpr uint32_t kSnapshotTick = 7;

// Two halted consoles with 512-byte EEPROMs, so that an upload's save image stays small.
vantle::GbaMultiplayerSession& consoles() {
    // Built on the first call and never freed. Whatever an applied upload changes in these
    // consoles stays for the inputs that follow.
    static vantle::GbaMultiplayerSession* session = [] {
        vantle::GbaSessionConfig c;
        vantle::GbaLinkGroup link;
        // Ids are pushed in seat order, so seat 0 is machine 10 and seat 1 is machine 11.
        for (u32 id = 10; id < 12; ++id) {
            c.machines.push_back({id, "fuzz", std::string(40, 'f'), 0});
            link.machine_ids.push_back(id);
            c.seats.push_back(id);
        }
        c.links.push_back(link);
        auto* s = new vantle::GbaMultiplayerSession(c);
        for (const auto& i : s->instances()) i->bus->save.configure_eeprom(512);
        return s;
    }();
    return *session;
}

// Aborts instead of throwing, so the handlers in the fuzz entry cannot swallow a finding.
[[noreturn]] void report(const char* what, const std::string& text) {
    std::fprintf(stderr, "netplay blob fuzz: %s: \"%s\"\n", what, text.c_str());
    std::abort();
}

// The whole text must match, so a reader's new or reworded refusal has to be added here or the run
// aborts on it.
void expect_known(const std::string& text) {
    static const std::set<std::string> known = {
        "truncated simulation state",
        "simulation state identity mismatch",
        "invalid checkpoint request in netplay snapshot",
        "program identity mismatch",
        "state vector exceeds bound",
        "truncated state vector",
        "truncated state region",
        "peer save/RTC configuration mismatch",
        "invalid peer save image",
        "trailing startup assembly data",
        "trailing checkpoint proposal data",
        "invalid paired checkpoint archive size",
        "paired checkpoint archive checksum mismatch",
        "invalid paired checkpoint archive",
    };
    if (known.count(text) == 0) report("refusal with a text of no reader", text);
}

void read_archive(std::vector<u8>& blob, bool reseal) {
    // Without resealing, almost any mutation would stop at the checksum comparison. For a 300-byte
    // blob the digest covers bytes 0 to 279 and replaces bytes 280 to 299; the size test keeps the
    // subtraction from wrapping.
    if (reseal && blob.size() >= 20) {
        const gba::Sha1Digest d = gba::sha1(blob.data(), blob.size() - 20);
        std::memcpy(blob.data() + blob.size() - 20, d.bytes.data(), 20);
    }
    vantle::GbaConfirmedCheckpoint c;
    std::string error;
    if (!vantle::gba_decode_checkpoint_archive(blob, kIdentity, c, &error)) {
        // A refusal that leaves the error empty aborts too, since the empty text is not in the
        // set.
        expect_known(error);
        return;
    }
    // The comparison is with the blob as resealed, not as it came in.
    if (vantle::gba_encode_checkpoint_archive(kIdentity, c) != blob) report("archive", "decoded, encodes otherwise");
}

void read_one(u8 selector, std::vector<u8>& blob) {
    const bool variant = (selector & 8) != 0;
    // Values 5, 6 and 7 fold back onto cases 0, 1 and 2. Selector 12 gives 4 with bit 3 set: the
    // archive reader, resealed.
    switch ((selector & 7) % 5) {
        case 0: vantle::read_netplay_snapshot(blob, kSnapshotTick); break;
        case 1: vantle::gba_apply_startup_upload(blob, kIdentity, consoles().machine(variant ? 11 : 10)); break;
        case 2: {
            // A refusal at seat 1 comes after seat 0's entry has already gone through.
            const auto entries = vantle::gba_read_startup_assembly(blob, kIdentity, 2);
            for (u32 seat = 0; seat < 2; ++seat)
                vantle::gba_apply_startup_upload(entries[seat], kIdentity, consoles().input_machine(seat));
            break;
        }
        case 3: vantle::gba_read_checkpoint_proposal(blob, kIdentity); break;
        default: read_archive(blob, variant); break;
    }
}

}  // namespace

std::vector<std::vector<uint8_t>> netplay_blob_seeds() {
    // Takes the blob by value, so the uploads stay without a selector for the assembly built from
    // them below.
    auto with = [](u8 selector, std::vector<u8> blob) {
        blob.insert(blob.begin(), selector);
        return blob;
    };
    std::vector<u8> snapshot = {'G', 'B', 'N', '1', kSnapshotTick, 0, 0, 0, 3, 0, 0, 0, 1, 2, 3, 4};
    const std::vector<u8> first = vantle::gba_build_startup_upload(kIdentity, consoles().machine(10), 1700000000);
    const std::vector<u8> second = vantle::gba_build_startup_upload(kIdentity, consoles().machine(11), 4102444799);
    const vantle::GbaConfirmedCheckpoint checkpoint{99, std::vector<u8>(300, 0x5C)};
    return {
        with(0, snapshot),
        with(1, first),
        with(9, second),
        with(2, vantle::gba_build_startup_assembly(kIdentity, {first, second})),
        with(3, vantle::gba_build_checkpoint_proposal(kIdentity, checkpoint)),
        with(4, vantle::gba_encode_checkpoint_archive(kIdentity, checkpoint)),
        with(12, vantle::gba_encode_checkpoint_archive(kIdentity, checkpoint)),
    };
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An empty input has no selector to read; a single byte is valid and gives its reader an empty
    // blob.
    if (size == 0) return 0;
    // The blob in a heap block of exactly its size, so the sanitizers see every overread.
    std::vector<u8> blob(data + 1, data + size);
    try {
        read_one(data[0], blob);
    } catch (const std::invalid_argument& e) {
        expect_known(e.what());
    } catch (const std::runtime_error& e) {
        expect_known(e.what());
    }
    return 0;
}
