/*
 * Gives each client its own hub queue and writes the queued event names as server-sent events.
 * Stream subscribes and returns at once; the connection then polls the EventStream.
 */
#include "api/handlers/events_handler.hpp"

#include "sse/hub.hpp"

namespace korvel::handlers {

namespace {

// The body of one subscriber's stream, polled by its connection.
class EventStream : public http::StreamBody {
 public:
  EventStream(std::shared_ptr<sse::Hub> hub, std::shared_ptr<sse::Queue> q) : hub_(std::move(hub)), q_(std::move(q)) {}
  // Close unsubscribes as well, so the hub can be asked twice about one queue.
  ~EventStream() override { hub_->Unsubscribe(q_); }

  void SetWaker(std::function<void()> wake) override { q_->SetWaker(std::move(wake)); }

  std::optional<std::string> Poll() override {
    std::string out;
    while (auto e = q_->TryPop()) {
      out += "event: ";
      out += *e;
      out += "\ndata: {}\n\n";
    }
    // An empty string means nothing to send yet, while nullopt ends the stream. Events drained
    // from a closed queue are still returned; the next poll ends it.
    if (out.empty() && q_->Closed()) return std::nullopt;
    return out;
  }

  void Close() override { hub_->Unsubscribe(q_); }

 private:
  std::shared_ptr<sse::Hub> hub_;
  std::shared_ptr<sse::Queue> q_;
};

}  // namespace

http::Response EventsHandler::Stream(http::Request& r) {
  http::Response res(200);
  res.headers.Set("Content-Type", "text/event-stream");
  res.headers.Set("Cache-Control", "no-cache");
  res.headers.Set("Connection", "keep-alive");
  res.no_write_timeout = true;
  res.stream = std::make_shared<EventStream>(hub_, hub_->Subscribe());
  return res;
}

}  // namespace korvel::handlers
