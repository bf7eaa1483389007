// libcurl, loaded the first time a program calls it. Only the key store
// client and the trace reporter use libcurl, and libcurl brings a tree of
// libraries of its own (GnuTLS, Kerberos, LDAP, SSH, ...) that cost a
// server without either several megabytes of resident memory and a few
// milliseconds of start-up. This file defines the libcurl functions the
// program calls; each forwards to the library, which is opened with
// dlopen on the first call. Should it not open, every call fails as
// libcurl fails (a null handle, CURLE_FAILED_INIT), and
// curl_easy_strerror says why.
//
// Thread-safe: the library is opened once, under a function-local static.
#define CURL_DISABLE_TYPECHECK  // the macros would rename curl_easy_setopt here
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <string>

namespace {

// The run-time name of the library the headers describe.
constexpr const char* kLibrary = "libcurl.so.4";

struct Api {
  bool loaded = false;
  std::string error;  // why it is not loaded
  CURLcode (*global_init)(long);
  const char* (*easy_strerror)(CURLcode);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  void (*easy_cleanup)(CURL*);
  CURLM* (*multi_init)();
  CURLMcode (*multi_add_handle)(CURLM*, CURL*);
  CURLMcode (*multi_remove_handle)(CURLM*, CURL*);
  CURLMcode (*multi_perform)(CURLM*, int*);
  CURLMcode (*multi_poll)(CURLM*, curl_waitfd[], unsigned int, int, int*);
  CURLMsg* (*multi_info_read)(CURLM*, int*);
  CURLMcode (*multi_cleanup)(CURLM*);
};

template <typename F>
bool Bind(void* lib, const char* name, F& fn, std::string& error) {
  fn = reinterpret_cast<F>(dlsym(lib, name));
  if (fn == nullptr && error.empty()) error = std::string(kLibrary) + ": no symbol " + name;
  return fn != nullptr;
}

const Api& Curl() {
  static const Api api = [] {
    Api a{};
    void* lib = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      const char* why = dlerror();
      a.error = why != nullptr ? why : "cannot load libcurl";
      return a;
    }
    bool ok = Bind(lib, "curl_global_init", a.global_init, a.error);
    ok &= Bind(lib, "curl_easy_strerror", a.easy_strerror, a.error);
    ok &= Bind(lib, "curl_slist_append", a.slist_append, a.error);
    ok &= Bind(lib, "curl_slist_free_all", a.slist_free_all, a.error);
    ok &= Bind(lib, "curl_easy_init", a.easy_init, a.error);
    ok &= Bind(lib, "curl_easy_setopt", a.easy_setopt, a.error);
    ok &= Bind(lib, "curl_easy_perform", a.easy_perform, a.error);
    ok &= Bind(lib, "curl_easy_getinfo", a.easy_getinfo, a.error);
    ok &= Bind(lib, "curl_easy_cleanup", a.easy_cleanup, a.error);
    ok &= Bind(lib, "curl_multi_init", a.multi_init, a.error);
    ok &= Bind(lib, "curl_multi_add_handle", a.multi_add_handle, a.error);
    ok &= Bind(lib, "curl_multi_remove_handle", a.multi_remove_handle, a.error);
    ok &= Bind(lib, "curl_multi_perform", a.multi_perform, a.error);
    ok &= Bind(lib, "curl_multi_poll", a.multi_poll, a.error);
    ok &= Bind(lib, "curl_multi_info_read", a.multi_info_read, a.error);
    ok &= Bind(lib, "curl_multi_cleanup", a.multi_cleanup, a.error);
    // Kept open for the life of the process, as a linked library would be.
    a.loaded = ok;
    return a;
  }();
  return api;
}

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
  const Api& c = Curl();
  return c.loaded ? c.global_init(flags) : CURLE_FAILED_INIT;
}

const char* curl_easy_strerror(CURLcode code) {
  const Api& c = Curl();
  return c.loaded ? c.easy_strerror(code) : c.error.c_str();
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
  const Api& c = Curl();
  return c.loaded ? c.slist_append(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  const Api& c = Curl();
  if (c.loaded) c.slist_free_all(list);
}

CURL* curl_easy_init() {
  const Api& c = Curl();
  return c.loaded ? c.easy_init() : nullptr;
}

// The one argument after `option` has the type the option's number range
// gives it (curl.h's CURLOPTTYPE_*), and is passed on as that type.
CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
  const Api& c = Curl();
  if (!c.loaded) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, option);
  CURLcode rc;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    rc = c.easy_setopt(handle, option, va_arg(ap, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    rc = c.easy_setopt(handle, option, va_arg(ap, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    rc = c.easy_setopt(handle, option, va_arg(ap, void (*)()));
  } else if (option < CURLOPTTYPE_BLOB) {
    rc = c.easy_setopt(handle, option, va_arg(ap, curl_off_t));
  } else {
    rc = c.easy_setopt(handle, option, va_arg(ap, void*));
  }
  va_end(ap);
  return rc;
}

CURLcode curl_easy_perform(CURL* handle) {
  const Api& c = Curl();
  return c.loaded ? c.easy_perform(handle) : CURLE_FAILED_INIT;
}

// Every CURLINFO takes a pointer to where the answer goes.
CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
  const Api& c = Curl();
  if (!c.loaded) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, info);
  const CURLcode rc = c.easy_getinfo(handle, info, va_arg(ap, void*));
  va_end(ap);
  return rc;
}

void curl_easy_cleanup(CURL* handle) {
  const Api& c = Curl();
  if (c.loaded) c.easy_cleanup(handle);
}

CURLM* curl_multi_init() {
  const Api& c = Curl();
  return c.loaded ? c.multi_init() : nullptr;
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* easy) {
  const Api& c = Curl();
  return c.loaded ? c.multi_add_handle(multi, easy) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* easy) {
  const Api& c = Curl();
  return c.loaded ? c.multi_remove_handle(multi, easy) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_perform(CURLM* multi, int* running) {
  const Api& c = Curl();
  return c.loaded ? c.multi_perform(multi, running) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_poll(CURLM* multi, curl_waitfd extra_fds[], unsigned int extra_nfds, int timeout_ms, int* numfds) {
  const Api& c = Curl();
  return c.loaded ? c.multi_poll(multi, extra_fds, extra_nfds, timeout_ms, numfds) : CURLM_INTERNAL_ERROR;
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* msgs_in_queue) {
  const Api& c = Curl();
  return c.loaded ? c.multi_info_read(multi, msgs_in_queue) : nullptr;
}

CURLMcode curl_multi_cleanup(CURLM* multi) {
  const Api& c = Curl();
  return c.loaded ? c.multi_cleanup(multi) : CURLM_INTERNAL_ERROR;
}

}  // extern "C"
