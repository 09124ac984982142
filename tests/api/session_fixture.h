// A session over a ScriptedSource, closed at scope exit.
#pragma once

#include <memory>
#include <vector>

#include "api/session.h"
#include "support/sources/scripted_source.h"
#include "tamrel_daq.h"

namespace tamrel::testing {

struct ScriptedSession {
    explicit ScriptedSession(std::vector<ChannelDescriptor> channels = {bridgeChannel()}, bool simulated = false)
    {
        auto owned = std::make_unique<ScriptedSource>(std::move(channels));
        owned->setSimulated(simulated);
        source = owned.get();
        handle = api::createSession(std::move(owned), "test://scripted").release();
    }
    ~ScriptedSession() { tamrel_daq_close(handle); }
    ScriptedSession(const ScriptedSession &) = delete;
    ScriptedSession &operator=(const ScriptedSession &) = delete;

    ScriptedSource *source = nullptr;
    TamrelDaqHandle handle = nullptr;
};

}  // namespace tamrel::testing
