#pragma once
// GET /api/v1/events: the server-sent event stream of library and download changes.
#include <memory>

#include "http/types.hpp"

namespace korvel::sse {
class Hub;
}

namespace korvel::handlers {

class EventsHandler {
 public:
  explicit EventsHandler(std::shared_ptr<sse::Hub> hub) : hub_(std::move(hub)) {}

  // Answers at once with the stream's headers; the connection then drives the
  // body (no worker is held), without the write time limit, until the client
  // goes away. Each event E is written as "event: E\ndata: {}\n\n".
  http::Response Stream(http::Request& r);

 private:
  std::shared_ptr<sse::Hub> hub_;
};

}  // namespace korvel::handlers
