#pragma once
// An in-memory test source (identifier "mock"): one series with two short
// chapters whose page images come from a small loopback image server.
// Present only when KORVEL_ENABLE_MOCK_SOURCE is set.
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "source/provider.hpp"
#include "util/log.hpp"

namespace korvel::http {
class Server;
}

namespace korvel::source {

class Registry;

class MockProvider : public Provider {
 public:
  struct MockChapter {
    std::string remoteID;
    std::string name;
    double number = 0;
    int pages = 0;
  };

  source::Capabilities Capabilities() const override;
  Result<std::vector<RemotePage>> ChapterPages(const util::Context& ctx, const ChapterRef& ref) override;
  Result<std::vector<RemoteChapter>> Chapters(const util::Context& ctx, const MangaRef& ref) override;
  source::Health Health(const util::Context& ctx) override;
  std::string ID() const override { return "mock"; }
  std::string Language() const override { return "fr"; }
  Result<RemoteManga> Manga(const util::Context& ctx, const MangaRef& ref) override;
  std::string Name() const override { return "Mock Source"; }
  Result<SearchPage> Search(const util::Context& ctx, const std::string& query, int page,
                            const SearchFilters& filters) override;

  std::string ImageBaseURL;

 private:
  friend std::shared_ptr<MockProvider> NewMockProvider(std::string imageBaseURL);
  RemoteManga series() const;

  std::string mangaTitle;
  std::vector<MockChapter> chapters;
};

std::shared_ptr<MockProvider> NewMockProvider(std::string imageBaseURL);

// A PNG of w × h pixels of one RGBA colour (stored, uncompressed deflate).
std::string EncodeSolidPNG(int w, int h, uint8_t r, uint8_t g, uint8_t b, uint8_t a);

// The mock source's image server: every path answers a 40 × 60 PNG of one
// colour. Listens on 127.0.0.1 with a port the system picks.
class MockImageServer {
 public:
  static Result<std::unique_ptr<MockImageServer>> Start(std::shared_ptr<util::Logger> log);
  ~MockImageServer();
  MockImageServer(const MockImageServer&) = delete;
  MockImageServer& operator=(const MockImageServer&) = delete;

  // "http://127.0.0.1:<port>"
  const std::string& BaseURL() const { return base_url_; }
  void Stop();

 private:
  MockImageServer() = default;
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
  std::string base_url_;
};

// Start-up of the mock source: starts the image server, registers the mock
// provider with its address and logs mock_source_enabled. The server must
// outlive every use of the provider.
Result<std::unique_ptr<MockImageServer>> EnableMockSource(Registry& registry, std::shared_ptr<util::Logger> log);

}  // namespace korvel::source
