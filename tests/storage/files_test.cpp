// Library files on a real disk: what may be opened for reading, what lies
// inside the library once links are resolved, what a chapter deletion may
// remove, and the data folder's lock.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>

#include "storage/data_dir_lock.hpp"
#include "storage/open_file.hpp"
#include "storage/storage.hpp"
#include "support/temp_dir.hpp"

namespace korvel::storage {
namespace {

namespace fs = std::filesystem;
using korvel::testing::ReadFile;
using korvel::testing::TempDir;
using namespace std::chrono_literals;

// Runs fn on another thread and fails the test (instead of hanging) when it
// has not returned well within the bound.
template <class Fn>
auto bounded(Fn fn) {
  auto f = std::async(std::launch::async, std::move(fn));
  if (f.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "blocked";
    std::quick_exit(1);  // the thread is stuck in open(); nothing else can end it
  }
  return f.get();
}

TEST(OpenRegular, OnlyRegularFilesAndNeverBlocking) {
  TempDir t;
  t.Write("page.jpg", "jpeg bytes");
  ASSERT_EQ(::mkfifo((t / "fifo.jpg").c_str(), 0644), 0);
  fs::create_directories(t / "folder.jpg");
  fs::create_symlink(t / "page.jpg", t / "link.jpg");
  fs::create_symlink(t / "fifo.jpg", t / "link-to-fifo.jpg");
  struct Case {
    std::string name;
    Links links;
    std::optional<ErrorKind> fails;  // nullopt: opens
  };
  const Case cases[] = {
      {(t / "page.jpg").string(), Links::Refuse, std::nullopt},
      {(t / "link.jpg").string(), Links::Follow, std::nullopt},
      {(t / "link.jpg").string(), Links::Refuse, ErrorKind::Other},
      {(t / "fifo.jpg").string(), Links::Follow, ErrorKind::Invalid},
      {(t / "link-to-fifo.jpg").string(), Links::Follow, ErrorKind::Invalid},
      {(t / "folder.jpg").string(), Links::Follow, ErrorKind::Invalid},
      {"/dev/null", Links::Follow, ErrorKind::Invalid},
      {(t / "missing.jpg").string(), Links::Follow, ErrorKind::NotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + (c.links == Links::Refuse ? " (no links)" : ""));
    auto f = bounded([&] { return OpenRegular(c.name, c.links); });
    if (!c.fails) {
      ASSERT_TRUE(f) << f.error().message;
      EXPECT_EQ(f->Size(), 10u);
      // Reads block as usual once the file is known to be regular.
      EXPECT_EQ(::fcntl(f->Fd(), F_GETFL) & O_NONBLOCK, 0);
      EXPECT_NE(::fcntl(f->Fd(), F_GETFD) & FD_CLOEXEC, 0);
      char buf[16];
      EXPECT_EQ(::pread(f->Fd(), buf, sizeof buf, 0), 10);
    } else {
      ASSERT_FALSE(f);
      EXPECT_EQ(f.error().kind, *c.fails) << f.error().message;
    }
  }
}

// A library whose root is itself a link (as on a machine where the library
// folder points to another disk), with links that stay inside and links out.
class LibraryLinks : public ::testing::Test {
 protected:
  void SetUp() override {
    t.Write("real-library/S/ch1/001.jpg", "page one");
    t.Write("real-library/S/cover.jpg", "cover");
    t.Write("outside/secret.jpg", "secret");
    t.Write("outside/ch1/keep.jpg", "keep");
    fs::create_symlink(t / "real-library", t / "library");
    const fs::path L = t / "real-library";
    fs::create_symlink(t / "outside/secret.jpg", L / "S/ch1/abs-out.jpg");
    fs::create_symlink("../../../outside/secret.jpg", L / "S/ch1/rel-out.jpg");
    fs::create_symlink("001.jpg", L / "S/ch1/in.jpg");
    fs::create_symlink((t / "library/S/cover.jpg"), L / "S/ch1/via-root-link.jpg");
    fs::create_symlink(t / "outside", L / "Moved");  // a series folder replaced by a link
    fs::create_symlink("S", L / "Alias");            // a series folder linked inside
    ASSERT_EQ(::mkfifo((L / "S/ch1/fifo.jpg").c_str(), 0644), 0);
    auto s = Storage::New((t / "library").string());
    ASSERT_TRUE(s);
    lib = *s;
  }
  TempDir t;
  Storage lib;
};

TEST_F(LibraryLinks, OpenReadsOnlyRegularFilesInsideTheRoot) {
  struct Case {
    std::string rel;
    std::optional<ErrorKind> fails;
    std::string content;
  };
  const Case cases[] = {
      {"S/ch1/001.jpg", std::nullopt, "page one"},           {"S/ch1/in.jpg", std::nullopt, "page one"},
      {"S/ch1/via-root-link.jpg", std::nullopt, "cover"},    {"Alias/ch1/001.jpg", std::nullopt, "page one"},
      {"S/ch1/abs-out.jpg", ErrorKind::OutsideRoot, ""},     {"S/ch1/rel-out.jpg", ErrorKind::OutsideRoot, ""},
      {"Moved/secret.jpg", ErrorKind::OutsideRoot, ""},      {"Moved/ch1/keep.jpg", ErrorKind::OutsideRoot, ""},
      {"../outside/secret.jpg", ErrorKind::OutsideRoot, ""}, {"S/ch1/fifo.jpg", ErrorKind::Invalid, ""},
      {"S/ch1/none.jpg", ErrorKind::NotFound, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    auto f = bounded([&] { return lib.Open(c.rel); });
    if (!c.fails) {
      ASSERT_TRUE(f) << f.error().message;
      EXPECT_TRUE(lib.Contains(f->Fd()));
      std::string got(64, '\0');
      got.resize(size_t(std::max<ssize_t>(0, ::pread(f->Fd(), got.data(), got.size(), 0))));
      EXPECT_EQ(got, c.content);
    } else {
      ASSERT_FALSE(f);
      EXPECT_EQ(f.error().kind, *c.fails) << f.error().message;
    }
  }
  // Contains judges the descriptor, whatever path opened it.
  auto outside = OpenRegular((t / "outside/secret.jpg").string());
  ASSERT_TRUE(outside);
  EXPECT_FALSE(lib.Contains(outside->Fd()));
}

TEST_F(LibraryLinks, RemoveDirNeverFollowsALinkOutOfTheRoot) {
  const fs::path L = t / "real-library";
  // The chapter folder of a series replaced by a link out: refused.
  auto moved = lib.RemoveDir("Moved/ch1");
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().kind, ErrorKind::OutsideRoot);
  EXPECT_EQ(ReadFile(t / "outside/ch1/keep.jpg"), "keep");

  // A chapter folder that is itself a link out: the link goes, not its target.
  fs::create_symlink(t / "outside/ch1", L / "S/linked-ch");
  ASSERT_TRUE(lib.RemoveDir("S/linked-ch"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(L / "S/linked-ch")));
  EXPECT_EQ(ReadFile(t / "outside/ch1/keep.jpg"), "keep");

  // Links inside a deleted folder are removed as links.
  t.Write("real-library/S/ch2/001.jpg", "x");
  fs::create_symlink(t / "outside", L / "S/ch2/escape");
  ASSERT_TRUE(lib.RemoveDir("S/ch2"));
  EXPECT_FALSE(fs::exists(L / "S/ch2"));
  EXPECT_EQ(ReadFile(t / "outside/secret.jpg"), "secret");

  // Through a link that stays inside: allowed.
  t.Write("real-library/S/ch3/001.jpg", "x");
  ASSERT_TRUE(lib.RemoveDir("Alias/ch3"));
  EXPECT_FALSE(fs::exists(L / "S/ch3"));

  // The root never; a folder already gone is no error.
  for (const char* rel : {".", "", "S/..", "..", "/tmp"}) {
    SCOPED_TRACE(rel);
    auto r = lib.RemoveDir(rel);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::OutsideRoot);
  }
  EXPECT_TRUE(lib.RemoveDir("S/gone"));
  EXPECT_TRUE(lib.RemoveDir("Nobody/ch1"));

