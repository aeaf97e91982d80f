/*
 * Runs a table of small session configurations through three validators and checks both the answer
 * and the error text. A row starts from a fresh, valid two-machine cable session, changes it
 * through its edit function, and names the text expected from the general, the session and the
 * cable check in that order, with nullptr meaning the check passes. The expected texts often agree
 * because a configuration the general check refuses is refused by the stricter two with the same
 * words. Rows that break several rules at once pin down which rule is reported first.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "multiplayer/session_rules.h"

namespace {

using vantle::GbaLinkGroup;
using vantle::GbaMachineDescriptor;
using vantle::GbaSessionConfig;

// Forty lowercase characters form an identity the checks accept; rows below show 39, 41 and
// uppercase ones refused. Machines share it, so the rule against linking different cartridges
// stays quiet unless a row edits one.
const std::string kCart(40, 'a');

// Machines 1..n booting the same cartridge, all on one cable, one seat each.
GbaSessionConfig linked(u32 n, u8 medium = GbaLinkGroup::kCable) {
    GbaSessionConfig c;
    GbaLinkGroup link;
    link.medium = medium;
    // IDs start at 1, so machine n sits at index n - 1. linked(3) gives machines, link members and
    // seats that all read 1, 2, 3, which is why rows can use 7 or 9 as the ID of a machine that is
    // absent.
    for (u32 id = 1; id <= n; ++id) {
        c.machines.push_back({id, "qel", kCart, 0});
        link.machine_ids.push_back(id);
        c.seats.push_back(id);
    }
    c.links.push_back(link);
    return c;
}

struct Row {
    const char* what;
    // Takes the configuration by reference, so a row may alter one field or replace the whole
    // session with another linked(n).
    std::function<void(GbaSessionConfig&)> edit;
    const char* general;  // nullptr: passes
    const char* session;
    const char* cable;
};

const Row kRows[] = {
    {"two on a cable", [](GbaSessionConfig&) {}, nullptr, nullptr, nullptr},
    {"four on a cable", [](GbaSessionConfig& c) { c = linked(4); }, nullptr, nullptr, nullptr},
    {"no machines, whatever the links hold", [](GbaSessionConfig& c) { c.machines.clear(); }, "session has no machines",
     "session has no machines", "session has no machines"},
    {"duplicate machine id", [](GbaSessionConfig& c) { c.machines[1].machine_id = 1; }, "duplicate machine ID",
     "duplicate machine ID", "duplicate machine ID"},
    {"empty program identity", [](GbaSessionConfig& c) { c.machines[1].program_identity.clear(); },
     "missing program identity", "missing program identity", "missing program identity"},
    {"boot source 2", [](GbaSessionConfig& c) { c.machines[0].boot_source = 2; }, "unknown boot source",
     "unknown boot source", "unknown boot source"},
    {"uppercase cartridge identity", [](GbaSessionConfig& c) { c.machines[0].cartridge_identity = std::string(40, 'A'); },
     "invalid cartridge identity", "invalid cartridge identity", "invalid cartridge identity"},
    {"39 digits", [](GbaSessionConfig& c) { c.machines[0].cartridge_identity.pop_back(); }, "invalid cartridge identity",
     "invalid cartridge identity", "invalid cartridge identity"},
    {"41 digits", [](GbaSessionConfig& c) { c.machines[0].cartridge_identity += "0"; }, "invalid cartridge identity",
     "invalid cartridge identity", "invalid cartridge identity"},
    {"a machine's rules before the next machine's",
     [](GbaSessionConfig& c) {
         // Machine 0 breaks a late rule and machine 1 an early one, since its ID now repeats
         // machine 0's. The cartridge text is expected, so one machine must go through its rules
         // completely before the next is looked at.
         c.machines[0].cartridge_identity.clear();
         c.machines[1].machine_id = 1;
     },
     "invalid cartridge identity", "invalid cartridge identity", "invalid cartridge identity"},
    {"multiboot without a cartridge identity",
     [](GbaSessionConfig& c) {
         // Both machines change alike, so no mismatch between them can be the reason for a
         // refusal. An empty cartridge identity fails with the boot source linked() sets, but the
         // general check accepts it with boot source 1.
         for (GbaMachineDescriptor& m : c.machines) {
             m.boot_source = 1;
             m.cartridge_identity.clear();
         }
     },
     nullptr, "Single-Pak multiboot is not implemented", "Single-Pak multiboot is not implemented"},
    {"medium 2", [](GbaSessionConfig& c) { c.links[0].medium = 2; }, "unknown link medium", "unknown link medium",
     "unknown link medium"},
    {"a link of one", [](GbaSessionConfig& c) { c.links[0].machine_ids.pop_back(); }, "link needs at least two machines",
     "link needs at least two machines", "link needs at least two machines"},
    {"five on a cable", [](GbaSessionConfig& c) { c = linked(5); }, "a GBA cable has at most four ports",
     "a GBA cable has at most four ports", "a GBA cable has at most four ports"},
    {"five wireless", [](GbaSessionConfig& c) { c = linked(5, GbaLinkGroup::kWireless); }, nullptr,
     "multiplayer session requires two to four machines, one input seat each",
     "multiplayer session requires two to four machines, one input seat each"},
    {"link names a missing machine", [](GbaSessionConfig& c) { c.links[0].machine_ids[1] = 9; },
     "link names a missing machine", "link names a missing machine", "link names a missing machine"},
    {"twice in one link", [](GbaSessionConfig& c) { c.links[0].machine_ids[1] = 1; }, "serial port attached twice",
     "serial port attached twice", "serial port attached twice"},
    {"in two links", [](GbaSessionConfig& c) { c.links.push_back(c.links[0]); }, "serial port attached twice",
     "serial port attached twice", "serial port attached twice"},
    {"seat names a missing machine", [](GbaSessionConfig& c) { c.seats[0] = 7; }, "input seat names a missing machine",
     "input seat names a missing machine", "input seat names a missing machine"},
    {"two seats for one machine", [](GbaSessionConfig& c) { c.seats = {1, 1}; }, "machine has duplicate input seats",
     "machine has duplicate input seats", "machine has duplicate input seats"},
    {"a machine without a seat",
     [](GbaSessionConfig& c) {
         // Leaves seats 1 and 2 for machines 1, 2 and 3. The general check allows a machine
         // without a seat; the other two want one seat for each machine.
         c = linked(3);
         c.seats.pop_back();
     },
     nullptr, "multiplayer session requires two to four machines, one input seat each",
     "multiplayer session requires two to four machines, one input seat each"},
    {"two machines, a third seat repeating one", [](GbaSessionConfig& c) { c.seats.push_back(2); },
     "machine has duplicate input seats", "machine has duplicate input seats", "machine has duplicate input seats"},
    {"two links of two",
     [](GbaSessionConfig& c) {
         c = linked(4);
         // No machine is in both links, so the rule on attaching a serial port twice is not
         // touched. Four machines and four seats are within range too, which leaves the number of
         // links as the reason for the refusal.
         c.links = {{GbaLinkGroup::kCable, {1, 2}}, {GbaLinkGroup::kCable, {3, 4}}};
     },
     nullptr, "multiplayer session requires two to four machines, one input seat each",
     "multiplayer session requires two to four machines, one input seat each"},
    {"no link", [](GbaSessionConfig& c) { c.links.clear(); }, nullptr,
     "multiplayer session requires two to four machines, one input seat each",
     "multiplayer session requires two to four machines, one input seat each"},
    {"one machine", [](GbaSessionConfig& c) { c = linked(1); }, "link needs at least two machines",
     "link needs at least two machines", "link needs at least two machines"},
    {"three machines, the link names two",
     [](GbaSessionConfig& c) {
         // Keeps three machines and three seats but links only 1 and 2. The counts are in order,
         // so the checks get as far as the rule that machine 3 must share the link.
         c = linked(3);
         c.links[0].machine_ids.pop_back();
     },
     nullptr, "every machine must share the selected serial medium", "every machine must share the selected serial medium"},
    {"two wireless", [](GbaSessionConfig& c) { c = linked(2, GbaLinkGroup::kWireless); }, nullptr, nullptr,
     "session is not a link cable"},
    {"three wireless", [](GbaSessionConfig& c) { c = linked(3, GbaLinkGroup::kWireless); }, nullptr,
     "wireless adapter sessions are qualified for two machines only",
     "wireless adapter sessions are qualified for two machines only"},
    {"another program identity", [](GbaSessionConfig& c) { c.machines[1].program_identity = "qel-jp"; }, nullptr,
     "cross-version cartridge linking is not implemented", "cross-version cartridge linking is not implemented"},
    {"another cartridge", [](GbaSessionConfig& c) { c.machines[1].cartridge_identity = std::string(40, 'b'); }, nullptr,
     "cross-version cartridge linking is not implemented", "cross-version cartridge linking is not implemented"},
};

TEST(SessionRules, EachCheckReportsItsFirstFailingRule) {
    using Check = bool (*)(const GbaSessionConfig&, std::string*);
    // The order must match the one in `expected` below: general, session, cable. The index k pairs
    // a validator with its text.
    const Check checks[] = {&vantle::validate_session_config, &vantle::validate_multiplayer_mvp,
                            &vantle::validate_cable_mvp};
    for (const Row& r : kRows) {
        SCOPED_TRACE(r.what);
        // Built anew for each row, so one row's edit cannot leak into the next.
        GbaSessionConfig config = linked(2);
        r.edit(config);
        const char* expected[] = {r.general, r.session, r.cable};
        for (int k = 0; k < 3; ++k) {
            SCOPED_TRACE(k);
            // A marker rather than an empty string, so a check that clears the text on success is
            // caught as well as one that writes to it.
            std::string message = "before";
            const bool passed = checks[k](config, &message);
            EXPECT_EQ(passed, expected[k] == nullptr);
            EXPECT_EQ(message, expected[k] == nullptr ? "before" : expected[k]) << "left alone on success";
            // Calls the check again on the same configuration, which shows that the error pointer
            // is optional on both the passing and the failing path.
            EXPECT_EQ(checks[k](config, nullptr), passed) << "a null text changes nothing of the answer";
        }
    }
}

}  // namespace
