/*
 * Reports a full library scan through the log and a callback, since the caller gets no return
 * value whether it succeeds or fails.
 */
#include "scanner/startup_scan.hpp"

#include "util/log.hpp"

namespace korvel::scanner {

void RunStartupScan(const util::Context& ctx, Scanner& scanner, util::Logger& log,
                    const std::function<void()>& onUpdated) {
  auto r = scanner.Scan(ctx);
  if (!r) {
    log.Error("library_scan_failed", {{"error", r.error().message}});
    return;
  }
  log.Info("library_scan_completed",
           {{"mangas", r->MangasScanned}, {"chapters", r->ChaptersScanned}, {"warnings", r->Warnings.size()}});
  for (const auto& w : r->Warnings) log.Warn("library_scan_warning", {{"detail", w}});
  // An empty onUpdated is allowed and skipped; otherwise it runs even when the scan found nothing
  // new.
  if (onUpdated) onUpdated();
}

}  // namespace korvel::scanner
