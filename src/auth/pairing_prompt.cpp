/*
 * Takes a pairing token from the Manager, wraps it in a link and draws that link as a QR code out
 * of half-block characters. Nothing is returned to the caller: a failed token or drawing goes to
 * the log, and a failed drawing still leaves the bare link on the console.
 */
#include "auth/pairing_prompt.hpp"

#include <chrono>
#include <exception>

#include <fmt/format.h>
#include <qrcodegen.hpp>

#include "auth/manager.hpp"

namespace korvel::auth {

std::string PairingLink(std::string_view base_url, std::string_view token) {
  return fmt::format("{}/pair?t={}", base_url, token);
}

Result<std::string> RenderQR(std::string_view text) {
  try {
    // encodeText throws when the text is too long for the largest symbol, hence the try block. It
    // wants a terminated string, which a string_view does not promise, hence the copy.
    auto qr = qrcodegen::QrCode::encodeText(std::string(text).c_str(), qrcodegen::QrCode::Ecc::MEDIUM);
    // The smallest symbol is 21 modules wide, so with the border rows run from -4 to 24: 29 rows
    // on 15 lines, the last one holding an upper half only.
    const int lo = -kQRBorder, hi = qr.getSize() + kQRBorder;
    auto light = [&](int x, int y) { return !qr.getModule(x, y); };  // outside the symbol reads light
    std::string out;
    for (int y = lo; y < hi; y += 2) {
      for (int x = lo; x < hi; ++x) {
        bool up = light(x, y);
        if (y + 1 >= hi) {
          out += up ? "▀" : " ";
          continue;
        }
        bool down = light(x, y + 1);
        out += up && down ? "█" : up ? "▀" : down ? "▄" : " ";
      }
      out += '\n';
    }
    return out;
  } catch (const std::exception& e) {
    return Errorf("encode qr code: {}", e.what());
  }
}

void printPairingCodeIfNeeded(const util::Context& ctx, Manager& manager, util::Logger& log, int64_t active_devices,
                              std::string_view public_base_url, bool show_qr, FILE* out) {
  if (active_devices > 0) return;
  auto issued = manager.IssuePairingToken(ctx);
  if (!issued) {
    log.Error("pairing_token_issue_failed", {{"error", issued.error().message}});
    return;
  }
  const std::string link = PairingLink(public_base_url, issued->token);
  // The cast truncates, so the time announced is never longer than what is left.
  auto left = std::chrono::duration_cast<std::chrono::minutes>(issued->expires_at - manager.Clock()->Now());
  const long minutes = static_cast<long>(left.count());
  log.Info("pairing_required", {{"url", fmt::format("{}/pair", public_base_url)}, {"expires_in_minutes", minutes}});
  if (!show_qr) return;

  auto qr = RenderQR(link);
  if (!qr) {
    log.Error("pairing_qr_generation_failed", {{"error", qr.error().message}});
    fmt::print(out, "Pairing URL: {}\n", link);
    std::fflush(out);
    return;
  }
  fmt::print(out,
             "\nNo paired device yet. Scan this QR code or open the URL below\n(valid {} minutes, single use):\n\n",
             minutes);
  fmt::print(out, "{}{}\n\n", *qr, link);
  std::fflush(out);
}

}  // namespace korvel::auth
