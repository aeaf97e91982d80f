/*
 * Holds the layer's shared state as function statics, each built on first use, so a caller in
 * another file's initialiser does not meet an unbuilt one.
 */
#include "online_layer/layer_state.h"

namespace qel::online {

Identity& identity() {
    static Identity value = [] {
        Identity fresh;
        fresh.server = kDefaultServer;
        return fresh;
    }();
    return value;
}

MatchEnd& match_end() {
    static MatchEnd value;
    return value;
}

TestInput& test_input() {
    static TestInput value;
    return value;
}

Ui& ui() {
    static Ui value;
    return value;
}

std::vector<Mode>& modes() {
    static std::vector<Mode> value;
    return value;
}

}  // namespace qel::online
