#pragma once
// The one full scan run at server start, as a background task.
#include <functional>

#include "scanner/scanner.hpp"

namespace korvel::util {
class Logger;
}

namespace korvel::scanner {

// Runs Scan. On failure logs library_scan_failed and returns. On success logs
// library_scan_completed with the counts, one library_scan_warning per
// warning, then calls onUpdated (the broadcast of "library.updated").
void RunStartupScan(const util::Context& ctx, Scanner& scanner, util::Logger& log,
                    const std::function<void()>& onUpdated);

}  // namespace korvel::scanner
