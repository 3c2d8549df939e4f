/*
 * Starts the server as a separate process and checks the mock source from outside, through its log
 * and over HTTP. The port is not known beforehand, so the first test takes the image server's
 * address from the log line and fetches a page there. It decodes the PNG in its own process to
 * compare size and colour. The second test checks that the log line is absent.
 */
#include <regex>

#include <vips/vips.h>

#include <gtest/gtest.h>

#include "support/http_client.hpp"
#include "support/server_process.hpp"

namespace korvel::testing {
namespace {

// The real binary with KORVEL_ENABLE_MOCK_SOURCE set logs the mock source's
// image server, and that server answers its 40 × 60 PNG of one red.
TEST(MockSourceProcess, LoggedAndServing) {
  ServerProcess::Options o;
  o.env["KORVEL_ENABLE_MOCK_SOURCE"] = "1";
  ServerProcess srv(o);
  ASSERT_TRUE(srv.Start()) << srv.Failure();
  // The line may come after Start has returned, so it is awaited before the output is copied and
  // searched.
  ASSERT_TRUE(srv.WaitForStdout("mock_source_enabled", std::chrono::seconds(10))) << srv.Stdout();

  std::smatch m;
  const std::string out = srv.Stdout();
  ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(mock_source_enabled.*image_server=(http://127\.0\.0\.1:\d+))")))
      << out;
  HttpClient images(m[1].str());
  auto r = images.Get("/chapters/1/pages/2.png");
  ASSERT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(r.Header("Content-Type"), "image/png");

  // libvips runs in the test process here, apart from the server, and needs its own
  // initialisation.
  ASSERT_EQ(VIPS_INIT("test_reading_api"), 0);
  // The image reads from r.body without copying it, so r has to outlive img.
  VipsImage* img = vips_image_new_from_buffer(r.body.data(), r.body.size(), "", nullptr);
  ASSERT_NE(img, nullptr) << vips_error_buffer();
  EXPECT_EQ(vips_image_get_width(img), 40);
  EXPECT_EQ(vips_image_get_height(img), 60);
  double pixel[4] = {0};
  double* vec = nullptr;
  int n = 0;
  ASSERT_EQ(vips_getpoint(img, &vec, &n, 20, 30, nullptr), 0);
  // Four bands must be certain before four values are copied out. vips_getpoint allocated the
  // vector, so the test frees it.
  ASSERT_EQ(n, 4);
  std::copy(vec, vec + 4, pixel);
  g_free(vec);
  g_object_unref(img);
  EXPECT_EQ(pixel[0], 210);
  EXPECT_EQ(pixel[1], 70);
  EXPECT_EQ(pixel[2], 60);
  EXPECT_EQ(pixel[3], 255);

  EXPECT_EQ(srv.Stop(), 0);
}

TEST(MockSourceProcess, AbsentWithoutTheVariable) {
  ServerProcess::Options o;
  o.env["KORVEL_ENABLE_MOCK_SOURCE"] = "";
  ServerProcess srv(o);
  ASSERT_TRUE(srv.Start()) << srv.Failure();
  // Stopping first makes the output complete. The server_stopped line then shows that the log was
  // captured to its end, which gives the missing line its meaning.
  EXPECT_EQ(srv.Stop(), 0);
  EXPECT_EQ(srv.Stdout().find("mock_source_enabled"), std::string::npos);
  EXPECT_NE(srv.Stdout().find("server_stopped"), std::string::npos);
}

}  // namespace
}  // namespace korvel::testing
