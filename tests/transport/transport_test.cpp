// The download transport against the real loopback release server: range runs at their limits,
// the answer rules, retries, whole-archive answers, corrupt blocks and cancellation.
#include <gtest/gtest.h>

#include <atomic>

#include "bootstrap/parallel.h"
#include "bootstrap/transport.h"
#include "common/hash.h"
#include "tests/support/error_text.h"
#include "tests/support/release_server.h"

namespace torvel::bootstrap {
namespace {

using namespace std::chrono_literals;
using testkit::Answer;
using testkit::error_of;
using testkit::LoopbackServer;

// A pack archive of pseudo-random bytes with blocks at the given places. The transport only
// relies on the ranges and their compressed hashes, so the bytes need not be deflate streams.
struct PackFixture {
  std::string archive;
  Pack pack;
};

PackFixture make_pack(std::uint64_t size, const std::vector<std::pair<std::uint64_t, std::uint64_t>>& blocks) {
  PackFixture f;
  f.archive.resize(size);
  std::uint64_t x = 0x9E3779B97F4A7C15ull ^ size;
  for (auto& c : f.archive) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  f.pack.format = 1;
  f.pack.runtime = "client";
  f.pack.size = size;
  f.pack.sha256 = sha256_hex(f.archive);
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    auto [offset, length] = blocks[i];
    f.pack.ranges.push_back(Part{sha256_hex("block " + std::to_string(i)), offset, length,
                                 sha256_hex(std::string_view(f.archive).substr(offset, length))});
  }
  return f;
}

std::unordered_set<std::string> all_blocks(const Pack& pack) {
  std::unordered_set<std::string> wanted;
  for (const auto& p : pack.ranges) wanted.insert(p.hash);
  return wanted;
}

class TransportTest : public testkit::ReleaseServerTest {
 protected:
  TransportTest() : cache_root(platform.folder("cache")), offline(platform.folder("offline")) {}

  PackSource open(const Pack& pack, bool network = true) {
    return open_pack_source(pack, cache_root, offline, network, [this] { return cancel_now(); });
  }
  void serve(const PackFixture& f) { server.serve(LoopbackServer::pack_path(f.pack.sha256), f.archive); }
  std::vector<std::string> ranges_asked() const {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) out.push_back(r.header("range").value_or("<none>"));
    return out;
  }
  // Files in the pack folder other than finished blocks and archive.zip.
  std::size_t temporary_files(const PackSource& source) const {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(source.folder))
      if (e.path().filename().string().starts_with(".tmp")) ++n;
    return n;
  }

  // The cancel test: answers true from its `cancel_at`-th question on (0: never).
  bool cancel_now() { return cancel_at != 0 && ++questions >= cancel_at; }

  fs::path cache_root;
  fs::path offline;
  DownloadAgentCell cell;
  int cancel_at = 0;
  int questions = 0;
  ScopedTransportTimings quick{TransportTimings{.retry_pauses = {30ms, 60ms}}};
};

