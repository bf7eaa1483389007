/*
 * Checks Reader against two small databases that the fixture writes to a fresh temporary directory
 * before each test: one IPv4-only, one holding both families. The helpers turn an address text
 * into a socket address and pass it to Reader::Country, and copy file bytes so that tests can
 * derive broken databases from good ones. The tests cover lookup answers, paths that Open must
 * refuse, single-byte damage, and threads sharing one Reader.
 */
#include "platform/geoip/geoip.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/core/file.h"
#include "platform/geoip/geoip_testing.h"

namespace sso::platform::geoip {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The storage starts zeroed, so text that parses as neither family leaves the family at 0 besides
// recording a failure; Reader::Country then refuses it as not an IP address.
sockaddr_storage Address(const std::string& text) {
  sockaddr_storage ss{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
  } else if (inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
  } else {
    ADD_FAILURE() << "bad address in test: " << text;
  }
  return ss;
}

Result<std::string> Country(const Reader& r, const std::string& ip) {
  const sockaddr_storage ss = Address(ip);
  // A reference cast, not a copy: a plain sockaddr is too short to hold an IPv6 address, so the
  // callee must see the bytes of the full storage.
  return r.Country(reinterpret_cast<const sockaddr&>(ss));
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // istreambuf_iterator reads raw bytes without skipping whitespace, which a binary database may
  // well contain.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::string& path, const std::string& bytes) {
  // The stream is a temporary, closed at the end of this statement, so the bytes are in the file
  // before a caller opens it.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

class GeoIPTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto v4 = WriteTestDatabase(dir_.path(), "v4.mmdb", 4, {"192.0.2.0/24=IT", "203.0.113.0/24="});
    auto v6 = WriteTestDatabase(dir_.path(), "v6.mmdb", 6, {"198.51.100.0/24=FR", "2001:db8::/32=DE"});
    ASSERT_TRUE(v4) << v4.error().String();
    ASSERT_TRUE(v6) << v6.error().String();
    v4_path_ = *v4;
    v6_path_ = *v6;
  }

  TempDir dir_;
  std::string v4_path_;
  std::string v6_path_;
};

// Both kinds of empty answer are successes holding "", while a failed lookup is an error; the
// table tells them apart by "" and nullptr.
TEST_F(GeoIPTest, Lookups) {
  auto v4 = Reader::Open(v4_path_);
  auto v6 = Reader::Open(v6_path_);
  ASSERT_TRUE(v4) << v4.error().String();
  ASSERT_TRUE(v6) << v6.error().String();
  struct {
    const char* name;
    const Reader* db;
    const char* ip;
    const char* want;  // nullptr: the lookup fails
  } cases[] = {
      {"record", v4->get(), "192.0.2.10", "IT"},
      {"record without a country", v4->get(), "203.0.113.5", ""},
      {"no record", v4->get(), "198.51.100.7", ""},
      {"IPv6 in an IPv4 database", v4->get(), "2001:db8::1", nullptr},
      {"IPv4-mapped in an IPv4 database", v4->get(), "::ffff:192.0.2.10", nullptr},
      {"IPv6 record", v6->get(), "2001:db8::1", "DE"},
      {"IPv4 in an IPv6 database", v6->get(), "198.51.100.7", "FR"},
      {"no IPv6 record", v6->get(), "2001:db9::1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<std::string> got = Country(*c.db, c.ip);
    if (c.want == nullptr) {
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error().String(), HasSubstr("IPv6 address in an IPv4-only database"));
    } else {
      ASSERT_TRUE(got) << got.error().String();
      EXPECT_EQ(*got, c.want);
    }
  }
  sockaddr other{};
  // The family check in Country answers this before libmaxminddb is given the address.
  other.sa_family = AF_UNIX;
  EXPECT_FALSE((*v4)->Country(other));
}