  EXPECT_TRUE(fs::exists(L / "S/ch1/001.jpg"));
  EXPECT_EQ(ReadFile(t / "outside/ch1/keep.jpg"), "keep");
}

TEST(DataDirLock, OneHolderAtATime) {
  TempDir t;
  std::optional<DataDirLock> first;
  {
    auto r = DataDirLock::Acquire(t.Str());
    ASSERT_TRUE(r) << r.error().message;
    first.emplace(std::move(*r));
  }

  auto busy = DataDirLock::Acquire(t.Str());
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().kind, ErrorKind::Busy);
  EXPECT_EQ(busy.error().message, "Korvel est déjà lancé sur ce dossier de données : arrête-le d'abord.");

  ASSERT_TRUE(first->SetAddress("http://127.0.0.1:8787"));
  EXPECT_EQ(ReadFile(t / "korvel.lock"), "http://127.0.0.1:8787\n");
  auto named = DataDirLock::Acquire(t.Str());
  ASSERT_FALSE(named);
  EXPECT_EQ(named.error().message,
            "Korvel est déjà lancé sur ce dossier de données (http://127.0.0.1:8787) : arrête-le d'abord.");

  first.reset();  // released: the next one takes it
  auto next = DataDirLock::Acquire(t.Str());
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_EQ(ReadFile(t / "korvel.lock"), "") << "what a stopped server wrote is gone";
}

TEST(DataDirLock, NeverThroughALink) {
  TempDir t;
  t.Write("elsewhere", "x");
  fs::create_directories(t / "data");
  fs::create_symlink(t / "elsewhere", t / "data/korvel.lock");
  auto l = DataDirLock::Acquire((t / "data").string());
  EXPECT_FALSE(l);
  EXPECT_EQ(ReadFile(t / "elsewhere"), "x");
}

}  // namespace
}  // namespace korvel::storage
