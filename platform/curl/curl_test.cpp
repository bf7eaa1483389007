/*
 * Checks that the forwarding functions load libcurl on the first call and pass their arguments on
 * intact. The one test starts no transfer, so it needs no network, and judges by return codes and
 * the process's memory map.
 */
#include <curl/curl.h>

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace {

// Searches the mappings Linux lists for this process; a list that cannot be read counts as not
// mapped.
bool LibcurlMapped() {
  std::ifstream maps("/proc/self/maps");
  std::stringstream text;
  text << maps.rdbuf();
  return text.str().find("libcurl.so") != std::string::npos;
}

size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

// The library is mapped by the first call, and every kind of option
// argument (long, pointer, function, curl_off_t, blob) reaches it intact:
// libcurl refuses a value of the wrong type or range.
TEST(LazyCurl, LoadsOnFirstUseAndPassesEachArgumentKind) {
  // Must come before any curl call in the process, since the library stays mapped once loaded.
  EXPECT_FALSE(LibcurlMapped());
  ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK);
  EXPECT_TRUE(LibcurlMapped());
  CURL* easy = curl_easy_init();
  ASSERT_NE(easy, nullptr);
  EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, 99L), CURLE_UNSUPPORTED_PROTOCOL);
  EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_URL, "http://127.0.0.1:9/"), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, Discard), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(12)), CURLE_OK);
  // libcurl takes -1 as an unknown size, so -2 is the first value it refuses.
  EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-2)),
            CURLE_BAD_FUNCTION_ARGUMENT);
  char pem[] = "not a certificate";
  curl_blob blob{pem, sizeof pem - 1, CURL_BLOB_COPY};
  EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob), CURLE_OK);
  long code = -1;
  EXPECT_EQ(curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code), CURLE_OK);
  // No transfer has run, so libcurl writes 0 over the -1.
  EXPECT_EQ(code, 0);
  curl_slist* list = curl_slist_append(nullptr, "Expect:");
  ASSERT_NE(list, nullptr);
  EXPECT_STREQ(list->data, "Expect:");
  curl_slist_free_all(list);
  EXPECT_STREQ(curl_easy_strerror(CURLE_OK), "No error");
  curl_easy_cleanup(easy);
  CURLM* multi = curl_multi_init();
  ASSERT_NE(multi, nullptr);
  EXPECT_EQ(curl_multi_cleanup(multi), CURLM_OK);
}

}  // namespace
