#pragma once

#include <fstream>
#include <string>

namespace zentroval::bench {

// Linux only: restart the peak resident size, then read it back in MiB.
inline void reset_peak_memory() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
}

// A line of /proc/self/status in MiB, e.g. "VmHWM:" (the peak) or "VmRSS:".
inline double status_mib(const std::string& wanted) {
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == wanted) {
            double kib = 0;
            status >> kib;
            return kib / 1024.0;
        }
        std::getline(status, key);
    }
    return 0;
}

inline double peak_memory_mib() { return status_mib("VmHWM:"); }

inline double resident_memory_mib() { return status_mib("VmRSS:"); }

}  // namespace zentroval::bench
