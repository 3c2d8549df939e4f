#pragma once
// The pairing link printed at start while no device is paired yet.
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "util/context.hpp"
#include "util/log.hpp"
#include "util/result.hpp"

namespace korvel::auth {

class Manager;

inline constexpr int kQRBorder = 4;  // the standard quiet zone, in modules

// "<base>/pair?t=<token>".
std::string PairingLink(std::string_view base_url, std::string_view token);

// The QR code of text (error correction M) as text lines with two module rows
// per line: light modules drawn as blocks, so it reads on a dark console.
Result<std::string> RenderQR(std::string_view text);

// With no active device: issues a pairing token, logs pairing_required (the
// link without its token: log files must not hold a live credential) and, when
// show_qr is set (foreground console), prints the full link and its QR code to out.
void printPairingCodeIfNeeded(const util::Context& ctx, Manager& manager, util::Logger& log, int64_t active_devices,
                              std::string_view public_base_url, bool show_qr, FILE* out = stdout);

}  // namespace korvel::auth
