#pragma once
// Paired HTTP clients for tests against a running server.
//
//   auto owner = korvel::testing::PairFirstClient(srv.BaseURL());   // no device paired yet
//   auto tablet = korvel::testing::PairClient(srv.BaseURL(), owner); // invited by a paired one
//   EXPECT_EQ(owner.Get("/api/v1/auth/me").status, 200);
//
// Both throw (failing the test) when pairing does not work. The base URL must
// name 127.0.0.1: the server only hands its local pairing token to requests
// from this machine that address it by a loopback name. Every pairing counts
// against the server's limit of 10 attempts per 5 minutes for 127.0.0.1.
#include <string>
#include <string_view>

#include "support/http_client.hpp"

namespace korvel::testing {

// Reads the local pairing token from GET /api/v1/auth/pairing-status and pairs
// with it; the returned client holds the session cookie.
HttpClient PairFirstClient(const std::string& base, std::string_view device_name = "Test");

// Pairs a new client with a pairing token issued to an already paired one
// (POST /api/v1/auth/pairing-code), for servers that have an active device.
HttpClient PairClient(const std::string& base, HttpClient& inviter, std::string_view device_name = "Test");

// POST /api/v1/auth/pair with that token or code; the response as it came.
HttpResponse PostPair(HttpClient& c, std::string_view token, std::string_view device_name);

}  // namespace korvel::testing