TEST(TransportConstants, RealValues) {
  EXPECT_EQ(RANGE_GAP_LIMIT, 128u);
  EXPECT_EQ(RANGE_SPAN_LIMIT, 8'388'608u);
  EXPECT_EQ(FETCH_ATTEMPTS, 3);
  EXPECT_EQ(RETRY_PAUSES[0], 250ms);
  EXPECT_EQ(RETRY_PAUSES[1], 500ms);
  EXPECT_EQ(transport_timings().retry_pauses, RETRY_PAUSES);
  EXPECT_EQ(READ_CHUNK, 65'536u);
  EXPECT_EQ(RUNTIME_DOWNLOAD_FAILED, "runtime download failed");
  Pack pack;
  pack.sha256 = std::string(64, 'a');
  EXPECT_EQ(pack_url(pack), "https://" + std::string(RELEASE_HOST) + "/torvel/packages/" + pack.sha256 + ".zip");
}

TEST_F(TransportTest, NeighbouringBlocksJoinUpToTheGapAndSpanLimits) {
  // Gaps of 128 (joins) and 129 (splits); then four touching 2 MiB blocks spanning exactly 8 MiB
  // (one request) and one byte more (cut before the fifth block).
  constexpr std::uint64_t M2 = 2'097'152;
  const std::uint64_t s = 10'000;
  PackFixture f = make_pack(s + 4 * M2 + 1 + 100, {{0, 1000}, {1128, 1000}, {2257, 1000},
                                                   {s, M2}, {s + M2, M2}, {s + 2 * M2, M2}, {s + 3 * M2, M2},
                                                   {s + 4 * M2, 1}});
  serve(f);
  PackSource source = open(f.pack);
  fetch_blocks(source, f.pack, all_blocks(f.pack), cell);

  EXPECT_EQ(ranges_asked(), (std::vector<std::string>{"bytes=0-2127", "bytes=2257-3256",
                                                      "bytes=10000-" + std::to_string(s + 4 * M2 - 1),
                                                      "bytes=" + std::to_string(s + 4 * M2) + "-" + std::to_string(s + 4 * M2)}));
  for (const auto& r : server.requests()) {
    EXPECT_EQ(r.target, LoopbackServer::pack_path(f.pack.sha256));
    EXPECT_EQ(r.header("accept-encoding"), "identity");
  }
  EXPECT_EQ(server.connections(), 1u);  // one kept-alive connection for every range
  for (const auto& p : f.pack.ranges) EXPECT_EQ(load_block(source, p), f.archive.substr(p.offset, p.length));

  // Everything cached now: no request at all, even with the network off.
  PackSource again = open(f.pack, false);
  fetch_blocks(again, f.pack, all_blocks(f.pack), cell);
  EXPECT_EQ(server.requests().size(), 4u);
}

TEST_F(TransportTest, OnlyMissingOrDamagedBlocksAreAskedFor) {
  PackFixture f = make_pack(4000, {{0, 500}, {1000, 500}, {2000, 500}});
  serve(f);
  PackSource source = open(f.pack);
  const Part& damaged = f.pack.ranges[1];
  {
    platform::File file = platform::File::open(source.block_path(f.pack.ranges[0]), platform::OpenMode::CreateOrTruncate);
    file.write_all(f.archive.data(), 500);
    platform::File wrong = platform::File::open(source.block_path(damaged), platform::OpenMode::CreateOrTruncate);
    wrong.write_all(f.archive.data() + 1000, 499);
  }
  fetch_blocks(source, f.pack, all_blocks(f.pack), cell);
  EXPECT_EQ(ranges_asked(), (std::vector<std::string>{"bytes=1000-1499", "bytes=2000-2499"}));
  EXPECT_EQ(load_block(source, damaged), f.archive.substr(1000, 500));

  EXPECT_EQ(error_of([&] { fetch_blocks(source, f.pack, {"no such block"}, cell); }), "unknown blocks");
  PackFixture g = make_pack(2000, {{0, 500}});
  PackSource offline_source = open(g.pack, false);
  EXPECT_EQ(error_of([&] { fetch_blocks(offline_source, g.pack, all_blocks(g.pack), cell); }), "network disabled");
  DownloadAgentCell untouched;
  fetch_blocks(offline_source, g.pack, {}, untouched);
  EXPECT_FALSE(untouched.built());
}

TEST_F(TransportTest, RangeIntoABufferReplacesWhatItHeld) {
  PackFixture f = make_pack(5000, {{0, 100}});
  serve(f);
  PackSource source = open(f.pack);
  std::string body(300, 'x');
  server.script(Answer::normal());
  EXPECT_EQ(fetch_pack_range_into(source, cell.agent(), f.pack, 0, 100, body), RangeOutcome::Kind::Bytes);
  EXPECT_EQ(body, f.archive.substr(0, 100));
}

TEST_F(TransportTest, AnswerRules) {
  PackFixture f = make_pack(5000, {{0, 100}});
  serve(f);
  struct Case {
    const char* name;
    Answer answer;
    std::string error;  // "" for success
  } cases[] = {
      {"exact 206", Answer::normal(), ""},
      {"other start", Answer{.content_range = "bytes 1-99/5000"}, "unexpected range"},
      {"other end", Answer{.content_range = "bytes 0-98/5000"}, "unexpected range"},
      {"other total", Answer{.content_range = "bytes 0-99/5001"}, "unexpected range"},
      {"unknown total", Answer{.content_range = "bytes 0-99/*"}, "unexpected range"},
      {"206 without range", Answer{.content_range = ""}, "unexpected range"},
      {"200 with content-range", Answer{.kind = Answer::Kind::Whole, .content_range = "bytes 0-99/5000"}, "unexpected range"},
      {"200 of another length", Answer{.kind = Answer::Kind::Whole, .content_length = "4999"}, "unexpected range"},
      {"identity encoding", Answer{.headers = {{"Content-Encoding", "identity"}}}, "unexpected encoding"},
      {"gzip encoding", Answer{.headers = {{"Content-Encoding", "gzip"}}}, "unexpected encoding"},
      {"one byte long", Answer{.body_delta = 1}, "oversized response"},
      {"one byte short, declared", Answer{.content_length = "99", .body_delta = -1}, "unexpected end of file"},
      {"redirect", Answer::with_status(302, "", {{"Location", "/elsewhere.zip"}}), "unexpected range"},
      {"whole archive one byte long", Answer{.kind = Answer::Kind::Whole, .content_length = "", .body_delta = 1},
       "oversized response"},
      {"whole archive one byte short", Answer{.kind = Answer::Kind::Whole, .content_length = "", .body_delta = -1},
       "unexpected end of file"},
  };
  for (auto& c : cases) {
    PackSource source = open(f.pack);
    server.script(c.answer);
    std::string error = error_of([&] {
      RangeOutcome out = fetch_pack_range(source, cell.agent(), f.pack, 0, 100);
      EXPECT_EQ(out.kind, RangeOutcome::Kind::Bytes);
      EXPECT_EQ(out.bytes, f.archive.substr(0, 100));
    });
    EXPECT_EQ(error, c.error.empty() ? "<no error>" : c.error) << c.name;
    EXPECT_FALSE(source.archive_mode()) << c.name;
    EXPECT_EQ(temporary_files(source), 0u) << c.name;
  }
  // A body cut short by the connection is the client's I/O error, which is retried.
  PackSource source = open(f.pack);
  server.script(Answer{.body_delta = -1});
  try {
    fetch_pack_range(source, cell.agent(), f.pack, 0, 100);
    ADD_FAILURE() << "short body accepted";
  } catch (const Error& e) {
    EXPECT_TRUE(e.has(ErrorKind::HttpIo)) << e.render();
    EXPECT_TRUE(is_retryable_download_error(e));
  }
  // A redirect ends the fetch at once: one request, no retry, nothing followed.
  std::size_t before = server.requests().size();
  server.script(Answer::with_status(301, "", {{"Location", LoopbackServer::pack_path(f.pack.sha256)}}));
  EXPECT_EQ(error_of([&] { fetch_blocks(source, f.pack, all_blocks(f.pack), cell); }),
            "runtime download failed: unexpected range");
  EXPECT_EQ(server.requests().size(), before + 1);
}

TEST_F(TransportTest, AWholeArchiveWithoutLengthIsStoredAndServesEveryLaterCall) {
  PackFixture f = make_pack(300'000, {{0, 1000}, {200'000, 1000}});
  serve(f);
  PackSource source = open(f.pack);
  server.script(Answer{.kind = Answer::Kind::Whole, .content_length = ""});
  fetch_blocks(source, f.pack, all_blocks(f.pack), cell);
  EXPECT_EQ(server.requests().size(), 1u);  // the second run is never asked for
  ASSERT_TRUE(source.archive_mode());
  EXPECT_EQ(source.archive_path, source.cached_archive_path());
  EXPECT_EQ(sha256_file_hex_plain(source.cached_archive_path()), f.pack.sha256);
  EXPECT_EQ(temporary_files(source), 0u);
  EXPECT_FALSE(fs::exists(source.block_path(f.pack.ranges[0])));
  EXPECT_EQ(load_block(source, f.pack.ranges[1]), f.archive.substr(200'000, 1000));

  fetch_blocks(source, f.pack, all_blocks(f.pack), cell);
  EXPECT_EQ(error_of([&] { fetch_blocks(source, f.pack, {"no such block"}, cell); }), "unknown blocks");
  EXPECT_EQ(server.requests().size(), 1u);
  // A later run opens the stored archive by itself.
  EXPECT_TRUE(open(f.pack).archive_mode());
}

TEST_F(TransportTest, AWholeArchiveWithTheWrongHashLeavesNoArchive) {
  PackFixture f = make_pack(100'000, {{0, 1000}});
  Pack claimed = f.pack;
  claimed.sha256 = sha256_hex("another archive");
  server.serve(LoopbackServer::pack_path(claimed.sha256), f.archive);
  PackSource source = open(claimed);
  server.script(Answer::whole());
  EXPECT_EQ(error_of([&] { fetch_blocks(source, claimed, all_blocks(claimed), cell); }),
            "runtime download failed: file checksum mismatch");
  EXPECT_FALSE(source.archive_mode());
  EXPECT_FALSE(fs::exists(source.cached_archive_path()));
  EXPECT_EQ(temporary_files(source), 0u);
}

TEST_F(TransportTest, ACorruptBlockFailsAndKeepsTheBlocksStoredBeforeIt) {
  PackFixture f = make_pack(10'000, {{0, 1000}, {1000, 1000}, {2000, 1000}});
  std::string served = f.archive;
  served[1500] ^= 0x01;
  server.serve(LoopbackServer::pack_path(f.pack.sha256), served);
  PackSource source = open(f.pack);
  EXPECT_EQ(error_of([&] { fetch_blocks(source, f.pack, all_blocks(f.pack), cell); }),
            "runtime download failed: corrupt download");
  EXPECT_EQ(server.requests().size(), 1u);  // one run, not retried
  EXPECT_EQ(load_block(source, f.pack.ranges[0]), f.archive.substr(0, 1000));
  EXPECT_FALSE(fs::exists(source.block_path(f.pack.ranges[1])));
  EXPECT_FALSE(fs::exists(source.block_path(f.pack.ranges[2])));
  EXPECT_EQ(temporary_files(source), 0u);
}

// Blocks of a run are checked and written while the rest of the range arrives; on one thread or
// many, the cache ends as the run's order says: the blocks before the first damaged one, nothing of
// a request that failed, every block once a retry went well, and no temporary file.
TEST_F(TransportTest, ArrivedBlocksAreStoredInTheRunsOrderOnly) {
  constexpr std::uint64_t B = 300'000;  // several body pieces per block
  std::vector<std::pair<std::uint64_t, std::uint64_t>> layout = {{0, B}, {B, B}, {2 * B, B}, {3 * B, B}};
  auto cut = [](std::int64_t delta) { return Answer{.body_delta = delta}; };
  struct Case {
    const char* name;
    std::vector<std::uint64_t> damaged;  // offsets whose byte the server flips
    std::vector<Answer> answers;
    std::string error;
    std::vector<bool> stored;
    std::size_t requests;
  } cases[] = {
      {"two damaged blocks", {B + 10, 3 * B + 10}, {}, "runtime download failed: corrupt download",
       {true, false, false, false}, 1},
      {"cut once, then whole", {}, {cut(-static_cast<std::int64_t>(B + B / 2))}, "<no error>", {true, true, true, true}, 2},
      {"cut three times", {}, {cut(-static_cast<std::int64_t>(B)), cut(-static_cast<std::int64_t>(B)), cut(-static_cast<std::int64_t>(B))},
       "", {false, false, false, false}, 3},
  };
  std::uint64_t extra = 0;
  for (unsigned threads : {1u, 8u}) {
    ScopedStagingThreads scoped({.threads = threads});
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", threads " + std::to_string(threads));
      PackFixture f = make_pack(4 * B + 100 + ++extra, layout);  // a fresh pack each time
      std::string served = f.archive;
      for (std::uint64_t at : c.damaged) served[at] ^= 0x01;
      server.serve(LoopbackServer::pack_path(f.pack.sha256), served);
      PackSource source = open(f.pack);
      std::size_t before = server.requests().size();
      server.script(c.answers);
      std::string error = error_of([&] { fetch_blocks(source, f.pack, all_blocks(f.pack), cell); });
      if (c.error.empty()) {
        EXPECT_TRUE(error.starts_with("runtime download failed: ")) << error;
      } else {
        EXPECT_EQ(error, c.error);
      }
      EXPECT_EQ(server.requests().size() - before, c.requests);
      for (std::size_t i = 0; i < layout.size(); ++i) {
        const Part& part = f.pack.ranges[i];
        ASSERT_EQ(fs::exists(source.block_path(part)), c.stored[i]) << "block " << i;
        if (c.stored[i]) {
          EXPECT_EQ(load_block(source, part), f.archive.substr(part.offset, part.length));
        }
      }
      EXPECT_EQ(temporary_files(source), 0u);
    }
  }
}

TEST_F(TransportTest, ALinkWhereABlockOrTheArchiveGoesIsRefused) {
  PackFixture f = make_pack(5000, {{0, 100}});
  serve(f);
  PackSource source = open(f.pack);
  fs::path elsewhere = platform.folder("elsewhere") / "target";
  fs::create_symlink(elsewhere, source.block_path(f.pack.ranges[0]));
  EXPECT_EQ(error_of([&] { fetch_blocks(source, f.pack, all_blocks(f.pack), cell); }),
            "runtime download failed: redirected path");
  EXPECT_FALSE(fs::exists(elsewhere));
  EXPECT_EQ(temporary_files(source), 0u);

  // The archive's own store already says so once; the fetch says it again.
  fs::create_symlink(elsewhere, source.cached_archive_path());
  server.script(Answer::whole());
  EXPECT_EQ(error_of([&] { fetch_blocks(source, f.pack, all_blocks(f.pack), cell); }),
            "runtime download failed: runtime download failed: redirected path");
  EXPECT_FALSE(source.archive_mode());
  EXPECT_FALSE(fs::exists(elsewhere));
  EXPECT_EQ(temporary_files(source), 0u);
}

TEST_F(TransportTest, PassingFaultsAreRetriedAfterThePauses) {
  PackFixture f = make_pack(5000, {{0, 100}});
  serve(f);
  {
    PackSource source = open(f.pack);
    server.script({Answer::with_status(503), Answer::with_status(503)});
    fetch_blocks(source, f.pack, all_blocks(f.pack), cell);
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_GE(requests[1].at - requests[0].at, 30ms);
    EXPECT_GE(requests[2].at - requests[1].at, 60ms);
    EXPECT_EQ(load_block(source, f.pack.ranges[0]), f.archive.substr(0, 100));
  }
  struct Case {
    const char* name;
    std::vector<Answer> answers;
    std::string error;
    std::size_t requests;
  } cases[] = {
      {"three 503", {Answer::with_status(503), Answer::with_status(503), Answer::with_status(503)},
       "runtime download failed: http status 503", 3},
      {"404 at once", {Answer::with_status(404)}, "runtime download failed: http status 404", 1},
      {"dropped connection", {Answer::drop()}, "<no error>", 2},
      {"408 then 429", {Answer::with_status(408), Answer::with_status(429)}, "<no error>", 3},
  };
  for (auto& c : cases) {
    PackFixture g = make_pack(5000 + server.requests().size(), {{0, 100}});  // a fresh pack each time
    serve(g);
    PackSource source = open(g.pack);
    std::size_t before = server.requests().size();
    server.script(c.answers);
    EXPECT_EQ(error_of([&] { fetch_blocks(source, g.pack, all_blocks(g.pack), cell); }), c.error) << c.name;
    EXPECT_EQ(server.requests().size() - before, c.requests) << c.name;
  }
}

TEST_F(TransportTest, CancellationAtEachPoint) {
  PackFixture f = make_pack(5000, {{0, 100}});
  serve(f);
  // Questions in a one-run fetch: 1 at the start, 2 before the run, 3 before the first body read,
  // 4 before the next read, 5 after the request.
  struct Case {
    int at;
    std::size_t requests;
  } cases[] = {{1, 0}, {2, 0}, {3, 1}, {4, 1}, {5, 1}};
  for (const auto& c : cases) {
    PackSource source = open(f.pack);
    std::size_t before = server.requests().size();
    questions = 0;
    cancel_at = c.at;
    EXPECT_EQ(error_of([&] { fetch_blocks(source, f.pack, all_blocks(f.pack), cell); }), "preparation cancelled")
        << "question " << c.at;
    cancel_at = 0;
    EXPECT_EQ(server.requests().size() - before, c.requests) << "question " << c.at;
    EXPECT_FALSE(fs::exists(source.block_path(f.pack.ranges[0]))) << "question " << c.at;
  }

  // Behind two 503s: 3 follows the first request, 4 the second; 5 and 6 are the third request's
  // head and body piece, and its result is taken as it is, without a question after it.
  struct Retried {
    int at;
    std::string error;
    std::size_t requests;
  } retried[] = {{4, "preparation cancelled", 2}, {7, "<no error>", 3}};
  for (const auto& c : retried) {
    PackSource source = open(f.pack);
    std::size_t before = server.requests().size();
    questions = 0;
    cancel_at = c.at;
    server.script({Answer::with_status(503), Answer::with_status(503)});
    EXPECT_EQ(error_of([&] { fetch_blocks(source, f.pack, all_blocks(f.pack), cell); }), c.error) << "question " << c.at;
    cancel_at = 0;
    EXPECT_EQ(server.requests().size() - before, c.requests) << "question " << c.at;
    EXPECT_EQ(fs::exists(source.block_path(f.pack.ranges[0])), c.error == "<no error>") << "question " << c.at;
    fs::remove(source.block_path(f.pack.ranges[0]));  // the next cases fetch it again
  }

  // Inside the third request the cancellation is that request's failure.
  {
    PackSource source = open(f.pack);
    std::size_t before = server.requests().size();
    source.cancel = [&] { return server.requests().size() - before >= 3; };
    server.script({Answer::with_status(503), Answer::with_status(503)});
    EXPECT_EQ(error_of([&] { fetch_blocks(source, f.pack, all_blocks(f.pack), cell); }),
              "runtime download failed: preparation cancelled");
  }

  // During a whole archive: nothing stored, the mode unchanged.
  PackFixture big = make_pack(1'000'000, {{0, 100}});
  serve(big);
  PackSource source = open(big.pack);
  questions = 0;
  cancel_at = 4;
  server.script(Answer::whole());
  EXPECT_EQ(error_of([&] { fetch_blocks(source, big.pack, all_blocks(big.pack), cell); }), "preparation cancelled");
  EXPECT_FALSE(source.archive_mode());
  EXPECT_FALSE(fs::exists(source.cached_archive_path()));
  EXPECT_EQ(temporary_files(source), 0u);
}

TEST(RetryableErrors, KindsAndStatuses) {
  auto status = [](int code) { return Error("http status " + std::to_string(code), ErrorKind::HttpStatus, code); };
  struct Case {
    Error error;
    bool retryable;
  } cases[] = {
      {Error("reset", ErrorKind::HttpIo), true},
      {Error("slow", ErrorKind::HttpTimeout), true},
      {Error("no such host", ErrorKind::HttpUnresolvedHost), true},
      {Error("refused", ErrorKind::HttpConnect), true},
      {status(408), true},
      {status(429), true},
      {status(500), true},
      {status(599), true},
      {status(400), false},
      {status(404), false},
      {Error("bad certificate", ErrorKind::HttpTls), false},
      {Error("unexpected range"), false},
      {Error("corrupt download"), false},
      {Error("disk full", ErrorKind::Io), false},
      {Error("preparation cancelled", ErrorKind::Cancelled), false},
      {std::move(Error("reset", ErrorKind::HttpIo).context("runtime download failed", ErrorKind::RuntimeDownloadFailed)), true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_retryable_download_error(c.error), c.retryable) << c.error.render();
}

}  // namespace
}  // namespace torvel::bootstrap
