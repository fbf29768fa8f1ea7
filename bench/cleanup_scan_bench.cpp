// The tool of the clean-up scan comparison (cleanup_scan_vs_bleachbit.sh):
//
//   cleanup_scan_bench scan DRIVE [--solid-state]
//                                    one standard clean-up scan of an emulated machine whose C: is DRIVE;
//                                    with --solid-state the drive's document says it has no seek
//                                    penalty, else its class is the host device's (a rotational disk
//                                    gets one measuring worker)
//
// The rule roots resolve against the process environment (USERPROFILE, LOCALAPPDATA, APPDATA,
// TEMP, ...), which the caller points into DRIVE; the scan is the one the command
// scan_cleanup_candidates runs for the standard scope. It prints what it found and its peak RSS.
#include "bench/tree_machine.hpp"
#include "core/cleanup/scan/driver.hpp"
#include "core/shared/log.hpp"
#include "app/platform_ports.hpp"

#include <fmt/format.h>
#include <sys/resource.h>

#include <string_view>
#include <thread>

using namespace quillfern;

int main(int argc, char** argv) {
    const bool solid_state = argc == 4 && std::string_view(argv[3]) == "--solid-state";
    if ((argc != 3 && !solid_state) || std::string_view(argv[1]) != "scan") {
        fmt::print(stderr, "usage: cleanup_scan_bench scan DRIVE [--solid-state]\n");
        return 2;
    }
    try {
        bench::TreeMachine machine(argv[2], solid_state ? std::optional<bool>(false) : std::nullopt);
        core::log::ScopedCapture capture;
        const auto& ports = app::platform_ports();
        auto files = core::filesystem::file_system();
        core::cleanup::scanned_sources::Store records;  // what the scan keeps for the execution, as the command does
        const core::cleanup::scan::ScanServices services{
            machine.coordinator(), ports.files, ports.applications, ports.scans, ports.environment, *files, std::thread::hardware_concurrency(), &records};
        auto result = core::cleanup::scan::scan_candidates(services, {}, {});
        if (!result) {
            fmt::print(stderr, "clean-up scan failed: {}\n", result.error().diagnostic);
            return 1;
        }
        std::uint64_t found = 0, files_found = 0;
        for (const auto& candidate : result->rules) {
            if (!candidate.selectable) continue;
            ++found;
            files_found += candidate.file_count;
        }
        rusage usage{};
        ::getrusage(RUSAGE_SELF, &usage);
        fmt::print("found_rules={} found_files={} reclaimable_bytes={} warning_count={} elapsed_ms={} peak_rss_kib={}\n", found,
                   files_found, result->reclaimable_bytes, result->warning_count, result->elapsed_ms, usage.ru_maxrss);
        // The device classes the scan measured under and the workers they allowed.
        for (const auto& line : capture->matching("cleanup_scan_scheduler_configured ")) fmt::print("{}\n", line);
        return 0;
    } catch (const std::exception& error) {
        fmt::print(stderr, "{}\n", error.what());
        return 1;
    }
}
