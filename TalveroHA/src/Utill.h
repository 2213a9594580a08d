// The agent's means to act on its server: the process scan over /proc, the start of the
// supervised programs through the generated script and their kill by the configured command,
// the virtual address's start and stop commands, the pings, the carrier checks and shell commands.
// Everything here may block its caller for seconds (pings, countdowns, commands).
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "GlobalValues.h"

class Utill {
public:
    virtual ~Utill() = default;

    // True when every configured program has a process of its name (the base name, cut to the
    // kernel's 15 characters) in /proc. PROCESS_NUM 0 always gives true.
    static bool isProcessRunning(OBSERVATION_MODE mode);
    // The scan itself over a /proc-like folder: how many processes carry each name.
    static std::vector<int> countProcesses(const std::string& procRoot, const std::vector<std::string>& names);

    // Starts the virtual address (unless start is true), counts down
    // AGENT.WAITING_TIME_BEFORE_PROCESS_RUN and runs the start script. False, with the programs
    // not started, when the virtual address could not be started.
    static bool voidProcessRun(bool start);
    // Runs ADVENCE.PROCESS_KILL_COMMAND with each program's base name.
    static bool processKill();
    // Stops, then brings the virtual address up: 1 once it is on this host, 0 after the last try.
    static int startVirtualIP(const std::atomic<MODE>* pMode = nullptr);
    // The countdown before each start try, in seconds (4: five lines, five seconds).
    static int virtualIPCountdown;
    // Tries of the start command before startVirtualIP gives up.
    static constexpr int VIRTUAL_IP_START_TRIES = 3;
    // Runs AGENT.VIRTUAL_IP_STOP_COMMAND: false only when it could not be run.
    static bool stopVirtualIP();
    static bool waitngForVirtualIPSet();

    static std::vector<std::string> getProcessList();
    static OBSERVATION_MODE getObservationMode();
    static std::string intToString(int value);

    // Not called by the agent's flow.
    // Launches each program directly, without arguments (the configured list: the fail-over
    // banner): the handles of those that started.
    static HandlerList processRun(const std::vector<std::string>& paths);
    static HandlerList processRun();
    // Kills and waits for each listed program, the last first, and empties the list (a pid
    // once waited for may belong to another process). A null list does nothing.
    static bool processKill(HandlerList* pList);
    // A handle list cannot be scanned: ends the agent.
    static bool isProcessRunning(HandlerList* pList);
    // 0 when the command line of a process of a configured program holds ADVENCE.KEYWORD, else 1.
    static int advenceRunCheck(int);
    // The same over a /proc-like folder, for these base names and this key word.
    static int advenceRunCheck(const std::string& procRoot, const std::vector<std::string>& names,
                               const std::string& keyWord);
    // Launches the program that the configuration key names, without arguments, and keeps no handle.
    static bool shellFileRun(const std::string& key);
    static void DBRun() {}
    static void changeMacAddress() {}
    static void rollBackMacAddress() {}

private:
    OBSERVATION_MODE m_observationMode = ALL_MODE;
};

// The virtual address (AGENT.VIRTUAL_IP) is configured on one of this host's interfaces.
bool isMyVirtualIPWorking();
// Whether ifconfig's output lists the address as a whole word ("inet 192.0.2.1", "addr:192.0.2.1").
bool ifconfigListsAddress(const std::string& ifconfigOutput, const std::string& address);

// Pings of AGENT.GATEWAY_IP, AGENT.VIRTUAL_IP and AGENT.PARTNER_IP: true on any answer of 10.
bool myComunicationIPcheck();
bool serviceIPcheck();
bool partnerComunicationIPcheck();
// Answers of count ICMP echo requests (timeoutMs each, 48 bytes of data): echo replies from the
// address itself to this call's requests; throws Poco exceptions (an unresolvable name, no raw
// socket, a request that cannot be sent).
int pingAnswers(const std::string& address, int count, int timeoutMs = 100);

// Carrier of a network interface ("cat /sys/class/net/<if>/carrier" prints 1).
bool carrierUp(const std::string& interfaceName);

// Runs the command through the shell and returns its standard output ("talveroErr" when it
// cannot be run); status, when given, receives pclose's wait status (-1 when not run).
std::string shellCommand(const std::string& command);
std::string shellCommand(const std::string& command, int* status);

// Not called by the agent's flow: the database is taken as working at once.
bool isDBOn(const std::atomic<MODE>* pMode);
bool DBFileCheck();
// The second time (or any number) as a number minus the first.
double calculateDefferentTime(const std::string& first, const std::string& second);

bool stringFinder(const std::string& text, const std::string& keyWord);
std::string getProcessName(const std::string& path);
std::string getCurrentTime();
double string2double(const std::string& text);
