# Shared by the R benchmarks: CPU time of a call from R and how far one call
# raises the resident size. Linux only (reads /proc/self/status).

cpu_of <- function(run, batch) {
    used <- system.time(for (k in seq_len(batch)) run(), gcFirst = FALSE)
    (used[["user.self"]] + used[["sys.self"]]) / batch
}

# Median CPU seconds per call (user + system, page faults included) over
# `reps` samples; a sample repeats a short call until it takes some 50 ms,
# well above the clock's resolution.
cpu_seconds <- function(run, reps) {
    invisible(run())
    batch <- max(1, ceiling(0.05 / max(cpu_of(run, 10), 1e-4)))
    median(replicate(reps, cpu_of(run, batch)))
}

# VmRSS or VmHWM in MiB; writing 5 to clear_refs restarts the peak.
memory_mib <- function(key) {
    line <- grep(paste0("^", key, ":"), readLines("/proc/self/status"), value = TRUE)
    as.numeric(gsub("[^0-9]", "", line)) / 1024
}

# Peak growth of one call in MiB, and the size of what it returned.
peak_growth <- function(run) {
    gc()
    writeLines("5", "/proc/self/clear_refs")
    before <- memory_mib("VmRSS")
    result <- run()
    list(growth = memory_mib("VmHWM") - before,
         returned = as.numeric(object.size(result)) / 2^20)
}
