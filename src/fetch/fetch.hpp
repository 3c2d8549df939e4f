#pragma once
// Fetching things from the internet that are then trusted: short texts
// (manifests, published checksums) and files accepted only when their
// SHA-256 digest is the expected one.
#include <filesystem>
#include <string>

#include "httpclient/client.hpp"
#include "util/context.hpp"
#include "util/result.hpp"

namespace korvel::fetch {

inline constexpr size_t kMaxText = 4096;

// GET url; status 200 only ("unexpected status 404 Not Found" otherwise). The
// body is cut at kMaxText bytes. The context bounds the call.
Result<std::string> FetchText(const util::Context& ctx, const httpclient::Client& client, const std::string& url);

// GET url into dest, accepted only when the SHA-256 of the bytes, written as
// 64 lower-case hexadecimal characters, equals expected exactly. The bytes go
// to a temporary file next to dest, flushed to disk before the rename over
// dest, so a failure or a crash never leaves a file under dest's name.
Result<void> DownloadAndVerifySHA256(const util::Context& ctx, const httpclient::Client& client, const std::string& url,
                                     const std::string& expected, const std::filesystem::path& dest);

}  // namespace korvel::fetch
