// The service-LAN watcher: while the carrier of eth0 is down for longer than
// AGENT.LAN_CARD_CHECK_PURGEAGE seconds, it kills the supervised programs. The agent's flow
// never starts it (CAgent::startLanPortChecker does).
#pragma once

#include <Poco/Runnable.h>

#include "RefCounted.h"

class ServiceLanPortStatusChecker : public Poco::Runnable, public RefCounted<ServiceLanPortStatusChecker> {
public:
    // Never returns.
    void run() override;
};
