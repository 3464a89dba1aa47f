#pragma once

#include <pthread.h>
#include <sched.h>
#include <sys/sysinfo.h>

#include <string>
#include <utility>
#include <vector>

// Where a diagnostic's loopback servers run: on the machine's processors outside the run's set when
// there are any, so that a client measured on a few processors (taskset) shares none of them with
// the server, as with a server elsewhere; when there are none (a run on every processor, a machine
// of two) they share the run's, and describe() says which.
//
// Thread affinity: construct and call startOn() on the thread that starts the servers, before the
// program starts threads of its own that the servers' placement must not reach.
namespace benchsupport {

class ServerProcessors {
public:
    ServerProcessors() {
        CPU_ZERO(&run_);
        CPU_ZERO(&servers_);
        if (sched_getaffinity(0, sizeof run_, &run_) != 0) return;
        const int configured = get_nprocs_conf();
        for (int cpu = 0; cpu < configured && cpu < CPU_SETSIZE; ++cpu) {
            if (!CPU_ISSET(cpu, &run_)) CPU_SET(cpu, &servers_);
        }
        if (CPU_COUNT(&servers_) == 0) why_ = "the machine has no others";
    }

    // Runs `start`, which starts the servers' processes, with the calling thread on the servers'
    // processors: the processes it forks keep them. The thread's own set is back before this
    // returns. The servers share the run's processors when they cannot be placed apart.
    template <class Start>
    decltype(auto) startOn(Start&& start) {
        struct Restore {
            const cpu_set_t& set;
            ~Restore() { pthread_setaffinity_np(pthread_self(), sizeof set, &set); }
        };
        if (CPU_COUNT(&servers_) > 0) {
            // A container's CPU set may allow only some of the others: the kernel keeps those, or
            // refuses when it allows none of them.
            if (pthread_setaffinity_np(pthread_self(), sizeof servers_, &servers_) != 0 ||
                pthread_getaffinity_np(pthread_self(), sizeof servers_, &servers_) != 0) {
                CPU_ZERO(&servers_);
                why_ = "they could not be placed on the others";
            }
        }
        const Restore restore{run_};
        return std::forward<Start>(start)();
    }

    bool apart() const { return CPU_COUNT(&servers_) > 0; }

    // For the results: "processors 2-7, apart from the run's 0-1" or "the run's processors 0-1 (...)".
    std::string describe() const {
        if (apart()) return "processors " + list(servers_) + ", apart from the run's " + list(run_);
        return "the run's processors " + list(run_) + " (" + why_ + ")";
    }

private:
    static std::string list(const cpu_set_t& set) {
        std::string text;
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (!CPU_ISSET(cpu, &set)) continue;
            int last = cpu;
            while (last + 1 < CPU_SETSIZE && CPU_ISSET(last + 1, &set)) ++last;
            if (!text.empty()) text += ",";
            text += std::to_string(cpu);
            if (last > cpu) text += "-" + std::to_string(last);
            cpu = last;
        }
        return text;
    }

    cpu_set_t run_;
    cpu_set_t servers_;
    std::string why_;
};

}  // namespace benchsupport