TEST_F(GeoIPTest, FilesThatAreNotDatabasesDoNotOpen) {
  const std::string good = ReadFile(v4_path_);
  struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"text", "not a database\n"},
      {"truncated before the metadata", good.substr(0, good.size() / 3)},
      {"metadata cut short", good.substr(0, good.size() - 40)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One path serves all cases: WriteFile truncates what the previous case left.
    const std::string path = (dir_.path() / "bad.mmdb").string();
    WriteFile(path, c.bytes);
    const auto r = Reader::Open(path);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().String(), StartsWith("open " + path + ": "));
  }
  // A missing file fails at the stat call in Open, so the text comes from errno.
  const auto missing = Reader::Open((dir_.path() / "missing.mmdb").string());
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().String(), HasSubstr("missing.mmdb: No such file or directory"));
  // A directory passes stat and is turned away by the regular-file check.
  EXPECT_THAT(Reader::Open(dir_.path().string()).error().String(), HasSubstr("not a regular file"));
}

// A FIFO is refused without being opened. The test holds both ends open,
// so that an open that waited for a writer would return at once and fail
// on the empty data instead of hanging the test.
TEST_F(GeoIPTest, AFifoIsNotOpened) {
  const std::string path = (dir_.path() / "fifo.mmdb").string();
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  // The read end comes first: a non-blocking open for writing fails with ENXIO while a FIFO has no
  // reader.
  UniqueFd reader(::open(path.c_str(), O_RDONLY | O_NONBLOCK));
  UniqueFd writer(::open(path.c_str(), O_WRONLY | O_NONBLOCK));
  ASSERT_GE(reader.get(), 0);
  ASSERT_GE(writer.get(), 0);
  const auto r = Reader::Open(path);
  ASSERT_FALSE(r);
  // The error must also be recognisable by identity, not just by its text, so Open has to wrap
  // ErrNotRegularFile.
  EXPECT_TRUE(Is(r.error(), ErrNotRegularFile)) << r.error().String();
  EXPECT_EQ(r.error().String(), "open " + path + ": not a regular file");
}

// Every byte of a database changed in turn: whatever opens must answer or
// fail each lookup, never read outside the file (the sanitizers watch).
TEST_F(GeoIPTest, DamagedFilesNeverCrashALookup) {
  for (const std::string& source : {v4_path_, v6_path_}) {
    const std::string good = ReadFile(source);
    const std::string path = (dir_.path() / "damaged.mmdb").string();
    int opened = 0;
    for (size_t i = 0; i < good.size(); ++i) {
      std::string bytes = good;
      // XOR with a non-zero mask changes the byte whatever it held: 0x00 becomes 0xa5, and 0xa5
      // becomes 0x00.
      bytes[i] = static_cast<char>(bytes[i] ^ 0xa5);
      WriteFile(path, bytes);
      // The Reader is destroyed at the end of the iteration, before WriteFile truncates the same
      // path again. Truncating a file that is still mapped could make a later read of the mapping
      // raise SIGBUS.
      auto r = Reader::Open(path);
      if (!r) continue;
      ++opened;
      for (const char* ip : {"192.0.2.10", "203.0.113.5", "198.51.100.7", "2001:db8::1", "10.0.0.1"}) {
        (void)Country(**r, ip);
      }
    }
    EXPECT_GT(opened, 0);  // the damage reached the lookups, not only Open
  }
}

TEST_F(GeoIPTest, ConcurrentLookups) {
  auto db = Reader::Open(v6_path_);
  ASSERT_TRUE(db) << db.error().String();
  // One counter per thread: a thread writes its own element alone, so the counters need no lock.
  std::vector<int> wrong(8, 0);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < wrong.size(); ++t) {
    // The index is captured by value because the loop goes on changing it; the rest is captured by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        const auto de = Country(**db, "2001:db8::1");
        const auto fr = Country(**db, "198.51.100.7");
        if (!de || *de != "DE" || !fr || *fr != "FR") ++wrong[t];
      }
    });
  }
  // Joining comes before the counters are read, which makes the threads' writes visible here.
  for (std::thread& t : threads) t.join();
  EXPECT_THAT(wrong, ::testing::Each(0));
}

}  // namespace
}  // namespace sso::platform::geoip
