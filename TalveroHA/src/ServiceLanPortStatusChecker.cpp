#include "ServiceLanPortStatusChecker.h"

#include <Poco/Thread.h>

#include <algorithm>

#include "Configuraion.h"
#include "TalveroLog.h"
#include "Utill.h"

void ServiceLanPortStatusChecker::run()
{
    const int nWait = std::max(0, Conf().getInt("AGENT.LAN_CARD_CHECK_PURGEAGE"));
    for (;;) {
        if (!carrierUp("eth0")) {
            LOG_DEBUG("eth0 carrier down: the programs are killed in %d s unless it comes back", nWait);
            Poco::Thread::sleep(nWait * 1000L);
            // a carrier back within the wait was a blip: the programs stay
            if (carrierUp("eth0")) {
                LOG_DEBUG("eth0 carrier back: the programs stay");
            } else if (Utill::isProcessRunning(Utill::getObservationMode())) {
                LOG_DEBUG("/sys/class/net/eth0/carrier is not 1. process kill");
                Utill::processKill();
            }
        }
        Poco::Thread::sleep(1000);
    }
}
